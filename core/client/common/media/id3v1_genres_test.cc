/*
 * Checks genre names at both ends of the table and inside it, and "Unknown" just past its end and
 * for a negative index.
 */
#include <gtest/gtest.h>

#include "hbfmt_impl.h"

TEST(Id3v1Genres, NamesTheTableAndUnknownOutsideIt) {
  EXPECT_STREQ(id3v1__genreName(0), "Blues");
  EXPECT_STREQ(id3v1__genreName(17), "Rock");
  EXPECT_STREQ(id3v1__genreName(79), "Hard Rock");
  EXPECT_STREQ(id3v1__genreName(147), "Synthpop");
  EXPECT_STREQ(id3v1__genreName(148), "Unknown");
  EXPECT_STREQ(id3v1__genreName(-1), "Unknown");
}
