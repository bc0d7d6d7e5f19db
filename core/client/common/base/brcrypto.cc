/*
 * Provides SHA-1 through OpenSSL's EVP_Digest, a byte generator built on rand_r over a single seed
 * word, and random UUIDs with their hex text forms. A generator state is seeded once from
 * /dev/urandom or from the ticks, then advanced by each rand_r call. UUID generation either
 * borrows the caller's state or builds a temporary one for a single call. String conversion splits
 * the 16 bytes into 4-2-2-2-6 groups.
 */
#include "base/brcrypto.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "base/brstring.h"
#include "base/brthread.h"

namespace {

bool read_urandom(void *out, size_t n) {
  // A single read() with no retry; anything short of n bytes counts as failure, and the caller
  // then falls back to the ticks.
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t got = read(fd, out, n);
  close(fd);
  return got == static_cast<ssize_t>(n);
}

struct StateDeleter {
  void operator()(brcrypto_state *s) const { brcrypto__shutdown(s); }
};

}  // namespace

int brcrypto_sha1(const void *data, size_t length, uint8_t *out, size_t size) {
  // A null out lets callers ask for the buffer size before hashing.
  if (!out) return BRCRYPTO_SHA1_SIZE;
  if (size < BRCRYPTO_SHA1_SIZE) return BRERROR_NO_SPACE;
  unsigned int n = 0;
  if (EVP_Digest(data, length, out, &n, EVP_sha1(), nullptr) != 1) return BRERROR_UNSPECIFIED;
  return static_cast<int>(n);
}

brerror_t brcrypto__initialize(brcrypto_state **state) {
  *state = new (std::nothrow) brcrypto_state;
  if (!*state) return BRERROR_NO_MEMORY;
  uint32_t seed;
  if (!read_urandom(&seed, sizeof seed)) seed = static_cast<uint32_t>(brthread__getticks());
  (*state)->seed = seed;
  return 0;
}

void brcrypto__shutdown(brcrypto_state *state) { delete state; }

int brcrypto__genrandom(brcrypto_state *state, void *out, int n) {
  unsigned char *o = static_cast<unsigned char *>(out);
  // Each rand_r call supplies 4 bytes. For n = 6 there are two calls: the first gives 4 bytes and
  // the second gives only its first 2 bytes.
  for (int i = 0; i < n; i += 4) {
    int32_t word = rand_r(&state->seed);
    memcpy(o + i, &word, n - i < 4 ? static_cast<size_t>(n - i) : 4);
  }
  return n;
}

brerror_t bruuid_generate_random(brcrypto_state *state, bruuid_t uuid) {
  // When the caller passes no state, a temporary one is owned here and freed on every return path.
  std::unique_ptr<brcrypto_state, StateDeleter> own;
  if (!state) {
    brerror_t err = brcrypto__initialize(&state);
    if (err < 0) return err;
    own.reset(state);
  }
  brcrypto__genrandom(state, uuid, sizeof(bruuid_t));
  return 0;
}

int bruuid_to_string(const bruuid_t uuid, char *out, size_t size, int flags) {
  static const size_t kGroups[] = {4, 2, 2, 2, 6};
  bool compact = (flags & BRUUID_COMPACT) != 0;
  // The 16 bytes give 32 hex digits; the full form adds 4 dashes, for 36 characters. The +1
  // reserves space for the NUL.
  size_t length = compact ? 32 : 36;
  if (size < length + 1) return BRERROR_NO_SPACE;
  size_t w = 0;
  const uint8_t *bytes = uuid;
  for (size_t group : kGroups) {
    if (!compact && w > 0) out[w++] = '-';
    brutil_toHexString(bytes, group, out + w, size - w);
    w += 2 * group;
    bytes += group;
  }
  return static_cast<int>(w);
}

int bruuid_generate_randomstr(brcrypto_state *state, char *out, size_t size, int flags) {
  bruuid_t uuid;
  brerror_t err = bruuid_generate_random(state, uuid);
  if (err < 0) return err;
  return bruuid_to_string(uuid, out, size, flags);
}

brerror_t bruuid_from_string(const char *text, bruuid_t uuid) {
  memset(uuid, 0, sizeof(bruuid_t));
  int nibbles = 0;
  // Reading stops after 32 nibbles, so any text past that is ignored.
  for (const char *p = text; *p && nibbles < 32; p++) {
    if (*p == '-') continue;
    int v = brutil_hexDigitValue(*p);
    if (v < 0) return BRERROR_UNSPECIFIED;
    // Each digit shifts the byte left one nibble: for "ab", byte 0 becomes 0x0a and then 0xab.
    uuid[nibbles / 2] = static_cast<uint8_t>((uuid[nibbles / 2] << 4) | v);
    nibbles++;
  }
  return nibbles % 2 == 0 ? 0 : BRERROR_UNSPECIFIED;
}
