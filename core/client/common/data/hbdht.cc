/*
 * Names data by hashing it with SHA-1 and writing the 20-byte digest as URL-alphabet Base64 into
 * the caller's buffer.
 */
#include "data/hbdht.h"

#include <cstring>

#include "base/brcrypto.h"
#include "data/hbbase64.h"

brerror_t HBDHT__generateHash(const unsigned char *data, int length, char *out, unsigned outSize,
                              int noPad) {
  // 20 digest bytes take 28 Base64 characters with padding; 32 leaves room for them and the NUL.
  constexpr unsigned kNeeded = 32;
  if (!out) return kNeeded;
  if (outSize < kNeeded) return BRERROR_NO_SPACE;
  memset(out, 0, outSize);
  size_t n =
      length < 0 ? strlen(reinterpret_cast<const char *>(data)) : static_cast<size_t>(length);
  uint8_t digest[20];
  brcrypto_sha1(data, n, digest, sizeof digest);
  int flags = HBBASE64_URLSAFE | (noPad ? HBBASE64_NOPAD : 0);
  int written = hbbase64__encode(digest, sizeof digest, out, outSize, flags);
  // Success returns the size needed, not the text's length.
  return written < 0 ? written : static_cast<brerror_t>(kNeeded);
}
