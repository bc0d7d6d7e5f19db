// hbfuse_ll: the drive's FUSE operations (libfuse 3, low-level API) over the
// file-system core, and the mount sequence that serves them.
//
// Inode numbers are node ids (1 is the root); 61 and 63 are the two faked
// files that give the volume its icon, when one was configured. File handles
// are the core's open-file handles; directory handles its open-directory
// handles. Every node, open file and open directory taken from the core is
// released before an operation returns.
//
// Threads: libfuse runs the operations on several threads at once. Shared
// state here: the configuration (written once before serving), the atomic
// notification flag, and the per-listing entry history, which has its own
// mutex. Everything else lives in the core.
#pragma once

#ifndef FUSE_USE_VERSION
#define FUSE_USE_VERSION 35
#endif
#include <fuse_lowlevel.h>
#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "hbfuse/qxfsapp.h"

constexpr fuse_ino_t HBFUSE_INO_APPLEDOUBLE = 61;  // "._." in the root
constexpr fuse_ino_t HBFUSE_INO_VOLICON = 63;      // ".VolumeIcon.icns" in the root
constexpr double HBFUSE_TIMEOUT = 1.0;
constexpr size_t HBFUSE_NAME_MAX = 2048;
constexpr uint32_t HBFUSE_MAX_WRITE = 1024 * 1024;
// The largest read the kernel sends, and how far it reads ahead: 1 MiB less
// four pages, because libfuse splices a reply to the kernel only when its
// pipe (at most 1 MiB for a user) holds the reply, its header and three
// pages more.
constexpr uint32_t HBFUSE_MAX_READ = 1024 * 1024 - 4 * 4096;
constexpr int HBFUSE_WRITE_RETRIES = 5;
// The bound of every operation, unless HBFUSE__setOperationBound changes it:
// the service's designed call time-out.
constexpr int32_t HBFUSE_OP_BOUND_MS = 30000;

// The configuration (HBFUSE__configure) and the service-unavailable flag:
// set once a failure was reported, cleared by the next good read or
// listing, so that a run of failures is reported once.
extern bool g_noTrashes;
extern int32_t g_opBoundMs;
extern char *g_volicon;
extern struct stat g_voliconstat;
extern std::atomic<bool> g_needSendNotification;

// The AppleDouble companion of the root folder: Finder information with the
// custom-icon flag, an empty extended-attribute area and the empty resource
// fork.
extern const uint8_t *const g_rootXattr;
extern const uint32_t g_rootXattr_size;

// Before serving. A volume icon path that is not a regular file is ignored.
void HBFUSE__configure(const char *voliconPath, bool noTrashes);
// Before serving: every operation answers within `ms` however long the
// service takes (EIO when it did not answer, EINTR when the kernel
// interrupted the request); a negative value sets no limit.
void HBFUSE__setOperationBound(int32_t ms);

// Incoming names: composed Unicode (NFC), carriage returns spelled
// "vqz_0x0d" (the service cannot store them); at most HBFUSE_NAME_MAX - 1
// bytes. Answers `out` (terminated; `size` >= 1).
const char *HBFUSE__fixAppleName(const char *name, char *out, size_t size);
// Outgoing names: "vqz_0x0d" back to carriage returns.
const char *HBFUSE__unfixAppleName(const char *name, char *out, size_t size);

// Packs one entry in the kernel's directory-entry layout at `*cursor` (ino,
// next offset, name length, type, name, zero padding to 8 bytes) and moves
// the cursor. When it does not fit, the entry already packed last (at
// `*last`, or none when `*last` is SIZE_MAX) takes the unused space into its
// offset, and 0 is answered; else the entry's size. `*last` follows the
// packed entries.
size_t HBFUSE__direntAdd(char *buffer, size_t size, size_t *cursor, const char *name, uint64_t ino,
                         uint64_t offset, uint32_t type, size_t *last);
// The bytes an entry of `nameLength` takes.
size_t HBFUSE__direntSize(size_t nameLength);

// A node's attributes; read-only albums show owner 0, group 80 and no write
// bits.
void HBFUSE__mapOutAttributes(struct stat *st, IQXFSNode *node);
// The faked files' attributes (size: the icon's, or the AppleDouble's).
void HBFUSE__fakedAttributes(struct stat *st, fuse_ino_t ino);
// The core's open flags for open(2) flags.
uint32_t HBFUSE__openFlags(int flags);
// True when the node lies in a read-only album ("perms" begins with "0").
bool HBFUSE__isReadOnly(IQXFSNode *node);

// The operation table.
const struct fuse_lowlevel_ops *HBFUSE__operations();

// The mount option list for Linux: "volname=X" becomes "fsname=X" plus
// "subtype=kexarofs"; "local", "auto_xattr", "noapplequarantine" and
// "daemon_timeout=" are dropped; each change is logged; others pass. Answers
// the length, or BRERROR_NAME_TOO_LONG.
int HBFUSE__translateOptions(const char *options, char *out, size_t size);

// The "major:minor" of the FUSE mount at `mountpoint` (as the kernel spells
// it) in a /proc/self/mountinfo text, the last mounted one winning; false
// when there is none or `out` is too small.
bool HBFUSE__mountDevice(const char *mountinfo, const char *mountpoint, char *out, size_t size);
// Lets the kernel read ahead as much as one request carries on the mount at
// `mountpoint`, an absolute path without links (it caps FUSE read-ahead at 128 KiB otherwise, so a
// sequential read costs eight requests per MiB). Needs the right to write
// the mount's read_ahead_kb; without it nothing changes. Answers whether
// it was set.
bool HBFUSE__raiseReadahead(const char *mountpoint);

// The macOS-only operations, kept with their behaviour though Linux libfuse
// has no slot for them. Each answers 0 or an errno.
struct HBFUSEXTimes {
  struct timespec backup;
  struct timespec creation;
};
struct HBFUSESetattrX {
  uint32_t valid;  // HBFUSE_SETATTRX_* bits
  mode_t mode;
  uid_t uid;
  gid_t gid;
  int64_t size;
  struct timespec accessTime, modifiedTime, creationTime;
  uint32_t flags;
};
enum : uint32_t {
  HBFUSE_SETATTRX_MODE = 1u << 0,
  HBFUSE_SETATTRX_UID = 1u << 1,
  HBFUSE_SETATTRX_GID = 1u << 2,
  HBFUSE_SETATTRX_SIZE = 1u << 3,
  HBFUSE_SETATTRX_ACCESSTIME = 1u << 4,
  HBFUSE_SETATTRX_MODIFIEDTIME = 1u << 5,
  HBFUSE_SETATTRX_FLAGS = 1u << 6,
  HBFUSE_SETATTRX_CREATIONTIME = 0x10000000,
};
int HBFUSE__setvolname(IQXFSApp *app, const char *name);
int HBFUSE__exchange(IQXFSApp *app, uint64_t parent1, const char *name1, uint64_t parent2,
                     const char *name2, unsigned long options);
int HBFUSE__getxtimes(IQXFSApp *app, uint64_t ino, HBFUSEXTimes *out);
int HBFUSE__setattrX(IQXFSApp *app, uint64_t ino, const HBFUSESetattrX *attributes,
                     struct stat *out);

// The mount sequence of the daemon: translate the options, make the
// session with the app as user data, install the default signal handlers,
// mount, serve on several threads until unmounted or signalled, tear down.
// 0, or 1 after "Mount failed!", "Failed to create low level!", "Failed to
// set signal handlers!" or a negative loop result.
int HBFUSE__serve(IQXFSApp *app, const char *argv0, const char *mountpoint, const char *fuseopts);

// The same in a thread, for tests and embedding: start() mounts and answers
// once the volume is there; stop() unmounts (lazily) and joins. Signal
// handlers are left alone.
class HBFUSEServer {
 public:
  HBFUSEServer() = default;
  ~HBFUSEServer() { stop(); }
  HBFUSEServer(const HBFUSEServer &) = delete;
  HBFUSEServer &operator=(const HBFUSEServer &) = delete;
  brerror_t start(IQXFSApp *app, const char *mountpoint, const char *fuseopts);
  void stop();
  int loopResult() const { return loopResult_; }

 private:
  static void *run(void *self);
  struct fuse_session *session_ = nullptr;
  char *mountpoint_ = nullptr;
  pthread_t thread_{};
  bool threadStarted_ = false;
  dev_t device_ = 0;  // the mounted volume's, to end its connection
  int loopResult_ = 0;
};
