/*
 * Pins the numeric values of the brerror_t codes at compile time, then checks the three functions
 * of brerror.cc with case tables: texts of runtime codes, texts of service codes and the errno
 * mapping. Each case streams its input into the failure message, so a failing row names itself.
 */
#include "base/brerror.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <string>

// Callers and tests use the names; the values are what peers and stored
// files see, so they are pinned here once.
TEST(BrError, CodesKeepTheirValues) {
  // static_assert makes a renumbered code fail the build before any test runs.
  static_assert(BRERROR_NONE == 0 && BRERROR_UNSPECIFIED == -1 && BRERROR_TRY_AGAIN == -2);
  static_assert(BRERROR_NO_ENTRY == -3 && BRERROR_NOT_IMPLEMENTED == -4 && BRERROR_BAD_STATE == -5);
  static_assert(BRERROR_INVALID_ARGUMENT == -6 && BRERROR_OUT_OF_RANGE == -7 && BRERROR_IO == -8);
  static_assert(BRERROR_BUSY == -9 && BRERROR_NO_CONNECTION == -10 && BRERROR_TIMED_OUT == -11);
  static_assert(BRERROR_NO_SPACE == -12 && BRERROR_TOO_FEW == -13 && BRERROR_TOO_MANY == -14);
  static_assert(BRERROR_FAULT == -15 && BRERROR_UNSUPPORTED == -16 &&
                BRERROR_NOT_AUTHORIZED == -17);
  static_assert(BRERROR_CANCELED == -18 && BRERROR_NO_MEMORY == -19 && BRERROR_NO_SUCH_FILE == -20);
  static_assert(BRERROR_INTERRUPTED == -21 && BRERROR_IN_PROGRESS == -22 && BRERROR_EXISTS == -23);
  static_assert(BRERROR_EOF == -24 && BRERROR_ALREADY_HANDLED == -25 && BRERROR_EXPIRED == -26);
  static_assert(BRERROR_READ_ONLY == -27 && BRERROR_NAME_TOO_LONG == -28 &&
                BRERROR_NULL_VALUE == -29);
  static_assert(BRERROR_SKIPPED == -32 && BRERROR_NOT_EMPTY == -34);
  static_assert(BRERROR_CONNECTION_RESET == -35 && BRERROR_CONNECTION_ABORTED == -36);
  EXPECT_STREQ(brerror_tostring(BRERROR_NO_MEMORY), "Not enough memory");
}

// Covers both ends of the table. Positive values read as success, -36 is the last entry, and -37
// and INT32_MIN fall past it; INT32_MIN also exercises the 64-bit negation. Table slots whose text
// is "Unknown Error", such as 33, give that text.
TEST(BrError, TextsOfCodes) {
  struct Case {
    brerror_t code;
    const char *text;
  } cases[] = {
      {0, "No Error"},
      {5, "No Error"},
      {-1, "Unspecified Error"},
      {-12, "No Space"},
      {-19, "Not enough memory"},
      {-22, "Inprogress"},
      {-28, "Unknown Error"},
      {-29, "Unknown Error"},
      {-32, "Skipped"},
      {-33, "Unknown Error"},
      {-36, "Connection Aborted"},
      {-37, "Unknown Error"},
      {INT32_MIN, "Unknown Error"},
  };
  for (const Case &c : cases) EXPECT_STREQ(brerror_tostring(c.code), c.text) << c.code;
}

// Walks each branch of hberrcode_tostring: 1 to 99 are negated, 0 and below pass through, known
// service codes are found, and codes inside the service ranges with no entry, such as 603 and 850,
// get the default text.
TEST(BrError, ServiceCodeTexts) {
  struct Case {
    int code;
    const char *text;
  } cases[] = {
      {23, "Exists"},
      {0, "No Error"},
      {-3, "No Entry"},
      {99, "Unknown Error"},
      {400, "Unspecified client error"},
      {808, "File Exists"},
      {817, "Insufficient Space or Too Big"},
      {890, "Upload is still pending"},
      {603, "UNSPECIFIED HBERRCODE!"},
      {850, "UNSPECIFIED HBERRCODE!"},
      {1000, "UNSPECIFIED HBERRCODE!"},
  };
  for (const Case &c : cases) EXPECT_STREQ(hberrcode_tostring(c.code), c.text) << c.code;
}

// The switch names only EAGAIN, so the EWOULDBLOCK row maps the same way only where, as on Linux,
// it has EAGAIN's value. EPERM and 0 stand for values the switch does not list.
TEST(BrError, ErrnoMapping) {
  struct Case {
    int err;
    brerror_t code;
  } cases[] = {
      {ENOENT, BRERROR_NO_ENTRY},
      {EINTR, BRERROR_INTERRUPTED},
      {EIO, BRERROR_IO},
      {ENOMEM, BRERROR_NO_MEMORY},
      {EACCES, BRERROR_NOT_AUTHORIZED},
      {EFAULT, BRERROR_FAULT},
      {EEXIST, BRERROR_EXISTS},
      {ENOTDIR, BRERROR_INVALID_ARGUMENT},
      {EFBIG, BRERROR_NO_SPACE},
      {ENOSPC, BRERROR_NO_SPACE},
      {EPIPE, BRERROR_NO_CONNECTION},
      {EAGAIN, BRERROR_TIMED_OUT},
      {EWOULDBLOCK, BRERROR_TIMED_OUT},
      {ECONNABORTED, BRERROR_CONNECTION_ABORTED},
      {ECONNRESET, BRERROR_CONNECTION_RESET},
      {ENAMETOOLONG, BRERROR_NAME_TOO_LONG},
      {ENOTEMPTY, BRERROR_NOT_EMPTY},
      {EPERM, BRERROR_UNSPECIFIED},
      {0, BRERROR_UNSPECIFIED},
  };
  for (const Case &c : cases) EXPECT_EQ(brposix__maperrno(c.err), c.code) << c.err;
}
