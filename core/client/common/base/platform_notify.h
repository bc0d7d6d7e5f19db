// platform_notify: the drive daemon's "error during drive update" notice to
// the desktop application, as one JSON datagram on a Unix datagram socket
// that the application binds:
//   $XDG_RUNTIME_DIR/kexaro/com.zv.print.error-during-drive-update
//   (without a runtime folder: /tmp/kexaro-<uid>/...)
// The sender never blocks and never waits for a listener: with nobody bound
// the notice is dropped. The folder must belong to the user and be closed
// to others, so that nobody else can listen in or plant a socket.
// All functions are thread-safe (no shared state).
#pragma once

#include <cstddef>

#include "base/brerror.h"

constexpr const char *PLATFORM_NOTIFY_DRIVE_UPDATE = "com.zv.print.error-during-drive-update";
constexpr size_t PLATFORM_NOTIFY_FIELD = 256;
constexpr size_t PLATFORM_NOTIFY_DATAGRAM = 4096;

struct PlatformDriveNotice {
  char object[PLATFORM_NOTIFY_FIELD];
  char name[PLATFORM_NOTIFY_FIELD];
  char serviceID[PLATFORM_NOTIFY_FIELD];
  char deviceID[PLATFORM_NOTIFY_FIELD];
};

// The socket's path; BRERROR_NAME_TOO_LONG when it would not fit a socket
// address or `size`.
brerror_t platform__notifySocketPath(char *buffer, size_t size);

// The datagram text for the three values (JSON-escaped), terminated in
// `buffer`; answers its length, or BRERROR_NAME_TOO_LONG.
int platform__formatDriveNotice(char *buffer, size_t size, const char *name, const char *serviceID,
                                const char *deviceID);

// Sends the notice. BRERROR_NONE when it was sent; BRERROR_NO_CONNECTION when
// nobody listens (or the listener's queue is full): the notice is dropped.
brerror_t platform__sendDriveNotice(const char *name, const char *serviceID, const char *deviceID);

// Binds the listening socket (making the folder, mode 0700; a stale socket
// is replaced) and answers its descriptor (close-on-exec, non-blocking)
// through `*fd`.
brerror_t platform__listenDriveNotice(int *fd);

// Waits up to `timeoutMs` (-1: for ever) for one notice on `fd` and parses
// it. BRERROR_TIMED_OUT without one; BRERROR_INVALID_ARGUMENT for a datagram
// that is not a notice object (it is consumed).
brerror_t platform__receiveDriveNotice(int fd, int timeoutMs, PlatformDriveNotice *out);
