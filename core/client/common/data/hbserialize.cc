/*
 * Implements the RPC text helpers on vsnprintf and memcpy, the object helper on getifc, and the
 * masking of logged argument values. Each text helper returns the full length whatever the buffer
 * holds, so a caller can measure with a null buffer, size a buffer and call again.
 */
#include "data/hbserialize.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

int32_t formatted(char *buffer, int32_t size, const char *format, va_list args) {
  // Measuring goes through a scratch buffer so that vsnprintf always has
  // somewhere to write.
  char scratch[256];
  if (!buffer || size <= 0) {
    buffer = scratch;
    size = sizeof scratch;
  }
  // vsnprintf returns the length of the full text, not of what fit, so measuring through the
  // 256-byte scratch still gives 1000 for a 1000-character text.
  int n = vsnprintf(buffer, static_cast<size_t>(size), format, args);
  return n < 0 ? BRERROR_INVALID_ARGUMENT : n;
}

}  // namespace

int32_t HBRPCSerialize__intHelper(char *buffer, int32_t size, int32_t value) {
  return HBRPCSerialize__sprintfHelper(buffer, size, "%d", value);
}

int32_t HBRPCSerialize__int64Helper(char *buffer, int32_t size, int64_t value) {
  return HBRPCSerialize__sprintfHelper(buffer, size, "%lld", static_cast<long long>(value));
}

int32_t HBRPCSerialize__sprintfHelper(char *buffer, int32_t size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int32_t n = formatted(buffer, size, format, args);
  va_end(args);
  return n;
}

int32_t HBRPCSerialize__stringHelper(char *buffer, int32_t size, const char *text) {
  if (!text) text = "";
  size_t length = strlen(text);
  if (buffer && size > 0) {
    // min(length, size - 1): "abcdefgh" into 5 bytes copies 4 and returns 8.
    size_t copied = length < static_cast<size_t>(size) - 1 ? length : static_cast<size_t>(size) - 1;
    memcpy(buffer, text, copied);
    buffer[copied] = '\0';
  }
  return static_cast<int32_t>(length);
}

brerror_t HBRPCSerialize__objectHelper(IHBObj *object, hbtype_t iid, void **out) {
  if (!object) return BRERROR_NO_ENTRY;
  if (iid == HBTYPE_ANY) {
    // HBTYPE_ANY skips getifc and hands out the object itself with one more reference.
    object->upref();
    *out = object;
    return BRERROR_NONE;
  }
  return object->getifc(iid, out);
}

const char *HBRPCSerialize__loggedValue(const char *name, const char *value, char *scratch,
                                        int32_t size) {
  if (!value) return "";
  if (!name) return value;
  // Checked before "token", so a name that holds both words is masked fully.
  if (strcasestr(name, "password")) return "XXXXXXXXXXXX";
  if (!strcasestr(name, "token")) return value;
  // %.4s takes at most four bytes of the value, followed by the masking suffix.
  snprintf(scratch, static_cast<size_t>(size), "%.4s\xE2\x80\xA6", value);
  return scratch;
}
