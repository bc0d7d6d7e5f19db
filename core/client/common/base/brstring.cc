/*
 * Implements the locale-independent byte-string helpers declared in brstring.h, using small local
 * predicates rather than the C library's locale-aware ones. The four number parsers share
 * parse_unsigned, which differs between them only in its digit limits; the signed parsers first
 * take a sign through skip_sign. The three formatters share format_radix, which rejects an
 * unsupported radix before format_unsigned writes anything. The UCS-2 converter and the printable
 * escaper both write through BoundedText, which keeps the output a NUL-terminated prefix while
 * still counting the full length. No state is kept between calls, and logging happens only in
 * brstrcanon, for an unsupported radix, for a byte-swapped UCS-2 mark and for a full Latin-1
 * buffer.
 */
#include "base/brstring.h"

#include <cstring>

#include "base/brlog.h"

namespace {

constexpr char kDigits[] = "0123456789abcdef";

// ASCII-only folding: bytes of 128 and above, such as UTF-8 sequences, pass through unchanged.
unsigned char lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// Space and the five controls from tab to carriage return (9 through 13), whatever the locale.
bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// The shared body of the unsigned parsers; `hex_digits` and `dec_digits`
// are the digit limits of the result width.
uint64_t parse_unsigned(const char *text, const char **end, int base, int hex_digits,
                        int dec_digits) {
  const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
  while (is_space(*s)) s++;
  // The prefix is checked once, after the white space, and both base 16 and base 0 honour it, so
  // "0xZ" in base 16 consumes the "0x", yields 0 and sets `end` to offset 2.
  bool has_hex_prefix = s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  if (base == 0) {
    if (has_hex_prefix) {
      base = 16;
    } else if (s[0] == '0' && is_digit(s[1])) {
      if (end) *end = reinterpret_cast<const char *>(s);
      return 0;
    } else {
      base = 10;
    }
  }
  uint64_t value = 0;
  if (base == 16) {
    if (has_hex_prefix) s += 2;
    int digit;
    // The digit cap bounds the read; there is no overflow check. Eight hex digits fill 32 bits and
    // sixteen fill 64, and extra digits are left for `end`, so "0XfFfFfFfF1" stops at offset 10.
    for (int i = 0; i < hex_digits && (digit = brutil_hexDigitValue(*s)) >= 0; i++, s++) {
      value = value * 16 + static_cast<uint64_t>(digit);
    }
  } else if (base == 10) {
    // The decimal caps of 10 and 20 digits can exceed the width: "99999999999" accumulates
    // 9999999999 in 64 bits, and brstrtoul's cast wraps it to 1410065407.
    for (int i = 0; i < dec_digits && is_digit(*s); i++, s++) {
      value = value * 10 + static_cast<uint64_t>(*s - '0');
    }
  }
  // Any other base falls through with 0 and `end` just after the white space.
  if (end) *end = reinterpret_cast<const char *>(s);
  return value;
}

// Returns a pointer inside `text`, so the `end` set by the parser still points into the caller's
// text.
const char *skip_sign(const char *text, bool *negative) {
  while (is_space(static_cast<unsigned char>(*text))) text++;
  *negative = *text == '-';
  if (*text == '-' || *text == '+') text++;
  return text;
}

int format_unsigned(uint64_t value, char *out, int width, int radix, char pad) {
  // With no pad character the width is ignored and the digits are built backwards in a scratch
  // buffer; 24 bytes hold the 20 decimal digits of any 64-bit value.
  if (pad == 0) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = kDigits[value % static_cast<unsigned>(radix)];
      value /= static_cast<unsigned>(radix);
    } while (value != 0);
    for (int i = 0; i < n; i++) out[i] = digits[n - 1 - i];
    out[n] = 0;
    return n;
  }
  // In padded form the digits fill exactly `width` places from the right and stop when the places
  // run out, so 0x12345 at width 2 in radix 16 gives "45".
  if (width < 0) width = 0;
  int i = width;
  out[i] = 0;
  while (i > 0 && value != 0) {
    out[--i] = kDigits[value % static_cast<unsigned>(radix)];
    value /= static_cast<unsigned>(radix);
  }
  // A zero value produced no digit above, so one '0' is placed explicitly: 0 at width 3 with pad '
  // ' gives "  0". Width 0 leaves only the NUL.
  if (i == width && i > 0) out[--i] = '0';
  while (i > 0) out[--i] = pad;
  return width;
}

// The formatters' common entry: radix 10 and 16 only, else a log line that
// names the caller and its own error value.
int format_radix(uint64_t value, char *out, int width, int radix, char pad, const char *caller,
                 int unsupported) {
  // Checked before any write, so an unsupported radix leaves `out` untouched and returns the error
  // value the caller chose.
  if (radix != 10 && radix != 16) {
    brlog("BRSTR", BRLOG_WARNING, "TODO: Implement radix %d in %s", radix, caller);
    return unsupported;
  }
  return format_unsigned(value, out, width, radix, pad);
}

// Appends bytes to a bounded buffer while whole pieces fit with a NUL; once
// one does not fit nothing more is written, so the output stays a prefix.
struct BoundedText {
  char *out;
  size_t size;
  // The length the whole output would need without the NUL, counted whether or not each piece was
  // written.
  size_t needed = 0;
  size_t written = 0;
  // Set at the first piece that does not fit. After that even smaller pieces are refused, so
  // nothing is ever appended after a gap.
  bool cut = false;

  void put(const char *piece, size_t n) {
    // Strictly less than `size` keeps one byte for the NUL. With size 3, "a" and "b" fit, but "c"
    // fails (2 + 1 < 3 is false), giving "ab" with needed 3.
    if (!cut && out && written + n < size) {
      memcpy(out + written, piece, n);
      written += n;
    } else {
      cut = true;
    }
    needed += n;
  }
  void finish() {
    if (out && size > 0) out[written] = 0;
  }
};

}  // namespace

int brstrcasecmp(const char *a, const char *b) {
  if (a == b) return 0;
  const unsigned char *x = reinterpret_cast<const unsigned char *>(a);
  const unsigned char *y = reinterpret_cast<const unsigned char *>(b);
  for (;; x++, y++) {
    int d = lower(*x) - lower(*y);
    // Stopping when *x is NUL is enough, because equal lowered bytes mean *y is NUL too; "ab"
    // against "abc" gives 0 - 'c'.
    if (d != 0 || *x == 0) return d;
  }
}

int brstrncasecmp(const char *a, const char *b, size_t n) {
  if (a == b) return 0;
  const unsigned char *x = reinterpret_cast<const unsigned char *>(a);
  const unsigned char *y = reinterpret_cast<const unsigned char *>(b);
  for (size_t i = 0; i < n; i++) {
    int d = lower(x[i]) - lower(y[i]);
    if (d != 0 || x[i] == 0) return d;
  }
  return 0;
}

int brstrdowncase(char *text, int length) {
  // -1 means up to the NUL; any other negative length, like 0, changes nothing and returns 0.
  if (length == -1) length = static_cast<int>(strlen(text));
  if (length <= 0) return 0;
  for (int i = 0; i < length; i++) {
    text[i] = static_cast<char>(lower(static_cast<unsigned char>(text[i])));
  }
  return length;
}

char *brstrcatn(char *dst, const char *src, size_t size) {
  size_t used = strnlen(dst, size);
  if (used >= size) return nullptr;
  // The room left after keeping one byte for the NUL: a size-8 buffer holding "abc" leaves 4, so
  // "defghij" contributes "defg".
  size_t room = size - used - 1;
  size_t n = strnlen(src, room);
  memcpy(dst + used, src, n);
  dst[used + n] = 0;
  return dst;
}

char *brstrtrim(char *text) {
  // Trailing white space is cut by writing a NUL, while leading white space is only skipped, so
  // the returned pointer can lie past `text`.
  size_t n = strlen(text);
  while (n > 0 && is_space(static_cast<unsigned char>(text[n - 1]))) n--;
  text[n] = 0;
  while (is_space(static_cast<unsigned char>(*text))) text++;
  return text;
}

brerror_t brstrcanon(char *path) {
  brlog("BRSTR", BRLOG_DEBUG3, "Canoning: %s\n", path);
  // Segments are copied down to `w`; `w` never passes the read position, so
  // the work is done in place.
  const bool absolute = path[0] == '/';
  size_t w = 0;
  size_t r = 0;
  while (path[r] != 0) {
    while (path[r] == '/') r++;
    size_t start = r;
    while (path[r] != 0 && path[r] != '/') r++;
    size_t len = r - start;
    // Empty segments from repeated slashes and "." segments are dropped; other dot forms such as
    // "..a" or "..." stay as ordinary names.
    if (len == 0 || (len == 1 && path[start] == '.')) continue;
    if (len == 2 && path[start] == '.' && path[start + 1] == '.') {
      // With nothing written there is no segment to remove, and this also holds for "/.." in an
      // absolute path; the text is emptied before the error is returned.
      if (w == 0) {
        path[0] = 0;
        return BRERROR_INVALID_ARGUMENT;
      }
      while (w > 0 && path[w - 1] != '/') w--;
      if (w > 0) w--;
      continue;
    }
    // A slash goes before every segment except the first of a relative path. Because w can return
    // to 0, this also restores an absolute path's leading slash, so "/a/b/../../c" gives "/c".
    if (absolute || w > 0) path[w++] = '/';
    memmove(path + w, path + start, len);
    w += len;
  }
  path[w] = 0;
  brlog("BRSTR", BRLOG_DEBUG3, "Canoned:  %s\n", path);
  return 0;
}

const void *brmemmem(const void *data, size_t dataLength, const void *needle, size_t needleLength) {
  if (needleLength == 0) return data;
  if (needleLength > dataLength) return nullptr;
  const unsigned char *d = static_cast<const unsigned char *>(data);
  const unsigned char *n = static_cast<const unsigned char *>(needle);
  // The last start position at which the needle still fits; it is included, so a match that ends
  // on the final byte is found.
  const unsigned char *last = d + (dataLength - needleLength);
  for (const unsigned char *p = d; p <= last; p++) {
    // memchr jumps to the next byte equal to the needle's first byte and memcmp checks the rest;
    // on a mismatch the loop increment resumes one byte later.
    p = static_cast<const unsigned char *>(memchr(p, n[0], static_cast<size_t>(last - p) + 1));
    if (!p) return nullptr;
    if (memcmp(p, n, needleLength) == 0) return p;
  }
  return nullptr;
}

uint32_t brstrtoul(const char *text, const char **end, int base) {
  return static_cast<uint32_t>(parse_unsigned(text, end, base, 8, 10));
}

uint64_t brstrtoull(const char *text, const char **end, int base) {
  return parse_unsigned(text, end, base, 16, 20);
}

int32_t brstrtol(const char *text, const char **end, int base) {
  bool negative;
  uint32_t v = brstrtoul(skip_sign(text, &negative), end, base);
  // The negation is done in unsigned arithmetic before the cast: "-0x10" reads 16, and 0 - 16
  // wraps to 0xFFFFFFF0, which is -16 as int32.
  return static_cast<int32_t>(negative ? 0u - v : v);
}

int64_t brstrtoll(const char *text, const char **end, int base) {
  bool negative;
  uint64_t v = brstrtoull(skip_sign(text, &negative), end, base);
  return static_cast<int64_t>(negative ? 0u - v : v);
}

int brultostr(uint32_t value, char *out, int width, int radix, char pad) {
  return format_radix(value, out, width, radix, pad, "brultostr", BRERROR_UNSUPPORTED);
}

int brulltostr(uint64_t value, char *out, int width, int radix, char pad) {
  return format_radix(value, out, width, radix, pad, "brultostr", BRERROR_UNSUPPORTED);
}

int brustostr(uint16_t value, char *out, int width, int radix, char pad) {
  return format_radix(value, out, width, radix, pad, "brustostr", BRERROR_UNSPECIFIED);
}

int brstr_ucs2_to_utf8(const uint16_t *units, int count, char *out, size_t size) {
  BoundedText text{out, size};
  int i = 0;
  // A negative count reads up to a 0 unit; otherwise exactly `count` units are read, zeros
  // included.
  auto more = [&]() { return count < 0 ? units[i] != 0 : i < count; };
  if (more() && units[0] == 0xFFFE) {
    brlog("BRSTR", BRLOG_WARNING, "ACK: Incoming UTF-16 string not host-order!\n");
    text.finish();
    return 0;
  }
  if (more() && units[0] == 0xFEFF) i++;
  for (; more(); i++) {
    uint16_t u = units[i];
    char b[3];
    size_t n;
    // Each unit is encoded alone. 0x20AC gives 0xE0|0x2, 0x80|0x02 and 0x80|0x2C, that is E2 82
    // AC, and a surrogate such as 0xD83D gets its own three bytes.
    if (u < 0x80) {
      b[0] = static_cast<char>(u);
      n = 1;
    } else if (u < 0x800) {
      b[0] = static_cast<char>(0xC0 | (u >> 6));
      b[1] = static_cast<char>(0x80 | (u & 0x3F));
      n = 2;
    } else {
      b[0] = static_cast<char>(0xE0 | (u >> 12));
      b[1] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      b[2] = static_cast<char>(0x80 | (u & 0x3F));
      n = 3;
    }
    // Each character is one piece, so a character is never split at the end of the buffer.
    text.put(b, n);
  }
  text.finish();
  return static_cast<int>(text.needed);
}

int brstr_latin1_to_utf8(const char *text, int length, char *out, size_t size) {
  const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
  size_t w = 0;
  for (int i = 0; (length < 0 || i < length) && s[i] != 0; i++) {
    size_t n = s[i] < 0x80 ? 1 : 2;
    if (out) {
      // Subtracting 1 from size keeps room for the NUL. For "caf\xE9" with size 5, w 3 plus 2
      // exceeds 4, so the output stops at "caf" and 4 is returned.
      if (size == 0 || w + n > size - 1) {
        brlog("UTF8", BRLOG_ERROR, "No more room converting Latin-1 to UTF-8!\n");
        break;
      }
      if (n == 1) {
        out[w] = static_cast<char>(s[i]);
      } else {
        out[w] = static_cast<char>(0xC0 | (s[i] >> 6));
        out[w + 1] = static_cast<char>(0x80 | (s[i] & 0x3F));
      }
    }
    w += n;
  }
  if (!out) return static_cast<int>(w + 1);
  // A buffer of size 0 has no room even for the NUL, so nothing is written and 0 is returned.
  if (size == 0) return 0;
  out[w] = 0;
  return static_cast<int>(w + 1);
}

int brutil_hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

brerror_t brutil_toHexString(const void *data, size_t length, char *out, size_t size) {
  if (size == 0) return 0;
  const unsigned char *d = static_cast<const unsigned char *>(data);
  // Only whole bytes that fit with the NUL are written: size 6 allows 2 bytes ("007f"), and data
  // past `length` is never read.
  size_t n = (size - 1) / 2;
  if (n > length) n = length;
  for (size_t i = 0; i < n; i++) {
    out[2 * i] = kDigits[d[i] >> 4];
    out[2 * i + 1] = kDigits[d[i] & 0xF];
  }
  out[2 * n] = 0;
  return 0;
}

int brutil_pescape(char *out, size_t size, const void *data, size_t length) {
  BoundedText text{out, size};
  const unsigned char *d = static_cast<const unsigned char *>(data);
  for (size_t i = 0; i < length; i++) {
    unsigned char c = d[i];
    char esc[4] = {'\\', 0, 0, 0};
    switch (c) {
      case 0:
        esc[1] = '0';
        text.put(esc, 2);
        break;
      case '\n':
        esc[1] = 'n';
        text.put(esc, 2);
        break;
      case '\r':
        esc[1] = 'r';
        text.put(esc, 2);
        break;
      case '\\':
        esc[1] = '\\';
        text.put(esc, 2);
        break;
      default:
        // Controls and bytes of 127 and above become \xNN in lower case, so 0xC3 gives "\xc3";
        // printable ASCII, including '~', stays as itself.
        if (c < 32 || c > 126) {
          esc[1] = 'x';
          esc[2] = kDigits[c >> 4];
          esc[3] = kDigits[c & 0xF];
          text.put(esc, 4);
        } else {
          text.put(reinterpret_cast<const char *>(&c), 1);
        }
    }
  }
  text.finish();
  return static_cast<int>(text.needed);
}
