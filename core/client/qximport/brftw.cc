/*
 * Walks a folder tree depth first, with one recursion per folder. Every level shares a single Walk
 * record: each child's name is appended to its path buffer and cut off again afterwards. visit
 * uses the directory entry type or a statx call to decide whether an item is dropped, reported as
 * a file, or handed to visitDirectory. visitDirectory makes the pre-order visit, the post-order
 * visit or both, and reaches the children through readDirectory, which calls visit again. A
 * callback's STOP unwinds every level, while the SKIP results end only one folder's reading. The
 * two stat entry points share the conversion into the record.
 */
#include "qximport/brftw.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/brlog.h"

namespace {

constexpr const char *kTag = "FTW";

// Follows links (flags 0) and asks for the birth time as well as the basic fields; false on any
// failure, with errno as statx left it.
bool statx64(const char *path, struct statx *out) {
  return statx(AT_FDCWD, path, 0, STATX_BASIC_STATS | STATX_BTIME, out) == 0;
}

// Each time is seconds times unitsPerSecond plus nanoseconds divided by nsPerUnit: with 1000 and
// 1000000, 1300000123 s and 456000000 ns give 1300000123456; with 1 and 1000000000 the nanoseconds
// add 0.
void fill(const struct statx &sx, brftw_stat_s *out, int64_t unitsPerSecond, int64_t nsPerUnit) {
  const struct statx_timestamp &birth = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_ctime;
  out->inode = static_cast<uint32_t>(sx.stx_ino);
  out->mode = sx.stx_mode;
  out->mtime = sx.stx_mtime.tv_sec * unitsPerSecond + sx.stx_mtime.tv_nsec / nsPerUnit;
  out->ctime = birth.tv_sec * unitsPerSecond + birth.tv_nsec / nsPerUnit;
  out->size = static_cast<int64_t>(sx.stx_size);
  out->device = static_cast<uint32_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
}

bool isDevice(mode_t mode) { return S_ISFIFO(mode) || S_ISCHR(mode) || S_ISBLK(mode); }

// path holds the current item's full path and length its strlen; level counts folders entered
// below the start, raised by readDirectory before the children and lowered after them.
struct Walk {
  brftw_f callback;
  int maxLevel;
  int flags;
  void *user;
  char path[BRFTW_PATH_MAX];
  int32_t length;
  int32_t level;
};

int visit(Walk *w, unsigned char entryType);

// base is the offset just past the last slash, so "/r/a/x.txt" gives 5. BRFTW_PREORDER_VISIT
// shares its bit with BRFTW_PREPOST, so that bit is cleared from the walk flags and set again only
// for a pre-order visit.
int call(Walk *w, const brftw_stat_s *st, int type, bool preorder) {
  brftw_s state;
  const char *slash = strrchr(w->path, '/');
  state.base = slash ? static_cast<int32_t>(slash - w->path + 1) : 0;
  state.level = w->level;
  state.flags = (w->flags & ~BRFTW_PREORDER_VISIT) | (preorder ? BRFTW_PREORDER_VISIT : 0);
  return w->callback(w->path, st, type, &state, w->user);
}

// A link whose canonical target leads to the path itself loops.
bool isLoop(const char *path) {
  struct stat link;
  if (lstat(path, &link) != 0 || !S_ISLNK(link.st_mode)) return false;
  char target[PATH_MAX];
  if (!realpath(path, target)) return false;
  size_t length = strlen(target);
  if (length + 1 >= sizeof target) return false;
  // The trailing slash makes the target "/r/a" match "/r/a/b/up" but not a sibling such as
  // "/r/ab"; a link /r/a/b/up naming /r/a is therefore a loop.
  if (length == 0 || target[length - 1] != '/') {
    target[length++] = '/';
    target[length] = '\0';
  }
  return strncmp(path, target, length) == 0;
}

// maxLevel -1 means no limit; otherwise a folder at level L is read only while L < maxLevel, so
// with 63 the folder at level 63 is reported but its children are not.
bool mayDescend(const Walk *w) {
  if (w->maxLevel < 0 || w->level < w->maxLevel) return true;
  brlog(kTag, BRLOG_DEBUG, "%2d +++ DEPTH SPECIFIED BY NOPENFD EXCEEDED - NOT RECURSING (%s)!\n",
        w->level, w->path);
  return false;
}

// Reads the open directory at w->path; closes it. BRFTW_STOP ends the walk.
int readDirectory(Walk *w, DIR *dir) {
  // The length on entry is restored at the end, so the caller sees its own path unchanged.
  const int32_t saved = w->length;
  int result = BRFTW_CONTINUE;
  // "/" as the starting folder already ends in its separator.
  if (w->path[w->length - 1] != '/') {
    // With no room for the separator, the folder is closed and treated as empty.
    if (w->length + 1 >= static_cast<int32_t>(sizeof w->path)) {
      closedir(dir);
      return BRFTW_CONTINUE;
    }
    w->path[w->length++] = '/';
    w->path[w->length] = '\0';
  }
  w->level++;
  while (struct dirent *entry = readdir(dir)) {
    const char *name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    if (!*name) {
      brlog(kTag, BRLOG_WARNING, "%2d +++ DIR contains child with empty name: '%s'\n", w->level,
            w->path);
      continue;
    }
    size_t length = strlen(name);
    // The >= keeps one byte for the terminator copied with the name.
    if (w->length + length >= sizeof w->path) {
      brlog(kTag, BRLOG_WARNING, "%2d +++ PATH TOO LONG, SKIPPED: '%s%s'\n", w->level, w->path,
            name);
      continue;
    }
    memcpy(w->path + w->length, name, length + 1);
    const int32_t parent = w->length;
    w->length += static_cast<int32_t>(length);
    int r = visit(w, entry->d_type);
    // Cutting back after each child lets the next name be written at the same offset.
    w->length = parent;
    w->path[w->length] = '\0';
    if (r == BRFTW_STOP) {
      result = BRFTW_STOP;
      break;
    }
    // SKIP_SIBLINGS ends only this folder's loop; result stays CONTINUE for the caller.
    if (r == BRFTW_SKIP_SIBLINGS) break;
  }
  closedir(dir);
  w->level--;
  w->length = saved;
  w->path[w->length] = '\0';
  return result;
}

int visitDirectory(Walk *w, const brftw_stat_s *st) {
  if ((w->flags & BRFTW_LOOPS) && isLoop(w->path)) {
    brlog(kTag, BRLOG_WARNING, "%2d +++ LOOP FOUND AND IGNORED! '%s'\n", w->level, w->path);
    return call(w, st, BRFTW_DNR, false);
  }
  DIR *dir = opendir(w->path);
  if (!dir) return call(w, st, BRFTW_DNR, false);
  // Pre-order walk: the folder's own answer is returned after its children, so SKIP_SIBLINGS given
  // for the folder also cuts its parent's reading.
  if (!(w->flags & BRFTW_DEPTH)) {
    int r = call(w, st, BRFTW_D, false);
    if (r == BRFTW_STOP || r == BRFTW_SKIP_SUBTREE || !mayDescend(w)) {
      closedir(dir);
      // SKIP_SUBTREE is used up here so it does not cut the parent's reading.
      return r == BRFTW_SKIP_SUBTREE ? BRFTW_CONTINUE : r;
    }
    int below = readDirectory(w, dir);
    return below == BRFTW_STOP ? BRFTW_STOP : r;
  }
  // Post-order walk; with PREPOST a marked pre-order visit comes first, and skipping there drops
  // the post-order visit too.
  if (w->flags & BRFTW_PREPOST) {
    int r = call(w, st, BRFTW_D, true);
    if (r == BRFTW_STOP || r == BRFTW_SKIP_SUBTREE) {
      closedir(dir);
      return r == BRFTW_SKIP_SUBTREE ? BRFTW_CONTINUE : r;
    }
  }
  if (mayDescend(w)) {
    if (readDirectory(w, dir) == BRFTW_STOP) return BRFTW_STOP;
  } else {
    closedir(dir);
  }
  // The children may have changed the folder; it is reported as it is now.
  struct statx sx;
  // A folder that vanished meanwhile gets no post-order visit.
  if (!statx64(w->path, &sx)) return BRFTW_CONTINUE;
  brftw_stat_s now;
  fill(sx, &now, 1000, 1000000);
  // A folder replaced by something else meanwhile is reported as BRFTW_F.
  return call(w, &now, S_ISDIR(sx.stx_mode) ? BRFTW_D : BRFTW_F, false);
}

// The starting item arrives as DT_UNKNOWN and is always stat'ed. With BRFTW_DTYPE, regular files
// and folders come without a stat record. Links and unknown types go to statx, which follows
// links, so a link to a folder is walked as that folder.
int visit(Walk *w, unsigned char entryType) {
  if (entryType == DT_FIFO || entryType == DT_CHR || entryType == DT_BLK) return BRFTW_CONTINUE;
  if ((w->flags & BRFTW_DTYPE) && entryType == DT_REG) return call(w, nullptr, BRFTW_F, false);
  if ((w->flags & BRFTW_DTYPE) && entryType == DT_DIR) return visitDirectory(w, nullptr);
  struct statx sx;
  if (!statx64(w->path, &sx)) return call(w, nullptr, BRFTW_NS, false);
  if (isDevice(sx.stx_mode)) return BRFTW_CONTINUE;
  brftw_stat_s st;
  fill(sx, &st, 1000, 1000000);
  if (S_ISDIR(sx.stx_mode)) return visitDirectory(w, &st);
  return call(w, &st, BRFTW_F, false);
}

// A null path answers the mapped EINVAL; a null out only tests that the path can be stat'ed.
brerror_t statWith(const char *path, brftw_stat_s *out, int64_t unitsPerSecond, int64_t nsPerUnit) {
  struct statx sx;
  if (!path || !statx64(path, &sx)) return brposix__maperrno(path ? errno : EINVAL);
  if (out) fill(sx, out, unitsPerSecond, nsPerUnit);
  return BRERROR_NONE;
}

}  // namespace

int brftw__nftw(const char *path, brftw_f callback, int maxLevel, int flags, void *user) {
  BRASSERT(path && callback);
  Walk w;
  w.callback = callback;
  w.maxLevel = maxLevel;
  w.flags = flags;
  w.user = user;
  w.level = 0;
  // A path realpath cannot resolve is walked as given, cut to fit the buffer.
  if (!realpath(path, w.path)) {
    strncpy(w.path, path, sizeof w.path - 1);
    w.path[sizeof w.path - 1] = '\0';
  }
  w.length = static_cast<int32_t>(strlen(w.path));
  int r = visit(&w, DT_UNKNOWN);
  // SKIP results from the starting item come back as CONTINUE.
  return r == BRFTW_STOP ? BRFTW_STOP : BRFTW_CONTINUE;
}

brerror_t brftw__stat_fixed(const char *path, brftw_stat_s *out) {
  return statWith(path, out, 1000, 1000000);
}

brerror_t brftw__stat_broken(const char *path, brftw_stat_s *out) {
  // Whole seconds: nanoseconds divided by 1000000000 always add 0.
  return statWith(path, out, 1, 1000000000);
}
