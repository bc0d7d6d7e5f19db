// Packet decoding against field order: a message of 262,143 varint fields
// parsed with its fields ascending (the anchor: the order the service
// writes), descending and shuffled. Decoding is O(n log n) in every order,
// so the three should stay within a small factor of each other.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "kx_bench_ratio.h"
#include "rpc/hbpkt.h"

namespace {

constexpr uint32_t kFields = 262143;

std::string records(const std::vector<uint32_t> &numbers) {
  std::string out;
  auto varint = [&out](uint64_t v) {
    while (v >= 0x80) {
      out += static_cast<char>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    out += static_cast<char>(v);
  };
  for (uint32_t n : numbers) {
    varint(static_cast<uint64_t>(n) << 3 | HBPKT_TYPE_UINT);
    varint(n);
  }
  return out;
}

const std::string &message(int order) {
  static std::string cache[3];
  if (cache[order].empty()) {
    std::vector<uint32_t> numbers;
    for (uint32_t n = 1; n <= kFields; ++n) numbers.push_back(n);
    if (order == 1) std::reverse(numbers.begin(), numbers.end());
    if (order == 2) std::shuffle(numbers.begin(), numbers.end(), std::mt19937(42));
    cache[order] = records(numbers);
  }
  return cache[order];
}

void parse(benchmark::State &state, int order) {
  const std::string &bytes = message(order);
  for (auto _ : state) {
    HBPKTMessage *m = nullptr;
    HBPKTMessage::createEmpty(&m, nullptr);
    int64_t used = m->parseBuffer(bytes.data(), static_cast<int64_t>(bytes.size()), 0);
    if (used != static_cast<int64_t>(bytes.size())) state.SkipWithError("parse failed");
    m->dnref();
  }
  state.SetItemsProcessed(state.iterations() * kFields);
}

void BM_ParseAscending(benchmark::State &state) { parse(state, 0); }
void BM_ParseDescending(benchmark::State &state) { parse(state, 1); }
void BM_ParseShuffled(benchmark::State &state) { parse(state, 2); }

BENCHMARK(BM_ParseAscending)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseDescending)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseShuffled)->Unit(benchmark::kMillisecond);

int r1 = kx_bench::ratio("descending / ascending", "BM_ParseDescending", "BM_ParseAscending");
int r2 = kx_bench::ratio("shuffled / ascending", "BM_ParseShuffled", "BM_ParseAscending");

}  // namespace

int main(int argc, char **argv) { return kx_bench::main(argc, argv); }
