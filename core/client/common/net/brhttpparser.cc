/*
 * Parses the text pieces of an HTTP response in place, working only on caller bytes and writing
 * results through out-parameters. brhttpparser__findLine locates line ends in a growing receive
 * buffer, and the returned line can then be NUL-terminated by the caller and handed to the
 * status-line, header or chunk-size readers. Failures return BRERROR_INVALID_ARGUMENT and leave
 * the outputs for the size and code readers untouched.
 */
#include "net/brhttpparser.h"

#include <cstring>

#include "base/brstring.h"

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// The scan resumes at `from`, but *lineLength is an index counted from `data`, so it is the full
// line length. Example: "ab\r\ncd" gives lineLength 2 and endLength 2.
int brhttpparser__findLine(const char *data, size_t length, size_t from, size_t *lineLength,
                           size_t *endLength) {
  for (size_t i = from; i < length; ++i) {
    if (data[i] == '\n') {
      *lineLength = i;
      *endLength = 1;
      return 1;
    }
    if (data[i] == '\r') {
      // A CR as the last buffered byte reports "incomplete" so that a following LF is not later
      // read as an empty line.
      if (i + 1 == length) return 0;
      *lineLength = i;
      *endLength = data[i + 1] == '\n' ? 2 : 1;
      return 1;
    }
  }
  return 0;
}

brerror_t brhttpparser__parseStatusLine(const char *line, size_t *protoLength, int *code,
                                        const char **reason, const char **what) {
  const char *space = strchr(line, ' ');
  if (!space || space == line) {
    *what = "proto";
    return BRERROR_INVALID_ARGUMENT;
  }
  *protoLength = static_cast<size_t>(space - line);
  const char *p = space + 1;
  int value = 0;
  int digits = 0;
  // At most three digits are read, so the code ranges 0..999. "HTTP/1.1 200" with nothing after
  // fails as "line", while "HTTP/1.1 200 " gives an empty reason.
  while (*p >= '0' && *p <= '9') {
    if (++digits > 3) {
      *what = "code";
      return BRERROR_INVALID_ARGUMENT;
    }
    value = value * 10 + (*p - '0');
    ++p;
  }
  if (digits == 0) {
    *what = "code";
    return BRERROR_INVALID_ARGUMENT;
  }
  if (*p != ' ') {
    *what = "line";
    return BRERROR_INVALID_ARGUMENT;
  }
  *code = value;
  *reason = p + 1;
  return 0;
}

// The name is not trimmed, only the value. Example: "Host:  a b \t" yields name "Host" and value
// "a b".
brerror_t brhttpparser__splitHeader(char *line, const char **name, const char **value) {
  char *colon = strchr(line, ':');
  if (!colon || colon == line) return BRERROR_INVALID_ARGUMENT;
  *colon = '\0';
  char *v = colon + 1;
  while (isBlank(*v)) ++v;
  size_t n = strlen(v);
  while (n > 0 && isBlank(v[n - 1])) v[--n] = '\0';
  *name = line;
  *value = v;
  return 0;
}

brerror_t brhttpparser__parseChunkSize(const char *line, int64_t *size) {
  const char *p = line;
  while (*p == '0' && brutil_hexDigitValue(p[1]) >= 0) ++p;
  uint64_t value = 0;
  int digits = 0;
  for (int d; (d = brutil_hexDigitValue(*p)) >= 0; ++p) {
    if (++digits > 15) return BRERROR_INVALID_ARGUMENT;
    value = value * 16 + static_cast<uint64_t>(d);
  }
  if (digits == 0) return BRERROR_INVALID_ARGUMENT;
  *size = static_cast<int64_t>(value);
  return 0;
}

brerror_t brhttpparser__parseLength(const char *text, int64_t *length) {
  const char *p = text;
  while (isBlank(*p)) ++p;
  uint64_t value = 0;
  int digits = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + static_cast<uint64_t>(*p - '0');
    // The check runs after every digit, so the value cannot wrap. 19 digits always fit in 64 bits
    // before the bound is tested.
    if (++digits > 19 || value > (uint64_t{1} << 62)) return BRERROR_INVALID_ARGUMENT;
  }
  while (isBlank(*p)) ++p;
  if (digits == 0 || *p != '\0') return BRERROR_INVALID_ARGUMENT;
  *length = static_cast<int64_t>(value);
  return 0;
}
