/*
 * Finds the application bundle folder and files inside it. platform__getBundleFolder takes
 * JADEWELL_BUNDLE when it is set and non-empty, otherwise it derives "<program
 * folder>/../share/jadewell" from /proc/self/exe. Either candidate must be an existing folder.
 * platform__getBundleResource builds on it, joining the subdirectory and name and checking that
 * the file exists.
 */
#include "base/platform_bundle.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/brlog.h"

namespace {

bool isFolder(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// snprintf returns the full length, so with size 4 and "/tmp" it returns 4, which is not below 4:
// no room for the terminator.
brerror_t put(char *buffer, size_t size, const char *text) {
  int n = snprintf(buffer, size, "%s", text);
  if (n < 0) return BRERROR_UNSPECIFIED;
  return static_cast<size_t>(n) < size ? BRERROR_NONE : BRERROR_NAME_TOO_LONG;
}

}  // namespace

brerror_t platform__getBundleFolder(char *buffer, size_t size) {
  BRASSERT(buffer != nullptr);
  const char *named = getenv("JADEWELL_BUNDLE");
  // A variable that is set but names no folder fails here rather than falling back to the
  // program's location.
  if (named && named[0]) return isFolder(named) ? put(buffer, size, named) : BRERROR_NO_ENTRY;
  char program[PATH_MAX];
  // One byte is kept back because readlink never terminates its result.
  ssize_t n = readlink("/proc/self/exe", program, sizeof program - 1);
  if (n <= 0) return BRERROR_NO_ENTRY;
  program[n] = '\0';
  char *slash = strrchr(program, '/');
  if (!slash) return BRERROR_NO_ENTRY;
  *slash = '\0';
  char bundle[PATH_MAX];
  if (snprintf(bundle, sizeof bundle, "%s/../share/jadewell", program) >=
      static_cast<int>(sizeof bundle)) {
    return BRERROR_NO_ENTRY;
  }
  return isFolder(bundle) ? put(buffer, size, bundle) : BRERROR_NO_ENTRY;
}

brerror_t platform__getBundleResource(const char *subdirectory, const char *name, char *buffer,
                                      size_t size) {
  BRASSERT(subdirectory != nullptr && name != nullptr && buffer != nullptr);
  char bundle[PATH_MAX];
  brerror_t rc = platform__getBundleFolder(bundle, sizeof bundle);
  if (rc != BRERROR_NONE) return rc;
  int n = snprintf(buffer, size, "%s/%s/%s", bundle, subdirectory, name);
  if (n < 0) return BRERROR_UNSPECIFIED;
  if (static_cast<size_t>(n) >= size) return BRERROR_NAME_TOO_LONG;
  return access(buffer, F_OK) == 0 ? BRERROR_NONE : BRERROR_NO_ENTRY;
}
