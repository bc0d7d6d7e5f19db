// Media parsers against their anchors, in one run:
// - an MP4 of 200 MiB whose "moov" box is at the end: the bytes read through
//   the parser next to the file size (only box headers and "moov" should be
//   read);
// - EXIF of 100 photos: time per photo of HBFmtParser against
//   `exiftool -fast2` reading the same tags of the same files.
// Needs ffmpeg and exiftool; the fixtures go to a temporary folder.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "io/hbfork2_posix.h"
#include "media/hbfmt.h"

namespace {

// main sets this to a new mkdtemp folder before any benchmark runs. Every fixture lives under it,
// and main deletes it at exit.
std::string g_dir;
// Written by the two EXIF benchmarks and read by main for its closing ratio line. Zero means the
// benchmark did not run.
double g_oursPerPhotoUs = 0, g_exiftoolPerPhotoUs = 0;

// Starts a program, waits for it and returns its exit status, or -1 if it could not be started.
// Taking args by value gives `data()` the mutable `char *` that argv needs.
int32_t run(std::vector<std::string> args) {
  HBRef<IHBFork2> fork;
  HBFork2__new(0, fork.out());
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child gets only this fixed PATH and HOME instead of the caller's environment.
  char *envp[] = {const_cast<char *>("PATH=/usr/bin:/bin"), const_cast<char *>("HOME=/tmp"),
                  nullptr};
  if (fork->run(argv.data(), envp) != 0) return -1;
  int32_t status = -1;
  fork->waitExit(-1, &status);
  return status;
}

// A file stream that counts the bytes it delivers.
class CountingFile final : public HBObject<CountingFile, IHBStream> {
 public:
  using Interfaces = HBIfcTable<>;

  // If open fails, fd_ is -1 and each read then returns BRERROR_IO.
  explicit CountingFile(const std::string &path) : fd_(open(path.c_str(), O_RDONLY)) {}
  // Returns the byte count as a brerror_t (0 at end of file). Only positive reads are added to
  // bytesRead, so errors count nothing.
  brerror_t read(void *buffer, int32_t size) override {
    ssize_t n = ::read(fd_, buffer, static_cast<size_t>(size));
    if (n > 0) bytesRead += n;
    return n < 0 ? BRERROR_IO : static_cast<brerror_t>(n);
  }
  brerror_t write(const void *, int32_t) override { return BRERROR_UNSUPPORTED; }
  // Maps HBSEEK_CUR and HBSEEK_END to their lseek twins; any other origin is treated as SEEK_SET.
  // Returns the new offset, or BRERROR_IO.
  int64_t seek(int64_t offset, int origin) override {
    off_t r = lseek(fd_, offset,
                    origin == HBSEEK_CUR   ? SEEK_CUR
                    : origin == HBSEEK_END ? SEEK_END
                                           : SEEK_SET);
    return r < 0 ? int64_t{BRERROR_IO} : int64_t{r};
  }
  brerror_t sync() override { return 0; }
  brerror_t close() override { return 0; }
  int64_t sendTo(IHBStream *, int64_t) override { return BRERROR_UNSUPPORTED; }
  // Public so a benchmark can read it after the parser finishes.
  int64_t bytesRead = 0;

 private:
  // Private, so the object cannot be deleted from outside; the benchmarks release it with dnref.
  // The descriptor is closed here.
  ~CountingFile() override { ::close(fd_); }
  int fd_;
};

// big.mp4 is built only when stat fails. Building it takes a full pass over the file, and the 200
// MiB copy is written outside the timed loop.
void BM_Mp4MoovAtEnd200MiB(benchmark::State &state) {
  std::string path = g_dir + "/big.mp4";
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    // A short clip (moov at the end by default) with 200 MiB of media
    // data in front of its movie box.
    std::string clip = g_dir + "/short.mp4";
    // A one-second sine tone encoded as AAC, with a "title" tag that the timed loop below checks
    // for.
    run({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
         "sine=duration=1", "-c:a", "aac", "-metadata", "title=Big", "-metadata",
         "creation_time=2013-07-03T13:20:00Z", clip});
    FILE *in = fopen(clip.c_str(), "rb");
    std::vector<uint8_t> bytes;
    // Reads the whole clip into memory, one byte at a time.
    for (int c; (c = fgetc(in)) != EOF;) bytes.push_back(static_cast<uint8_t>(c));
    fclose(in);
    // ftyp, then a media data box of 200 MiB, then the clip's other boxes.
    uint32_t ftyp = bytes[0] << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
    FILE *out = fopen(path.c_str(), "wb");
    // The first four bytes are the first box's big-endian size, which includes its own header. For
    // example, 00 00 00 20 copies 32 bytes.
    fwrite(bytes.data(), 1, ftyp, out);
    // 200 << 20 = 209,715,200 bytes. This is the size of the whole mdat box, header included.
    const uint32_t pad = 200u << 20;
    // A box header: the 32-bit size most significant byte first, then the four-letter type.
    uint8_t header[8] = {static_cast<uint8_t>(pad >> 24),
                         static_cast<uint8_t>(pad >> 16),
                         static_cast<uint8_t>(pad >> 8),
                         static_cast<uint8_t>(pad),
                         'm',
                         'd',
                         'a',
                         't'};
    fwrite(header, 1, 8, out);
    std::vector<uint8_t> chunk(1 << 20, 0);
    // `done` starts at 8 because the header counts toward the box size. After 199 full 1 MiB
    // chunks, done = 208,666,632, so `min` cuts the last write to 1,048,568 bytes and the box ends
    // exactly at pad.
    for (uint32_t done = 8; done < pad; done += static_cast<uint32_t>(chunk.size())) {
      fwrite(chunk.data(), 1, std::min<size_t>(chunk.size(), pad - done), out);
    }
    // The rest of the clip, including its movie box, now follows the 200 MiB of zeros.
    fwrite(bytes.data() + ftyp, 1, bytes.size() - ftyp, out);
    fclose(out);
    // Stat again so that st holds the new file's size for the counters.
    stat(path.c_str(), &st);
  }
  int64_t read = 0;
  bool titled = false;
  for (auto _ : state) {
    // A fresh stream per iteration makes bytesRead count one parse only. The benchmark's own
    // reference is dropped with dnref after the parser is closed and released.
    CountingFile *file = new CountingFile(path);
    HBRef<IHBFormatParser> parser;
    HBFmtParser__new(file, nullptr, parser.out());
    // Asks the parser to finish on its own, without the caller reading any data through it, so
    // bytesRead shows what the parser itself pulled from the file.
    parser->doFPFinishParse();
    HBRef<IHBMap> items;
    // True only when the result map exists and holds "title". That tag lives in the box after the
    // padding.
    titled = parser->getFPResultMap(items.out()) == 0 && items->getStringAtKey("title") != nullptr;
    read = file->bytesRead;
    parser->close();
    parser.reset();
    file->dnref();
  }
  state.counters["file_bytes"] = static_cast<double>(st.st_size);
  state.counters["bytes_read"] = static_cast<double>(read);
  // For example, 2 MiB read from the 200 MiB file gives about 0.01.
  state.counters["read_fraction"] = static_cast<double>(read) / static_cast<double>(st.st_size);
  if (!titled) state.SkipWithError("the title after the media data was not found");
}
// A fixed five iterations, each parsing the 200 MiB file once.
BENCHMARK(BM_Mp4MoovAtEnd200MiB)->Unit(benchmark::kMillisecond)->Iterations(5);

constexpr int kPhotos = 100;

// Paths p0.jpg through p99.jpg in the photos folder.
std::string photo(int i) { return g_dir + "/photos/p" + std::to_string(i) + ".jpg"; }

// Makes one 640x480 test frame, tags it with camera, date and GPS fields, then copies it 99 times,
// so all 100 photos are identical.
void makePhotos() {
  std::string dir = g_dir + "/photos";
  mkdir(dir.c_str(), 0700);
  std::string first = photo(0);
  run({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
       "testsrc=size=640x480", "-frames:v", "1", first});
  run({"/usr/bin/exiftool", "-q", "-overwrite_original", "-Make=Canon", "-Model=Canon EOS 5D",
       "-DateTimeOriginal=2013:07:04 12:30:00", "-GPSLatitude=47.5", "-GPSLatitudeRef=N",
       "-GPSLongitude=8.25", "-GPSLongitudeRef=E", first});
  for (int i = 1; i < kPhotos; i++) run({"/bin/cp", first, photo(i)});
}

void BM_ExifPerPhoto_HBFmtParser(benchmark::State &state) {
  for (auto _ : state) {
    // A manual clock around all 100 photos. Each iteration overwrites the global, so main sees the
    // last iteration's figure.
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kPhotos; i++) {
      // Read the way an upload reads a photo: the whole file through the
      // parser, in 4 KiB blocks.
      CountingFile *file = new CountingFile(photo(i));
      HBRef<IHBFormatParser> parser;
      HBFmtParser__new(file, nullptr, parser.out());
      char block[4096];
      // Pulls every block until read returns 0 or less and throws the data away; only the parser's
      // result map matters.
      while (parser->read(block, sizeof block) > 0) {}
      HBRef<IHBMap> items;
      if (parser->getFPResultMap(items.out()) == 0) {
        benchmark::DoNotOptimize(items->getStringAtKey("EXIF-GPSCoordinates"));
      }
      parser->close();
      parser.reset();
      file->dnref();
    }
    // Total microseconds divided by kPhotos. For example, 50 ms for 100 photos gives 500 µs.
    g_oursPerPhotoUs =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count() /
        kPhotos;
  }
  state.counters["us_per_photo"] = g_oursPerPhotoUs;
}
BENCHMARK(BM_ExifPerPhoto_HBFmtParser)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ExifPerPhoto_ExiftoolFast2(benchmark::State &state) {
  for (auto _ : state) {
    // One exiftool process reads all 100 files, so its start-up cost is spread over the photos.
    std::vector<std::string> args = {
        "/usr/bin/exiftool", "-q",           "-q",           "-fast2", "-Make", "-Model",
        "-DateTimeOriginal", "-GPSLatitude", "-GPSLongitude"};
    for (int i = 0; i < kPhotos; i++) args.push_back(photo(i));
    // The clock covers starting the process, reading all of its output and waiting for it to exit.
    auto start = std::chrono::steady_clock::now();
    HBRef<IHBFork2> fork;
    // Output goes to a pipe, which is drained below so the child can finish writing before
    // waitExit.
    HBFork2__new(HBFORK2_PIPE_STDOUT, fork.out());
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    char *envp[] = {const_cast<char *>("PATH=/usr/bin:/bin"), const_cast<char *>("HOME=/tmp"),
                    nullptr};
    fork->run(argv.data(), envp);
    HBRef<IHBStream> out;
    fork->getStream(HBFORK2_STREAM_STDOUT, out.out());
    char buffer[4096];
    while (out->read(buffer, sizeof buffer) > 0) {}
    int32_t status;
    fork->waitExit(-1, &status);
    g_exiftoolPerPhotoUs =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count() /
        kPhotos;
  }
  state.counters["us_per_photo"] = g_exiftoolPerPhotoUs;
}
// Three iterations, each of which runs exiftool once over all 100 photos.
BENCHMARK(BM_ExifPerPhoto_ExiftoolFast2)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char **argv) {
  // Both tools are needed: ffmpeg makes the fixtures and exiftool tags and times them.
  if (access("/usr/bin/ffmpeg", X_OK) != 0 || access("/usr/bin/exiftool", X_OK) != 0) {
    fprintf(stderr, "bench_fmt needs ffmpeg and exiftool\n");
    return 1;
  }
  // mkdtemp replaces the XXXXXX in place, so pattern becomes the folder's path.
  char pattern[] = "/tmp/bench_fmt.XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  g_dir = pattern;
  // The photos are made before any benchmark runs; big.mp4 is made inside its own benchmark.
  makePhotos();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Skipped when the parser benchmark did not run. The ratio is exiftool ÷ ours: for example, 2000
  // µs against 400 µs prints 5.0x.
  if (g_oursPerPhotoUs > 0) {
    printf("EXIF per photo: HBFmtParser %.1f us, exiftool -fast2 %.1f us, ratio %.1fx\n",
           g_oursPerPhotoUs, g_exiftoolPerPhotoUs, g_exiftoolPerPhotoUs / g_oursPerPhotoUs);
  }
  // Removes every fixture together with the folder.
  run({"/bin/rm", "-rf", g_dir});
  return 0;
}
