// Drivers for bench_transcode.sh:
//   bench_transcode qtfs IN OUT   the qt-faststart procedure, prints seconds
//   bench_transcode derive FILE   the upload's thumbnail and streaming copy
//                                 of FILE through HBXCodeFFMPEG, prints the
//                                 seconds of each and the ffmpeg commands
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/brlog.h"
#include "base/brthread.h"
#include "media/hbtranscode.h"
#include "media/qt-faststart.h"

namespace {

// Only the command lines of the transcoder reach the console.
void commandsOnly(void *, const char *tag, int, const char *format, va_list args) {
  if (strcmp(tag, "HBXCODE") == 0 && strncmp(format, "Trying", 6) == 0) {
    fputs("  ", stdout);
    vprintf(format, args);
  }
}

double seconds(int64_t since) { return static_cast<double>(brthread__getticks() - since) / 1000; }

int derive(const char *path) {
  brlog__setThreadSink(commandsOnly, BRLOG_INFO, nullptr, nullptr);
  const HBXCodeFFMPEGParams_s jobs[] = {
      {"image/jpeg", 160, 160, 1, "medium", path, nullptr, nullptr},
      {"video/mp4", 480, 480, 0, "medium", path, nullptr, nullptr},
  };
  for (const auto &params : jobs) {
    IHBTranscode *t = nullptr;
    if (hbtranscode__osCreateTranscodeFFMPEG(&t, &params, nullptr) != BRERROR_NONE) return 1;
    int64_t start = brthread__getticks();
    brerror_t rc = t->doTranscode(nullptr, nullptr);
    printf("%s %.2f s (%d)\n", params.mime, seconds(start), rc);
    t->close();
    t->dnref();
    if (rc != BRERROR_NONE) return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 4 && strcmp(argv[1], "qtfs") == 0) {
    int64_t start = brthread__getticks();
    brerror_t rc = qtfaststart__run(argv[2], argv[3]);
    printf("%.3f\n", seconds(start));
    return rc == BRERROR_NONE ? 0 : 1;
  }
  if (argc == 3 && strcmp(argv[1], "derive") == 0) return derive(argv[2]);
  fprintf(stderr, "usage: bench_transcode qtfs IN OUT | derive FILE\n");
  return 2;
}
