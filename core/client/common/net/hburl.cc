/*
 * Implements a reference-counted URL object behind the IHBURL interface, plus free functions that
 * build, copy, compare and derive URLs and percent-encode or decode text. Each factory creates an
 * HBURL through newURL and fills it by parse, the setters or copyFrom; on failure it calls dnref
 * to drop its one reference, so the object deletes itself. parse splits text into scheme, optional
 * user and password, host, optional port and a path decoded by HBURL__decodePath, and toString
 * joins those fields again, leaving out default ports. The scheme sits in a fixed array, while the
 * other text fields are heap strings owned by the object and freed by clear.
 */
#include "net/hburl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/brlog.h"
#include "base/brstring.h"

namespace {

const char kTag[] = "HBURL";

// Replaces *slot with a heap copy of `length` bytes of `text` (null clears).
brerror_t assign(char **slot, const char *text, size_t length) {
  // The copy is made before the old string is freed, so text may point into *slot itself, and on
  // allocation failure the old value stays in place. Only `length` bytes are taken: assign(&host_,
  // "host:8080", 4) stores "host".
  char *copy = nullptr;
  if (text) {
    copy = static_cast<char *>(malloc(length + 1));
    if (!copy) return BRERROR_NO_MEMORY;
    memcpy(copy, text, length);
    copy[length] = '\0';
  }
  free(*slot);
  *slot = copy;
  return 0;
}

brerror_t assign(char **slot, const char *text) {
  return assign(slot, text, text ? strlen(text) : 0);
}

// A null string sorts before any non-null one; two nulls are equal through the pointer test.
int compareText(const char *a, const char *b) {
  if (a == b) return 0;
  if (!a) return -1;
  if (!b) return 1;
  return strcmp(a, b);
}

// A null or empty scheme counts as http; any scheme other than http or https gets 0, which
// showPort treats as no port.
uint16_t defaultPort(const char *scheme) {
  if (!scheme || !*scheme || strcmp(scheme, "http") == 0) return 80;
  if (strcmp(scheme, "https") == 0) return 443;
  return 0;
}

class HBURL final : public IHBURL {
 public:
  HBURL() = default;
  HBURL(const HBURL &) = delete;
  HBURL &operator=(const HBURL &) = delete;

  int32_t upref() override { return refs_.retain(); }
  // The destructor is private, so releasing the last reference here is the only way an HBURL is
  // destroyed.
  int32_t dnref() override {
    int32_t left = refs_.release();
    BRASSERT(left >= 0);
    if (left == 0) delete this;
    return left;
  }
  // The same pointer serves all three interface ids and carries a new reference the caller must
  // release; any other id leaves *out untouched.
  brerror_t getifc(hbtype_t id, void **out) override {
    if (id != HBTYPE_IID_IHBOBJ && id != HBTYPE_IID_IHBURI && id != HBTYPE_IID_IHBURL) {
      return BRERROR_NO_ENTRY;
    }
    upref();
    *out = static_cast<IHBURL *>(this);
    return 0;
  }

  IHBStr *toString() override;
  const char *getScheme() override { return scheme_; }
  brerror_t setScheme(const char *scheme) override {
    // Bounding the length by HBURL_SCHEME_MAX keeps strcpy inside scheme_ with its terminator; an
    // empty scheme is accepted.
    if (!scheme || strlen(scheme) > HBURL_SCHEME_MAX) return BRERROR_INVALID_ARGUMENT;
    strcpy(scheme_, scheme);
    return 0;
  }
  const char *getHostname() override { return host_; }
  brerror_t setHostname(const char *host) override { return assign(&host_, host); }
  const char *getPath() override { return path_; }
  brerror_t setPath(const char *path) override { return assign(&path_, path); }
  uint16_t getPort() override { return port_; }
  void setPort(uint16_t port) override { port_ = port; }
  const char *getUser() override { return user_; }
  brerror_t setUser(const char *user) override { return assign(&user_, user); }
  const char *getPassword() override { return password_; }
  brerror_t setPassword(const char *password) override { return assign(&password_, password); }
  int32_t toString(char *buffer, int32_t size) override;

  brerror_t parse(const char *text);
  brerror_t copyFrom(IHBURL *other);
  void clear();

 private:
  ~HBURL() override { clear(); }
  bool showPort() const;

  HBRefCount refs_;
  char scheme_[HBURL_SCHEME_MAX + 1] = "";
  char *host_ = nullptr;
  char *path_ = nullptr;
  char *user_ = nullptr;
  char *password_ = nullptr;
  uint16_t port_ = 0;
};

// Resets every field to empty; the destructor, parse, copyFrom and the parse failure path all rely
// on it.
void HBURL::clear() {
  scheme_[0] = '\0';
  for (char **slot : {&host_, &path_, &user_, &password_}) {
    free(*slot);
    *slot = nullptr;
  }
  port_ = 0;
}

brerror_t HBURL::parse(const char *text) {
  clear();
  const char *sep = text ? strstr(text, "://") : nullptr;
  // The length check keeps the memcpy below inside scheme_; "://host" passes with an empty scheme.
  if (!sep || sep - text > HBURL_SCHEME_MAX) {
    brlog(kTag, BRLOG_ERROR, "Unable to parse url '%s'\n", text ? text : "(null)");
    return BRERROR_UNSPECIFIED;
  }
  // Clearing on failure means a rejected URL leaves no partly filled fields behind.
  auto fail = [&]() {
    brlog(kTag, BRLOG_ERROR, "Unable to parse url '%s'\n", text);
    clear();
    return BRERROR_UNSPECIFIED;
  };
  memcpy(scheme_, text, sep - text);
  scheme_[sep - text] = '\0';

  const char *p = sep + 3;
  // The authority ends at the first "/", "?" or "#": an "@" after any of
  // them belongs to the path or query, never to a user part.
  const char *slash = p + strcspn(p, "/?#");
  if (*slash == '\0') slash = nullptr;
  const char *hostEnd = slash ? slash : p + strlen(p);
  // memchr finds the first "@" in the authority, so "a@b@c" gives user "a" and host "b@c".
  const char *at = static_cast<const char *>(memchr(p, '@', hostEnd - p));
  if (at) {
    const char *colon = static_cast<const char *>(memchr(p, ':', at - p));
    const char *userEnd = colon ? colon : at;
    if (assign(&user_, p, userEnd - p) != 0) return fail();
    // A password is stored only when at least one character lies between ":" and "@": "u:@h" gives
    // user "u" and a null password.
    if (colon && at > colon + 1 && assign(&password_, colon + 1, at - colon - 1) != 0) {
      return fail();
    }
    p = at + 1;
  }
  const char *colon = static_cast<const char *>(memchr(p, ':', hostEnd - p));
  if (assign(&host_, p, (colon ? colon : hostEnd) - p) != 0) return fail();
  if (colon) {
    uint32_t port = 0;
    const char *digit = colon + 1;
    // "host:" with nothing after the colon is rejected.
    if (digit == hostEnd) return fail();
    for (; digit < hostEnd; ++digit) {
      if (*digit < '0' || *digit > '9') return fail();
      port = port * 10 + static_cast<uint32_t>(*digit - '0');
      // Checking after each digit stops the value before it can overflow: "host:65536" fails on
      // its last digit, while "host:080" gives 80.
      if (port > 65535) return fail();
    }
    port_ = static_cast<uint16_t>(port);
  }
  if (slash) {
    // A path that starts with the query or fragment is rooted at "/".
    const bool rooted = *slash == '/';
    size_t length = strlen(slash);
    // Two extra bytes hold the optional leading "/" and the terminator; the decoded text is never
    // longer than its input, so length + 1 bytes suffice for it. Example: "?q=1" becomes "/?q=1".
    char *decoded = static_cast<char *>(malloc(length + 2));
    if (!decoded) return fail();
    if (!rooted) decoded[0] = '/';
    char *into = decoded + (rooted ? 0 : 1);
    // Everything after the authority is decoded, query and fragment included, and "+" turns into a
    // space unless the scheme is "file".
    int32_t n = HBURL__decodePath(slash, into, static_cast<int32_t>(length + 1), scheme_);
    // A decoded NUL would cut the path short, and CR or LF would end the
    // request line: "%00", "%0d" and "%0a" make the URL unusable.
    if (n < 0 || strlen(into) != static_cast<size_t>(n) || strpbrk(into, "\r\n")) {
      free(decoded);
      return fail();
    }
    path_ = decoded;
  }
  // An absent port or an explicit ":0" both fall back to the scheme default here; the comparisons
  // are case-sensitive, so "HTTP" keeps port 0.
  if (port_ == 0) {
    if (strcmp(scheme_, "http") == 0) port_ = 80;
    if (strcmp(scheme_, "https") == 0) port_ = 443;
  }
  return 0;
}

brerror_t HBURL::copyFrom(IHBURL *other) {
  clear();
  // A null scheme is copied as empty; the setters stop at the first error, but the port is copied
  // either way.
  brerror_t err = setScheme(other->getScheme() ? other->getScheme() : "");
  if (err == 0) err = setHostname(other->getHostname());
  if (err == 0) err = setPath(other->getPath());
  if (err == 0) err = setUser(other->getUser());
  if (err == 0) err = setPassword(other->getPassword());
  port_ = other->getPort();
  return err;
}

// A nonzero port is shown only with a host: always for "file", for http and https only when it
// differs from their default, and never for other schemes.
bool HBURL::showPort() const {
  if (!host_ || port_ == 0) return false;
  if (brstrcasecmp(scheme_, "file") == 0) return true;
  if (brstrcasecmp(scheme_, "http") == 0) return port_ != 80;
  if (brstrcasecmp(scheme_, "https") == 0) return port_ != 443;
  return false;
}

int32_t HBURL::toString(char *buffer, int32_t size) {
  char port[8] = "";
  bool withPort = showPort();
  if (withPort) snprintf(port, sizeof port, "%u", port_);
  return snprintf(buffer, buffer ? static_cast<size_t>(size > 0 ? size : 0) : 0,
                  "%s://%s%s%s%s%s%s%s%s", scheme_, user_ ? user_ : "", password_ ? ":" : "",
                  password_ ? password_ : "", user_ ? "@" : "", host_ ? host_ : "",
                  withPort ? ":" : "", port, path_ ? path_ : "/");
}

IHBStr *HBURL::toString() {
  // The first pass only measures; the second writes into a buffer with exactly one extra byte for
  // the terminator.
  int32_t length = toString(nullptr, 0);
  char *text = static_cast<char *>(malloc(static_cast<size_t>(length) + 1));
  if (!text) return nullptr;
  toString(text, length + 1);
  return HBStrHeap::wrapAllocatedString(text);
}

// The nothrow form yields null on allocation failure, which every factory turns into
// BRERROR_NO_MEMORY.
HBURL *newURL() { return new (std::nothrow) HBURL(); }

bool endsWith(const char *text, size_t length, const char *suffix, size_t *cut) {
  size_t n = strlen(suffix);
  if (length < n || memcmp(text + length - n, suffix, n) != 0) return false;
  *cut = length - n;
  return true;
}

// Replaces the first of `endings` that ends the path with `replacement`.
brerror_t deriveURL(const char *text, IHBURL **out, const char *const *endings, int count,
                    const char *replacement) {
  IHBURL *url = nullptr;
  brerror_t err = HBURL__newFromString(&url, text);
  if (err != 0) return err;
  const char *path = url->getPath();
  if (path) {
    size_t length = strlen(path);
    size_t cut = 0;
    // The first ending that matches wins: for "/svc/xconnect/", "/xconnect" fails, "/xconnect/"
    // matches with cut 4, and "/svc" plus "/api" gives "/svc/api". With no path or no match the
    // URL is returned unchanged.
    for (int i = 0; i < count; ++i) {
      if (!endsWith(path, length, endings[i], &cut)) continue;
      size_t extra = strlen(replacement);
      char *derived = static_cast<char *>(malloc(cut + extra + 1));
      if (!derived) {
        url->dnref();
        return BRERROR_NO_MEMORY;
      }
      memcpy(derived, path, cut);
      // Copying extra + 1 bytes brings the replacement's terminator along.
      memcpy(derived + cut, replacement, extra + 1);
      err = url->setPath(derived);
      free(derived);
      if (err != 0) {
        url->dnref();
        return err;
      }
      break;
    }
  }
  *out = url;
  return 0;
}

}  // namespace

brerror_t HBURL__newFromString(IHBURL **out, const char *text) {
  HBURL *url = newURL();
  if (!url) return BRERROR_NO_MEMORY;
  // Every parse failure is reported as BRERROR_UNSPECIFIED; *out is written only on success.
  if (url->parse(text) != 0) {
    url->dnref();
    return BRERROR_UNSPECIFIED;
  }
  *out = url;
  return 0;
}

brerror_t HBURL__new(IHBURL **out, const char *scheme, const char *host, uint16_t port,
                     const char *path) {
  HBURL *url = newURL();
  if (!url) return BRERROR_NO_MEMORY;
  brerror_t err = url->setScheme(scheme ? scheme : "http");
  if (err == 0) err = url->setHostname(host);
  if (err == 0) err = url->setPath(path);
  if (err != 0) {
    url->dnref();
    return err;
  }
  // A zero port takes the scheme's default, so a null scheme with port 0 ends up as http on port
  // 80.
  url->setPort(port != 0 ? port : defaultPort(scheme));
  *out = url;
  return 0;
}

brerror_t HBURL__newFileURL(IHBURL **out, const char *path) {
  if (path && strncmp(path, "file://", 7) == 0) return HBURL__newFromString(out, path);
  HBURL *url = newURL();
  if (!url) return BRERROR_NO_MEMORY;
  url->setScheme("file");
  brerror_t err = url->setPath(path);
  if (err != 0) {
    url->dnref();
    return err;
  }
  *out = url;
  return 0;
}

brerror_t HBURL__copy(IHBURL **out, IHBURL *other) {
  HBURL *url = newURL();
  if (!url) return BRERROR_NO_MEMORY;
  brerror_t err = url->copyFrom(other);
  if (err != 0) {
    url->dnref();
    return err;
  }
  *out = url;
  return 0;
}

// Fields are compared in a fixed order (scheme, host, path, port, user, password), and the first
// difference decides; the same object compares equal without any getter calls.
int HBURL__compare(IHBURL *a, IHBURL *b) {
  if (a == b) return 0;
  int c = compareText(a->getScheme(), b->getScheme());
  if (c == 0) c = compareText(a->getHostname(), b->getHostname());
  if (c == 0) c = compareText(a->getPath(), b->getPath());
  if (c == 0 && a->getPort() != b->getPort()) c = a->getPort() < b->getPort() ? -1 : 1;
  if (c == 0) c = compareText(a->getUser(), b->getUser());
  if (c == 0) c = compareText(a->getPassword(), b->getPassword());
  return c;
}

brerror_t HBURL__apiURLFromSvcURL(const char *text, IHBURL **out) {
  static const char *const kEndings[] = {"/xconnect", "/xconnect/"};
  return deriveURL(text, out, kEndings, 2, "/api");
}

brerror_t HBURL__filesURLFromSvcURL(const char *text, IHBURL **out) {
  static const char *const kEndings[] = {"/api", "/api/", "/xconnect", "/xconnect/"};
  return deriveURL(text, out, kEndings, 4, "/files");
}

brerror_t HBURL__encodeComponent(const char *text, int32_t length, IHBStream *stream) {
  static const char kHex[] = "0123456789ABCDEF";
  // A negative length means text is NUL-terminated; empty input never flushes and returns 0.
  size_t n = length < 0 ? strlen(text) : static_cast<size_t>(length);
  char out[1024];
  int32_t fill = 0;
  brerror_t total = 0;
  auto flush = [&]() -> brerror_t {
    // A stream may take less than offered; the XML writer loops until all
    // of it is written.
    brerror_t written = HBStream__xmlWriter(stream, out, fill);
    if (written < 0) return written;
    total += written;
    fill = 0;
    return 0;
  };
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Flushing once fewer than three bytes are free ensures a whole "%XX" triple always fits; "a
    // b" encodes to "a%20b".
    if (fill > static_cast<int32_t>(sizeof out) - 3) {
      brerror_t err = flush();
      if (err < 0) return err;
    }
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out[fill++] = static_cast<char>(c);
    } else {
      out[fill++] = '%';
      out[fill++] = kHex[c >> 4];
      out[fill++] = kHex[c & 15];
    }
  }
  if (fill > 0) {
    brerror_t err = flush();
    if (err < 0) return err;
  }
  return total;
}

// Writes at most size - 1 characters plus a terminator, but returns the full decoded length, so a
// result of size or more signals truncation.
int32_t HBURL__decodePath(const char *text, char *out, int32_t size, const char *scheme) {
  if (!out || size <= 0) return BRERROR_INVALID_ARGUMENT;
  bool plusIsSpace = !scheme || strcmp(scheme, "file") != 0;
  int32_t length = 0;
  for (const char *p = text; p && *p; ++p) {
    char c = *p;
    if (c == '%') {
      int hi = brutil_hexDigitValue(p[1]);
      // When the first hex digit is rejected, p[2] is never read; an escape such as "%2g" ends
      // decoding with the output terminated and an error returned.
      int lo = hi < 0 ? -1 : brutil_hexDigitValue(p[2]);
      if (lo < 0) {
        out[length < size ? length : size - 1] = '\0';
        return BRERROR_INVALID_ARGUMENT;
      }
      c = static_cast<char>(hi * 16 + lo);
      p += 2;
    } else if (c == '+' && plusIsSpace) {
      c = ' ';
    }
    if (length < size - 1) out[length] = c;
    ++length;
  }
  out[length < size ? length : size - 1] = '\0';
  return length;
}
