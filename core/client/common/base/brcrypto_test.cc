/*
 * Exercises the brcrypto helpers through gtest. It checks SHA-1 digests against the standard
 * vectors and the function's buffer-size rules, and compares a state's random bytes with rand_r
 * driven by the same seed. It also covers the two UUID text forms, what the UUID parser tolerates,
 * and that random UUID strings do not repeat, with a shared state or with none across threads.
 * Each state from brcrypto__initialize is released with brcrypto__shutdown.
 */
#include "base/brcrypto.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/brstring.h"

namespace {

// Formats n bytes as hex. The string holds 2n digits plus a byte for the terminator
// brutil_toHexString writes, and resize then cuts that byte off, so a 20-byte digest gives 40
// characters.
std::string hex(const uint8_t *bytes, size_t n) {
  std::string s(2 * n + 1, '\0');
  brutil_toHexString(bytes, n, s.data(), s.size());
  s.resize(2 * n);
  return s;
}

TEST(BrCrypto, Sha1MatchesTheStandardVectors) {
  struct {
    std::string data;
    const char *digest;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto &c : cases) {
    uint8_t out[BRCRYPTO_SHA1_SIZE];
    // A successful call returns the digest length, 20, rather than 0.
    EXPECT_EQ(brcrypto_sha1(c.data.data(), c.data.size(), out, sizeof out), 20);
    EXPECT_EQ(hex(out, sizeof out), c.digest);
  }
  // With no output buffer the call still reports the 20 bytes it needs.
  EXPECT_EQ(brcrypto_sha1("abc", 3, nullptr, 0), 20);
  // The vector is four bytes longer than the size passed, so the check below shows that a
  // too-small buffer is left untouched, both within and beyond the 19 bytes given.
  std::vector<uint8_t> small(19 + 4, 0x5a);
  EXPECT_EQ(brcrypto_sha1("abc", 3, small.data(), 19), BRERROR_NO_SPACE);
  EXPECT_EQ(small, std::vector<uint8_t>(23, 0x5a));
}

TEST(BrCrypto, GenrandomIsRandRSequenceOfTheSeed) {
  brcrypto_state *state = nullptr;
  ASSERT_EQ(brcrypto__initialize(&state), 0);
  unsigned char bytes[10];
  // The seed is copied before the call, because the generated bytes must equal the stream that
  // rand_r produces from this starting value.
  unsigned int seed = state->seed;
  EXPECT_EQ(brcrypto__genrandom(state, bytes, 10), 10);
  int32_t words[3];
  // Three 32-bit words cover the 10 bytes, and memcmp reads them in memory order, so the bytes are
  // the rand_r results as stored natively.
  for (int32_t &w : words) w = rand_r(&seed);
  EXPECT_EQ(memcmp(bytes, words, 10), 0);
  brcrypto__shutdown(state);
}

TEST(BrCrypto, UuidTextForms) {
  bruuid_t uuid;
  for (int i = 0; i < 16; i++) uuid[i] = static_cast<uint8_t>(i);
  char out[40];
  // The result counts characters without the terminating NUL: 36 for the dashed form and 32 for
  // BRUUID_COMPACT.
  EXPECT_EQ(bruuid_to_string(uuid, out, sizeof out, 0), 36);
  EXPECT_STREQ(out, "00010203-0405-0607-0809-0a0b0c0d0e0f");
  EXPECT_EQ(bruuid_to_string(uuid, out, 33, BRUUID_COMPACT), 32);
  EXPECT_STREQ(out, "000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(bruuid_to_string(uuid, out, 36, 0), BRERROR_NO_SPACE) << "no room for the NUL";

  bruuid_t back;
  EXPECT_EQ(bruuid_from_string("00010203-0405-0607-0809-0A0B0C0D0E0F", back), 0);
  EXPECT_EQ(memcmp(back, uuid, 16), 0);
  EXPECT_EQ(bruuid_from_string("0-0010203040506070809-0a0b0c0d0e0fTRAILING", back), 0);
  EXPECT_EQ(memcmp(back, uuid, 16), 0) << "dashes anywhere, text after 16 bytes unread";
  EXPECT_EQ(bruuid_from_string("0001", back), 0);
  EXPECT_EQ(back[1], 1);
  EXPECT_EQ(back[2], 0) << "bytes not reached are zero";
  // Input is read as pairs of hex digits, so an odd count, a non-hex character or a leading brace
  // makes the parse fail.
  EXPECT_EQ(bruuid_from_string("000", back), BRERROR_UNSPECIFIED);
  EXPECT_EQ(bruuid_from_string("00g1", back), BRERROR_UNSPECIFIED);
  EXPECT_EQ(bruuid_from_string("{0001}", back), BRERROR_UNSPECIFIED);
}

TEST(BrCrypto, RandomUuidsDifferAcrossThreadsWithoutAState) {
  std::vector<std::string> ids(8 * 50);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    // Each thread writes only its own 50 slots of ids, so the vector needs no lock.
    threads.emplace_back([&ids, t] {
      for (int i = 0; i < 50; i++) {
        char out[36];
        // A null state is accepted; the set check below shows that the 400 ids made concurrently
        // this way hold no duplicate.
        ASSERT_EQ(bruuid_generate_randomstr(nullptr, out, sizeof out, BRUUID_COMPACT), 32);
        ids[static_cast<size_t>(t * 50 + i)] = out;
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());

  brcrypto_state *state = nullptr;
  ASSERT_EQ(brcrypto__initialize(&state), 0);
  char a[37], b[37];
  EXPECT_EQ(bruuid_generate_randomstr(state, a, sizeof a, 0), 36);
  EXPECT_EQ(bruuid_generate_randomstr(state, b, sizeof b, 0), 36);
  EXPECT_STRNE(a, b);
  // The first group of the dashed form has 8 digits, so index 8 holds the first dash.
  EXPECT_EQ(a[8], '-');
  brcrypto__shutdown(state);
}

}  // namespace
