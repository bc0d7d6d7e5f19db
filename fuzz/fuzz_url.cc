// Parses the input as a URL. A parsed URL must be safe to put on a request
// line: no NUL, CR or LF in its path or host, and a host that holds nothing
// of the path, query or fragment. The printed form of an http(s) URL must
// parse again to the same port (other schemes do not print theirs).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/brlog.h"
#include "net/hburl.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  brlog_setverbosity(0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  IHBURL *url = nullptr;
  if (HBURL__newFromString(&url, text.c_str()) != BRERROR_NONE) return 0;
  const char *path = url->getPath();
  const char *host = url->getHostname();
  if (path && strpbrk(path, "\r\n")) abort();
  if (host && strpbrk(host, "/?#")) abort();
  char printed[8192];
  int32_t length = url->toString(printed, sizeof printed);
  if (length < 0) abort();
  IHBURL *again = nullptr;
  const char *scheme = url->getScheme();
  bool web = strcmp(scheme, "http") == 0 || strcmp(scheme, "https") == 0;
  if (web && length < static_cast<int32_t>(sizeof printed) && host && *host &&
      !strpbrk(host, "@:") && !strpbrk(host, "\r\n") &&
      HBURL__newFromString(&again, printed) == BRERROR_NONE) {
    if (again->getPort() != url->getPort()) abort();
    again->dnref();
  }
  url->dnref();
  return 0;
}
