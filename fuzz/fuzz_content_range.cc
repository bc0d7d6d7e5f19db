// Content-Range values as a server could send them: the parser must never
// read past the text, and what it accepts must be a well-formed range.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/hbhttpstream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // A header value is a NUL-terminated text of its own.
  std::string text(reinterpret_cast<const char *>(data), size);
  int64_t first = -9, last = -9, total = -9;
  brerror_t rc = HBHTTPStream__parseContentRange(text.c_str(), &first, &last, &total);
  if (rc == 0) {
    if (first < 0 || last < first || total < -1 || (total >= 0 && last >= total)) abort();
  } else if (rc != BRERROR_INVALID_ARGUMENT || first != -9 || last != -9 || total != -9) {
    abort();
  }
  return 0;
}
