// brftw: the local folder walker of the transfer tasks, an nftw-like walk
// with pre- and post-order visits, a depth limit, link-loop detection and a
// shortcut that trusts the directory entry's type, and the stat record the
// walkers and the file-system eventer read.
//
// Reentrant: a walk keeps its state on the caller's stack (one 4,096-byte
// path buffer and one open directory per level being read) and runs its
// callbacks on the calling thread. Paths handed to a callback are valid
// only during that call.
#pragma once

#include <cstdint>

#include "base/brerror.h"

// Walk flags (and the marker of a pre-order visit in brftw_s::flags).
enum : int32_t {
  BRFTW_DEPTH = 0x8,       // post-order: a directory comes after its children
  BRFTW_PREPOST = 0x1000,  // with BRFTW_DEPTH, a pre-order visit as well
  BRFTW_LOOPS = 0x2000,    // a link to one of its own ancestors is not entered
  BRFTW_DTYPE = 0x4000,    // regular files and folders known without stat
};
constexpr int32_t BRFTW_PREORDER_VISIT = 0x1000;

// Item types handed to the callback. Named pipes, character and block
// devices are never reported.
enum : int {
  BRFTW_F = 0,    // anything stat does not show to be a directory
  BRFTW_D = 1,    // a readable directory
  BRFTW_DNR = 2,  // a directory that cannot be opened, or a link loop
  BRFTW_NS = 3,   // stat failed
};

// Callback results.
enum : int {
  BRFTW_CONTINUE = 0,
  BRFTW_STOP = 1,           // ends the walk; brftw__nftw returns it
  BRFTW_SKIP_SUBTREE = 2,   // a directory's children (and its post-order visit) are skipped
  BRFTW_SKIP_SIBLINGS = 3,  // the rest of the current directory is not read
};

// What a callback learns of its place in the walk.
struct brftw_s {
  int32_t base;   // offset of the item's name in the path
  int32_t level;  // 0 for the starting item, 1 for its children ...
  int32_t flags;  // the walk flags; BRFTW_PREORDER_VISIT only in a pre-order visit
};

// Times in milliseconds since 1970 (brftw__stat_broken: whole seconds).
struct brftw_stat_s {
  uint32_t inode;  // low 32 bits
  uint32_t mode;
  int64_t mtime;
  int64_t ctime;  // birth time; the change time where the file system keeps none
  int64_t size;
  uint32_t device;
};

constexpr int32_t BRFTW_PATH_MAX = 4096;

// `stat` is null for items reported through BRFTW_DTYPE and for BRFTW_NS.
typedef int (*brftw_f)(const char *path, const brftw_stat_s *stat, int type, brftw_s *state,
                       void *user);

// Walks `path` (made canonical with realpath when it exists). `maxLevel` -1
// is unlimited; otherwise folders at a level below it are entered and deeper
// ones are reported but not entered. Returns BRFTW_STOP when a callback
// stopped the walk, else 0.
int brftw__nftw(const char *path, brftw_f callback, int maxLevel, int flags, void *user);

// stat (following links) into `out` (may be null: only tests the path); a
// failure is the mapped errno.
brerror_t brftw__stat_fixed(const char *path, brftw_stat_s *out);
// The same, with whole seconds in the two time fields.
brerror_t brftw__stat_broken(const char *path, brftw_stat_s *out);
