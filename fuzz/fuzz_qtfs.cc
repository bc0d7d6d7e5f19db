// Runs the qt-faststart procedure over the input as an MP4 file, and reads
// the input's lines as ffmpeg's output. Neither may crash, and a rewritten
// file is exactly as long as its source.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/brlog.h"
#include "media/hbtranscode_ffmpeg.h"
#include "media/qt-faststart.h"

namespace {
std::string g_in, g_out;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  brlog_setverbosity(0);
  char dir[] = "/tmp/fuzz_qtfs.XXXXXX";
  if (!mkdtemp(dir)) abort();
  g_in = std::string(dir) + "/in.mp4";
  g_out = std::string(dir) + "/out.mp4";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FILE *f = fopen(g_in.c_str(), "wb");
  if (!f) abort();
  fwrite(data, 1, size, f);
  fclose(f);
  if (qtfaststart__run(g_in.c_str(), g_out.c_str()) == BRERROR_NONE) {
    struct stat st {};
    if (stat(g_out.c_str(), &st) != 0 || static_cast<size_t>(st.st_size) != size) abort();
  }
  unlink(g_out.c_str());

  HBXCodeSource source;
  std::string text(reinterpret_cast<const char *>(data), size);
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find_first_of("\r\n", from);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(from, end - from);
    HBXCodeFFMPEG__parseDescriptionLine(&source, line.c_str());
    int32_t tenths;
    HBXCodeFFMPEG__parseProgressLine(line.c_str(), &tenths);
    from = end + 1;
  }
  return 0;
}
