/*
 * Carries a small JSON notice from a sender to a listener over a Unix datagram socket in a
 * per-user folder. Senders format the text with the escaping helpers, check the folder and fire
 * one non-blocking sendto. Listeners create and check the folder, replace a stale socket and bind.
 * Receivers poll, read one datagram and parse one flat object of string values into fixed 256-byte
 * fields. Paths are recomputed from XDG_RUNTIME_DIR and the user id on each call, so both sides
 * must see the same values.
 */
#include "base/platform_notify.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/platform_folders.h"

namespace {

constexpr const char *kObject = "zx4417fs";

// XDG_RUNTIME_DIR=/run/user/5 gives "/run/user/5/kexaro"; for uid 5 with that variable unset, the
// result is "/tmp/kexaro-5". A negative or truncated snprintf result is reported as too long.
brerror_t folderPath(char *buffer, size_t size) {
  const char *runtime = getenv("XDG_RUNTIME_DIR");
  int n;
  // A relative runtime folder is ignored, as the XDG rules ask.
  if (runtime && runtime[0] == '/')
    n = snprintf(buffer, size, "%s/kexaro", runtime);
  else
    n = snprintf(buffer, size, "/tmp/kexaro-%u", (unsigned)getuid());
  if (n < 0 || (size_t)n >= size) return BRERROR_NAME_TOO_LONG;
  return BRERROR_NONE;
}

// The folder must be ours and closed to others: under /tmp anybody could
// have made it first.
brerror_t checkFolder(const char *path) {
  struct stat st;
  // lstat does not follow links, so a symbolic link in the folder's place is not a directory and
  // is refused.
  if (lstat(path, &st) != 0) return brposix__maperrno(errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & (S_IWGRP | S_IWOTH)))
    return BRERROR_NOT_AUTHORIZED;
  return BRERROR_NONE;
}

bool appendEscaped(char *out, size_t size, size_t *at, const char *text) {
  static const char hex[] = "0123456789abcdef";
  for (const unsigned char *p = (const unsigned char *)(text ? text : ""); *p; p++) {
    char piece[8];
    size_t len = 0;
    if (*p == '"' || *p == '\\') {
      piece[len++] = '\\';
      piece[len++] = (char)*p;
    } else if (*p < 0x20 || *p == 0x7f) {
      memcpy(piece, "\\u00", 4);
      len = 4;
      piece[len++] = hex[*p >> 4];
      piece[len++] = hex[*p & 15];
    } else {
      piece[len++] = (char)*p;
    }
    // Keeps at least one byte free for the terminator and writes no partial escape on overflow.
    if (*at + len >= size) return false;
    memcpy(out + *at, piece, len);
    *at += len;
  }
  return true;
}

bool appendRaw(char *out, size_t size, size_t *at, const char *text) {
  size_t len = strlen(text);
  if (*at + len >= size) return false;
  memcpy(out + *at, text, len);
  *at += len;
  return true;
}

// Encodes cp as one to four UTF-8 bytes; U+00E9 becomes 0xC3 0xA9.
void appendUTF8(char *out, size_t size, size_t *at, unsigned cp) {
  char piece[4];
  size_t len;
  if (cp < 0x80) {
    piece[0] = (char)cp;
    len = 1;
  } else if (cp < 0x800) {
    piece[0] = (char)(0xc0 | (cp >> 6));
    piece[1] = (char)(0x80 | (cp & 0x3f));
    len = 2;
  } else if (cp < 0x10000) {
    piece[0] = (char)(0xe0 | (cp >> 12));
    piece[1] = (char)(0x80 | ((cp >> 6) & 0x3f));
    piece[2] = (char)(0x80 | (cp & 0x3f));
    len = 3;
  } else {
    piece[0] = (char)(0xf0 | (cp >> 18));
    piece[1] = (char)(0x80 | ((cp >> 12) & 0x3f));
    piece[2] = (char)(0x80 | ((cp >> 6) & 0x3f));
    piece[3] = (char)(0x80 | (cp & 0x3f));
    len = 4;
  }
  // Over-long values are cut at a character boundary.
  if (*at + len < size) {
    memcpy(out + *at, piece, len);
    *at += len;
  }
}

// Reads exactly four hex digits of either case: "00e9" gives 233, and any other character gives
// -1.
int hexValue(const char *p) {
  int v = 0;
  for (int i = 0; i < 4; i++) {
    char c = p[i];
    v <<= 4;
    if (c >= '0' && c <= '9')
      v |= c - '0';
    else if (c >= 'a' && c <= 'f')
      v |= c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v |= c - 'A' + 10;
    else
      return -1;
  }
  return v;
}

const char *skipBlanks(const char *p, const char *end) {
  while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) p++;
  return p;
}

// A JSON string at `p` (after its opening quote) into `out`; the position
// after the closing quote, or null.
const char *parseString(const char *p, const char *end, char *out, size_t size) {
  size_t at = 0;
  while (p < end) {
    char c = *p++;
    if (c == '"') {
      out[at] = 0;
      return p;
    }
    if ((unsigned char)c < 0x20) return nullptr;
    if (c != '\\') {
      // Bytes beyond the field's room are dropped, but scanning continues to the closing quote, so
      // the returned position stays right.
      if (at + 1 < size) out[at++] = c;
      continue;
    }
    if (p >= end) return nullptr;
    c = *p++;
    switch (c) {
      case '"':
      case '\\':
      case '/': appendUTF8(out, size, &at, (unsigned)c); break;
      case 'b': appendUTF8(out, size, &at, '\b'); break;
      case 'f': appendUTF8(out, size, &at, '\f'); break;
      case 'n': appendUTF8(out, size, &at, '\n'); break;
      case 'r': appendUTF8(out, size, &at, '\r'); break;
      case 't': appendUTF8(out, size, &at, '\t'); break;
      case 'u': {
        if (end - p < 4) return nullptr;
        int cp = hexValue(p);
        if (cp < 0) return nullptr;
        p += 4;
        if (cp >= 0xd800 && cp < 0xdc00) {
          if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return nullptr;
          int low = hexValue(p + 2);
          if (low < 0xdc00 || low >= 0xe000) return nullptr;
          p += 6;
          cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
        } else if (cp >= 0xdc00 && cp < 0xe000) {
          return nullptr;
        }
        if (cp == 0) return nullptr;
        appendUTF8(out, size, &at, (unsigned)cp);
        break;
      }
      default: return nullptr;
    }
  }
  return nullptr;
}

}  // namespace

brerror_t platform__notifySocketPath(char *buffer, size_t size) {
  char folder[sizeof(sockaddr_un::sun_path)];
  brerror_t rc = folderPath(folder, sizeof folder);
  if (rc < 0) return rc;
  int n = snprintf(buffer, size, "%s/%s", folder, PLATFORM_NOTIFY_DRIVE_UPDATE);
  // The last test keeps one byte of sun_path for the terminator, so the path can be copied into a
  // socket address.
  if (n < 0 || (size_t)n >= size || (size_t)n >= sizeof(sockaddr_un::sun_path))
    return BRERROR_NAME_TOO_LONG;
  return BRERROR_NONE;
}

int platform__formatDriveNotice(char *buffer, size_t size, const char *name, const char *serviceID,
                                const char *deviceID) {
  size_t at = 0;
  if (!buffer || size == 0) return BRERROR_INVALID_ARGUMENT;
  // The chain stops at the first append that does not fit. It builds
  // {"object":"...","name":"...","serviceID":"...","deviceID":"..."}.
  bool ok =
      appendRaw(buffer, size, &at, "{\"object\":\"") && appendEscaped(buffer, size, &at, kObject) &&
      appendRaw(buffer, size, &at, "\",\"name\":\"") && appendEscaped(buffer, size, &at, name) &&
      appendRaw(buffer, size, &at, "\",\"serviceID\":\"") &&
      appendEscaped(buffer, size, &at, serviceID) &&
      appendRaw(buffer, size, &at, "\",\"deviceID\":\"") &&
      appendEscaped(buffer, size, &at, deviceID) && appendRaw(buffer, size, &at, "\"}");
  if (!ok) {
    // On overflow the buffer holds an empty string rather than a cut-off object.
    buffer[0] = 0;
    return BRERROR_NAME_TOO_LONG;
  }
  buffer[at] = 0;
  // The length excludes the terminator. Errors are negative, so both share one int.
  return (int)at;
}

brerror_t platform__sendDriveNotice(const char *name, const char *serviceID, const char *deviceID) {
  // Sized like the receiver's buffer, so any notice that formats here fits in one receive.
  char text[PLATFORM_NOTIFY_DATAGRAM];
  int length = platform__formatDriveNotice(text, sizeof text, name, serviceID, deviceID);
  if (length < 0) return length;
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  brerror_t rc = platform__notifySocketPath(address.sun_path, sizeof address.sun_path);
  if (rc < 0) return rc;
  char folder[sizeof address.sun_path];
  // A missing folder means no listener ever bound, so those two codes become
  // BRERROR_NO_CONNECTION.
  if ((rc = folderPath(folder, sizeof folder)) < 0) return rc;
  rc = checkFolder(folder);
  if (rc == BRERROR_NO_SUCH_FILE || rc == BRERROR_NO_ENTRY) return BRERROR_NO_CONNECTION;
  if (rc < 0) return rc;
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return brposix__maperrno(errno);
  ssize_t sent = sendto(fd, text, (size_t)length, MSG_DONTWAIT | MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr *>(&address), sizeof address);
  // errno is saved before close, which may change it.
  int error = errno;
  close(fd);
  if (sent == length) return BRERROR_NONE;
  // Any count other than the full length is reported as BRERROR_IO.
  if (sent >= 0) return BRERROR_IO;
  // These errors mean no listener could take the notice, so it is dropped as
  // BRERROR_NO_CONNECTION.
  if (error == ENOENT || error == ECONNREFUSED || error == EAGAIN || error == ENOTSOCK ||
      error == ENOBUFS)
    return BRERROR_NO_CONNECTION;
  return brposix__maperrno(error);
}

brerror_t platform__listenDriveNotice(int *fd) {
  if (!fd) return BRERROR_INVALID_ARGUMENT;
  *fd = -1;
  char folder[sizeof(sockaddr_un::sun_path)];
  brerror_t rc = folderPath(folder, sizeof folder);
  if (rc < 0) return rc;
  if ((rc = platform__makeFolders(folder, 0700)) < 0) return rc;
  // Checking after creation also refuses a folder that already existed but belongs to another user
  // or is writable by others.
  if ((rc = checkFolder(folder)) < 0) return rc;
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if ((rc = platform__notifySocketPath(address.sun_path, sizeof address.sun_path)) < 0) return rc;
  int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return brposix__maperrno(errno);
  struct stat st;
  // Only a leftover socket is removed. Any other file at the path stays, and bind then fails.
  if (lstat(address.sun_path, &st) == 0 && S_ISSOCK(st.st_mode)) unlink(address.sun_path);
  if (bind(s, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
    rc = brposix__maperrno(errno);
    close(s);
    return rc;
  }
  *fd = s;
  return BRERROR_NONE;
}

brerror_t platform__receiveDriveNotice(int fd, int timeoutMs, PlatformDriveNotice *out) {
  if (fd < 0 || !out) return BRERROR_INVALID_ARGUMENT;
  // Zeroed first, so fields the datagram leaves out read as empty strings.
  memset(out, 0, sizeof *out);
  char text[PLATFORM_NOTIFY_DATAGRAM];
  ssize_t n;
  for (;;) {
    pollfd p = {fd, POLLIN, 0};
    int ready = poll(&p, 1, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return brposix__maperrno(errno);
    if (ready == 0) return BRERROR_TIMED_OUT;
    // MSG_TRUNC makes recv report the datagram's full length even when it exceeds text, so the
    // size check below can reject an oversized datagram. It is consumed either way.
    n = recv(fd, text, sizeof text, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return brposix__maperrno(errno);
    break;
  }
  if ((size_t)n > sizeof text) return BRERROR_INVALID_ARGUMENT;
  const char *p = text;
  const char *end = text + n;
  p = skipBlanks(p, end);
  if (p >= end || *p++ != '{') return BRERROR_INVALID_ARGUMENT;
  for (bool first = true;; first = false) {
    p = skipBlanks(p, end);
    // An empty object is accepted only at the first position; after a comma another key must
    // follow.
    if (p < end && *p == '}' && first) {
      p++;
      break;
    }
    char key[32];
    if (p >= end || *p++ != '"' || !(p = parseString(p, end, key, sizeof key)))
      return BRERROR_INVALID_ARGUMENT;
    p = skipBlanks(p, end);
    if (p >= end || *p++ != ':') return BRERROR_INVALID_ARGUMENT;
    p = skipBlanks(p, end);
    char *field = nullptr;
    if (strcmp(key, "object") == 0)
      field = out->object;
    else if (strcmp(key, "name") == 0)
      field = out->name;
    else if (strcmp(key, "serviceID") == 0)
      field = out->serviceID;
    else if (strcmp(key, "deviceID") == 0)
      field = out->deviceID;
    // Values of unknown keys are still parsed, into ignored, so the rest of the object stays
    // readable. A repeated key keeps its last value.
    char ignored[PLATFORM_NOTIFY_FIELD];
    if (p >= end || *p++ != '"' ||
        !(p = parseString(p, end, field ? field : ignored, PLATFORM_NOTIFY_FIELD)))
      return BRERROR_INVALID_ARGUMENT;
    p = skipBlanks(p, end);
    if (p < end && *p == ',') {
      p++;
      continue;
    }
    if (p < end && *p == '}') {
      p++;
      break;
    }
    return BRERROR_INVALID_ARGUMENT;
  }
  // Trailing non-blank bytes, or an object field other than kObject, reject the whole datagram.
  if (skipBlanks(p, end) != end || strcmp(out->object, kObject) != 0)
    return BRERROR_INVALID_ARGUMENT;
  return BRERROR_NONE;
}
