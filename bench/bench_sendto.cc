// Copy throughput of HBStream__sendTo (the 128 KiB read/write loop) on a
// 256 MiB file, side by side with `cp` of the same file in the same run.
// The files live in a fresh temporary folder that is removed at the end.
// `bench_sendto copy FROM TO` makes one copy, for bench_sendto.sh.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "io/hbstream_posix.h"

// Declared so posix_spawnp can hand cp this process's environment.
extern char **environ;

namespace {

// 256 << 20 = 268,435,456 bytes; a full copy by sendTo must return exactly this count.
constexpr int64_t kFileSize = 256LL << 20;
// Set in main before any benchmark runs; both benchmarks overwrite the same destination.
std::string g_source, g_destination;

void BM_SendTo(benchmark::State &state) {
  for (auto _ : state) {
    HBRef<IHBStream> source, destination;
    // Both streams are reopened on each iteration, with TRUNCATE on the destination, so every pass
    // writes the whole file anew; a failed open ends the benchmark with an error.
    if (HBStream__newRaw(source.out(), g_source.c_str(), HBSTREAM_READ) != 0 ||
        HBStream__newRaw(destination.out(), g_destination.c_str(),
                         HBSTREAM_WRITE | HBSTREAM_CREATE | HBSTREAM_TRUNCATE) != 0) {
      state.SkipWithError("open failed");
      return;
    }
    // A length of -1 copies to the end of the source; any count other than kFileSize is reported
    // as a short copy.
    if (source->sendTo(destination.get(), -1) != kFileSize) {
      state.SkipWithError("short copy");
      return;
    }
    // Closing inside the timed loop puts its cost into sendTo's time, as cp's own close is part of
    // cp's time.
    destination->close();
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

void BM_Cp(benchmark::State &state) {
  for (auto _ : state) {
    pid_t pid;
    const char *argv[] = {"cp", g_source.c_str(), g_destination.c_str(), nullptr};
    // posix_spawnp searches PATH for cp; spawning and waiting are both timed, so process startup
    // counts against cp.
    if (posix_spawnp(&pid, "cp", nullptr, nullptr, const_cast<char **>(argv), environ) != 0) {
      state.SkipWithError("cannot run cp");
      return;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by a signal and a non-zero exit status are both treated as failure.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("cp failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

// Real time is used because cp's work happens in a child process, which this process's CPU time
// does not include; benchmarks run in registration order, so cp goes first.
BENCHMARK(BM_Cp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_SendTo)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Keeps the console output and remembers each benchmark's real time.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    // GetAdjustedRealTime is the time per iteration in the benchmark's unit (milliseconds here),
    // keyed by the full name with its "/iterations:5/real_time" suffix.
    for (const Run &run : runs) times[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

// One copy and nothing else, for bench_sendto.sh to time beside cp.
static int copyOnce(const char *from, const char *to) {
  HBRef<IHBStream> source, destination;
  if (HBStream__newRaw(source.out(), from, HBSTREAM_READ) != 0 ||
      HBStream__newRaw(destination.out(), to,
                       HBSTREAM_WRITE | HBSTREAM_CREATE | HBSTREAM_TRUNCATE) != 0)
    return 1;
  const int64_t copied = source->sendTo(destination.get(), -1);
  // Success needs a non-negative copy count and a successful close; unlike BM_SendTo, the count is
  // not compared with the file size.
  return copied >= 0 && destination->close() == 0 ? 0 : 1;
}

int main(int argc, char **argv) {
  // Copy mode returns before the temporary folder and the benchmark library are set up.
  if (argc == 4 && std::string(argv[1]) == "copy") return copyOnce(argv[2], argv[3]);
  // mkdtemp replaces the XXXXXX in this array in place, so folder holds the created path
  // afterwards.
  char folder[] = "/tmp/bench_sendto_XXXXXX";
  if (!mkdtemp(folder)) return 1;
  g_source = std::string(folder) + "/source";
  g_destination = std::string(folder) + "/destination";
  {
    std::ofstream out(g_source, std::ios::binary);
    std::string block(1 << 20, '\0');
    // Fills the 1 MiB block with bytes derived from each index, so the file is not all zeros.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 13);
    // Writes 256 blocks of 1 MiB; changing the first byte per block keeps the blocks from being
    // identical.
    for (int64_t i = 0; i < kFileSize / static_cast<int64_t>(block.size()); ++i) {
      block[0] = static_cast<char>(i);
      out.write(block.data(), block.size());
    }
  }

  // The source file is written before Initialize, so building it is never part of a timed run.
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // The folder is removed before the ratio is printed; the ratio needs only the recorded times.
  std::filesystem::remove_all(folder);

  // These keys must match the run names exactly, including the suffixes added by Iterations(5) and
  // UseRealTime().
  const auto cp = reporter.times.find("BM_Cp/iterations:5/real_time");
  const auto ours = reporter.times.find("BM_SendTo/iterations:5/real_time");
  // Prints only when both runs were recorded and cp's time is positive, which keeps the division
  // defined.
  if (cp != reporter.times.end() && ours != reporter.times.end() && cp->second > 0)
    printf("sendTo / cp time ratio: %.2f (sendTo %.1f ms, cp %.1f ms per 256 MiB copy)\n",
           ours->second / cp->second, ours->second, cp->second);
  return 0;
}
