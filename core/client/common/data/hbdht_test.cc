/*
 * Checks the name hash of "abc" with and without padding, from an explicit and a NUL-derived
 * length, and the buffer size it asks for.
 */
#include "data/hbdht.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(HBDHT, HashesWithTheUrlAlphabetAndOptionalPadding) {
  char out[32];
  const unsigned char abc[] = "abc";
  EXPECT_EQ(HBDHT__generateHash(abc, 3, out, sizeof out, 1), 32);
  EXPECT_STREQ(out, "qZk_NkcGgWq6PiVxeFDCbJzQ2J0");
  // Length -1 hashes the same 3 bytes, so the result differs from the one above only by the
  // trailing "=".
  EXPECT_EQ(HBDHT__generateHash(abc, -1, out, sizeof out, 0), 32);
  EXPECT_STREQ(out, "qZk_NkcGgWq6PiVxeFDCbJzQ2J0=");
}

TEST(HBDHT, ReportsTheSizeItNeeds) {
  char small[31];
  const unsigned char abc[] = "abc";
  EXPECT_EQ(HBDHT__generateHash(abc, 3, nullptr, 0, 0), 32);
  EXPECT_EQ(HBDHT__generateHash(abc, 3, small, sizeof small, 0), BRERROR_NO_SPACE);
}
