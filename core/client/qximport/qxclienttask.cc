/*
 * Implements the import and export task model read by RPC clients: a progress record, a source
 * reference listing the URIs to import, an error record and the task itself, plus enumeration
 * texts, random ids, a stored timestamp and a drive-path check. A task holds counted references to
 * its source reference, destination URI and progress object, and it drops them on destruction;
 * getters hand out new references, or snapshots taken under each object's mutex. Task state
 * changes by atomic compare-and-swap, so canceling can run while the queue thread moves the state.
 * Each serializable class exposes a null-terminated field table whose positions are the indexes
 * its getRPCFieldText and getRPCFieldObject switch on, and checkField rejects bad indexes and
 * wrong value kinds first.
 */
#include "qximport/qxclienttask.h"

#include <openssl/rand.h>
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <string>

#include "base/brcrypto.h"
#include "base/brlog.h"
#include "base/brstring.h"
#include "data/hbproperties_macos.h"

namespace {

constexpr const char *kTag = "TASKQ";
constexpr const char *kMountInfo = "/proc/self/mountinfo";
constexpr const char *kVolumes = "/Volumes/";
// A mount table longer than this is not a real one.
constexpr size_t kMountInfoMax = 16 << 20;

// Held only while reading or replacing g_mountInfoPath, never during the file read itself.
std::mutex g_mountInfoLock;
std::string g_mountInfoPath = kMountInfo;  // guarded by g_mountInfoLock

// out needs room for QXCLIENTTASK_ID_MAX + 1 bytes. It is emptied first, so a null id leaves an
// empty id.
void copyID(char *out, const char *id) {
  out[0] = '\0';
  if (id) brstrcatn(out, id, QXCLIENTTASK_ID_MAX + 1);
}

// Returns a new heap string holding one reference. It returns null for null input, for a failed
// allocation, or when the copy inside did not take; callers tell the last two apart from null
// input by checking their argument.
IHBStr *newText(const char *text) {
  if (!text) return nullptr;
  auto *str = new (std::nothrow) HBStrHeap(text);
  if (str && !str->getString()) {
    str->dnref();
    return nullptr;
  }
  return str;
}

// Adds one reference and returns the same pointer, so it can be used inline wherever a stored or
// returned pointer must carry its own reference. Null passes through.
template <typename T>
T *counted(T *object) {
  if (object) object->upref();
  return object;
}

// The text form of a URI, or "" when it has none.
std::string uriText(IHBURI *uri) {
  if (!uri) return "";
  HBRef<IHBStr> text(uri->toString());
  return text && text->getString() ? text->getString() : "";
}

// A snapshot of a list of objects as an owning iterator.
brerror_t snapshot(brlist_t *list, hbtype_t elementType, const char *name, IHBIter **out) {
  // Callers hold the lock that guards list while the iterator copies it, so later appends to or
  // pops from the list do not reach the iterator.
  auto *iter = new (std::nothrow) HBListIterator(list, elementType, HBLISTITER_COPY_LIST, name);
  if (!iter) return BRERROR_NO_MEMORY;
  *out = iter;
  return BRERROR_NONE;
}

// Drops one reference for every element and leaves the list empty.
void releaseAll(brlist_t *list) {
  while (void *value = brlist__pop(list)) static_cast<IHBObj *>(value)->dnref();
}

// A list of the text forms of `uris` (element type string, named `name`).
brerror_t uriTexts(brlist_t *uris, const char *name, void **out) {
  brlist_t *texts = nullptr;
  if (brlist__new(&texts) < 0) return BRERROR_NO_MEMORY;
  // The iterator owns the list and frees its texts from here on.
  HBRef<HBListIterator> iter(new (std::nothrow) HBListIterator(
      texts, HBTYPE_STRING, HBLISTITER_OWNS_LIST | HBLISTITER_FREE_PLAIN, name));
  // If the iterator cannot be made, the list is still this function's to free.
  if (!iter) {
    brlist__destroy(texts);
    return BRERROR_NO_MEMORY;
  }
  for (brlist__node_t *node = uris->first; node; node = node->next) {
    char *text = strdup(uriText(static_cast<IHBURI *>(node->value)).c_str());
    // On a failed copy or append, returning drops iter, which frees the list and the texts already
    // in it.
    if (!text || brlist__append(texts, text) < 0) {
      free(text);
      return BRERROR_NO_MEMORY;
    }
  }
  // The iterator was built over the list while it was empty, so it is reset once the texts are in.
  iter->reset();
  *out = static_cast<IHBIter *>(iter.release());
  return BRERROR_NONE;
}

// The mount point holding `path` in a mountinfo text: the longest listed
// mount point that is `path` or one of its ancestors.
std::string mountPointOf(const std::string &table, const std::string &path) {
  // For example, take path "/mnt/data/x" with mount points "/", "/mnt/dat" and "/mnt/data".
  // "/mnt/dat" is skipped because the next path byte is not '/', and "/mnt/data" wins over "/" by
  // length.
  std::string best;
  size_t at = 0;
  while (at < table.size()) {
    size_t end = table.find('\n', at);
    if (end == std::string::npos) end = table.size();
    // Fields: id, parent id, major:minor, root, mount point, ...
    size_t field = at;
    // Skips four blanks to reach the fifth field. A line with fewer fields leaves field at npos or
    // past end, and the line is ignored.
    for (int i = 0; i < 4 && field < end; i++) {
      field = table.find(' ', field);
      if (field == std::string::npos || field >= end) break;
      field++;
    }
    size_t stop = table.find(' ', field);
    if (field < end && stop != std::string::npos && stop <= end) {
      std::string point;
      // Blanks and backslashes in mount points are written as octal escapes.
      for (size_t i = field; i < stop; i++) {
        // An escape is taken only when three bytes follow inside the field and all three parse as
        // octal, so "\040" becomes a blank. Otherwise the backslash is kept as a plain byte.
        if (table[i] == '\\' && i + 4 <= stop) {
          const char digits[4] = {table[i + 1], table[i + 2], table[i + 3], 0};
          char *rest = nullptr;
          long value = strtol(digits, &rest, 8);
          if (rest == digits + 3) {
            point += static_cast<char>(value);
            i += 3;
            continue;
          }
        }
        point += table[i];
      }
      // "/" holds every path. Any other mount point must equal path, or be followed in path by
      // '/'.
      bool inside = point == "/" || path == point ||
                    (path.size() > point.size() && path.compare(0, point.size(), point) == 0 &&
                     path[point.size()] == '/');
      if (inside && point.size() > best.size()) best = point;
    }
    // On a last line without a newline, end + 1 passes the table's size and ends the loop.
    at = end + 1;
  }
  return best;
}

// True when the marker file exists directly in root. A missing trailing slash is added, so
// "/Volumes/Disk" and "/Volumes/Disk/" check the same file.
bool markerIn(const std::string &root) {
  std::string marker = root;
  if (marker.empty() || marker.back() != '/') marker += '/';
  marker += QXCLIENTTASK_DRIVE_MARKER;
  struct stat st;
  return stat(marker.c_str(), &st) == 0;
}

// Returns the property store of the timestamp domain with a new reference, or null when it cannot
// be opened.
HBProperties *timestampStore() {
  HBProperties *store = nullptr;
  if (HBPropertiesMacOS__new(&store, QXCLIENTTASK_TIMESTAMP_DOMAIN, nullptr) < 0) return nullptr;
  return store;
}

}  // namespace

// --- enumeration texts, ids, timestamp, drive paths

const char *qxclienttask__typeText(int32_t type) {
  // Each of these text helpers maps a value outside its enumeration to "unknown".
  switch (type) {
    case QXCLIENTTASK_TYPE_IMPORT: return "import";
    case QXCLIENTTASK_TYPE_EXPORT: return "export";
    case QXCLIENTTASK_TYPE_AUTOIMPORT: return "autoimport";
    default: return "unknown";
  }
}

const char *qxclienttask__stateText(int32_t state) {
  switch (state) {
    case QXCLIENTTASK_STATE_PENDING: return "pending";
    case QXCLIENTTASK_STATE_PREPARING: return "preparing";
    case QXCLIENTTASK_STATE_RUNNING: return "running";
    case QXCLIENTTASK_STATE_CANCELING: return "canceling";
    case QXCLIENTTASK_STATE_CANCELED: return "canceled";
    case QXCLIENTTASK_STATE_FINISHED: return "finished";
    default: return "unknown";
  }
}

const char *qxclienttask__classText(int32_t cls) {
  switch (cls) {
    case QXCLIENTTASK_CLASS_USER: return "user";
    case QXCLIENTTASK_CLASS_MUSIC: return "music";
    case QXCLIENTTASK_CLASS_PHOTO: return "photo";
    case QXCLIENTTASK_CLASS_MOVIE: return "movie";
    default: return "unknown";
  }
}

const char *qxclienttask__progressStateText(int32_t state) {
  switch (state) {
    case QXCLIENTTASK_PROGRESS_PARSING: return "parsing";
    case QXCLIENTTASK_PROGRESS_SENDING_ORIGINAL: return "sending_original";
    case QXCLIENTTASK_PROGRESS_TRANSCODING: return "transcoding";
    case QXCLIENTTASK_PROGRESS_SENDING_TRANSCODE: return "sending_transcode";
    default: return "unknown";
  }
}

// Service error codes are positive, so they are negated to compare with the negative brerror_t.
// Each listed error maps to one bit, and anything unlisted maps to QXCLIENTTASK_ERROR_OTHER.
uint32_t qxclienttask__errorMaskFor(brerror_t error) {
  switch (error) {
    case BRERROR_NO_SPACE: return QXCLIENTTASK_ERROR_NO_SPACE;
    case BRERROR_NO_CONNECTION: return QXCLIENTTASK_ERROR_NO_CONNECTION;
    case -HBERRCODE_NO_SUCH_SERVICE: return QXCLIENTTASK_ERROR_NO_SERVICE;
    case -HBERRCODE_NOT_AUTHORIZED: return QXCLIENTTASK_ERROR_NOT_AUTHORIZED;
    case BRERROR_NO_SUCH_FILE: return QXCLIENTTASK_ERROR_SOURCE;
    default: return QXCLIENTTASK_ERROR_OTHER;
  }
}

brerror_t qxclienttask__newID(char *out, int32_t size) {
  bruuid_t uuid;
  // Ids name tasks and sources in stored documents: they must not repeat
  // across runs or users, so no seeded generator.
  if (RAND_bytes(uuid, sizeof uuid) != 1) {
    __brlog(kTag, BRLOG_ERROR, "No random bytes for a new id\n");
    return BRERROR_UNSPECIFIED;
  }
  // A buffer too small for the compact text makes bruuid_to_string fail, and its negative error is
  // passed back to the caller.
  int n = bruuid_to_string(uuid, out, static_cast<size_t>(size), BRUUID_COMPACT);
  return n < 0 ? n : BRERROR_NONE;
}

int64_t qxclienttask__getTimestamp() {
  HBRef<HBProperties> store(timestampStore());
  char text[32];
  // Gives -1 when the store cannot be opened or the key is missing or empty. Base 0 also accepts a
  // stored text with a hex or octal prefix.
  if (!store || store->getProperty(QXCLIENTTASK_TIMESTAMP_KEY, text, sizeof text) <= 0) return -1;
  return brstrtoll(text, nullptr, 0);
}

brerror_t qxclienttask__setTimestamp(int64_t ms) {
  HBRef<HBProperties> store(timestampStore());
  if (!store) return BRERROR_NO_MEMORY;
  char text[32];
  // Stored as decimal text, which qxclienttask__getTimestamp reads back with brstrtoll.
  snprintf(text, sizeof text, "%lld", static_cast<long long>(ms));
  return store->putProperty(QXCLIENTTASK_TIMESTAMP_KEY, text);
}

void qxclienttask__setMountInfoPath(const char *path) {
  std::lock_guard<std::mutex> guard(g_mountInfoLock);
  // A null path restores the default mount table.
  g_mountInfoPath = path ? path : kMountInfo;
}

bool qxclienttask__isDrivePath(const char *given) {
  if (!given || !*given) return false;
  char real[PATH_MAX];
  // Symbolic links are resolved first, so a link into a drive is judged by its target. If
  // resolution fails, the given text is used unchanged.
  std::string path = realpath(given, real) ? real : given;
  if (path.compare(0, strlen(kVolumes), kVolumes) == 0) {
    // For example, "/Volumes/Disk/a/b" checks "/Volumes/Disk/" for the marker, while
    // "/Volumes/Disk" has no later slash and checks itself.
    size_t slash = path.find('/', strlen(kVolumes));
    if (markerIn(slash == std::string::npos ? path : path.substr(0, slash + 1))) return true;
  }
  std::string source;
  {
    std::lock_guard<std::mutex> guard(g_mountInfoLock);
    source = g_mountInfoPath;
  }
  std::ifstream in(source, std::ios::binary);
  std::string table;
  char chunk[4096];
  // Reads 4096-byte chunks until end of file or until the table reaches kMountInfoMax, so the
  // table can exceed that limit by less than one chunk. A missing file leaves it empty.
  while (in && table.size() < kMountInfoMax) {
    in.read(chunk, sizeof chunk);
    table.append(chunk, static_cast<size_t>(in.gcount()));
  }
  // An empty or unreadable table gives an empty mount point, and so false.
  std::string point = mountPointOf(table, path);
  return !point.empty() && markerIn(point);
}

// --- progress

QXClientTaskProgress::QXClientTaskProgress() { brmutex__new_named(&lock_, BRMUTEX_HERE); }

QXClientTaskProgress::~QXClientTaskProgress() {
  if (source_) source_->dnref();
  if (destination_) destination_->dnref();
  brmutex__destroy(lock_);
}

// Each getter returns a new reference that the caller must drop, or null when the URI is unset.
IHBURI *QXClientTaskProgress::getSource() {
  BRMutexLock guard(lock_);
  return counted(source_);
}

IHBURI *QXClientTaskProgress::getDestination() {
  BRMutexLock guard(lock_);
  return counted(destination_);
}

int64_t QXClientTaskProgress::getTimestamp() { return qxclienttask__getTimestamp(); }

// The new URI gains its reference before the swap, so setting the same URI again cannot drop it to
// zero. The old one is released after the lock is let go, so its destructor never runs under the
// lock. Changing the source restarts progress at 0.
void QXClientTaskProgress::setSource(IHBURI *uri) {
  counted(uri);
  IHBURI *old;
  {
    BRMutexLock guard(lock_);
    old = source_;
    source_ = uri;
  }
  progress_.store(0);
  if (old) old->dnref();
}

void QXClientTaskProgress::setDestination(IHBURI *uri) {
  counted(uri);
  IHBURI *old;
  {
    BRMutexLock guard(lock_);
    old = destination_;
    destination_ = uri;
  }
  progress_.store(0);
  if (old) old->dnref();
}

// The value is kept in the object and also written to the shared store, whose result is returned.
brerror_t QXClientTaskProgress::setTimestamp(int64_t ms) {
  timestamp_.store(ms);
  return qxclienttask__setTimestamp(ms);
}

// Source and destination are copied together under the lock. State, progress and overall are each
// loaded on their own, so they may come from different moments. The copy starts with the single
// reference given to the caller.
QXClientTaskProgress *QXClientTaskProgress::cloneSnapshot() {
  auto *copy = new (std::nothrow) QXClientTaskProgress();
  if (!copy) return nullptr;
  {
    BRMutexLock guard(lock_);
    copy->source_ = counted(source_);
    copy->destination_ = counted(destination_);
  }
  copy->state_.store(state_.load());
  copy->progress_.store(progress_.load());
  copy->overall_.store(overall_.load());
  return copy;
}

// --- reference

QXClientTaskReference::QXClientTaskReference(const char *id, IHBStr *cls, IHBStr *name, int persist)
    : class_(counted(cls)), name_(counted(name)), persist_(persist) {
  // id is copied, so the caller's buffer may be temporary, as the fresh id in
  // QXClientTaskReference__new is.
  copyID(id_, id);
  brmutex__new_named(&lock_, BRMUTEX_HERE);
  brlist__init(&uris_, nullptr);
}

QXClientTaskReference::~QXClientTaskReference() {
  releaseAll(&uris_);
  if (class_) class_->dnref();
  if (name_) name_->dnref();
  brmutex__destroy(lock_);
}

// class_ and name_ are set only in the constructor, so these getters read them without the lock.
IHBStr *QXClientTaskReference::getReferenceClass() { return counted(class_); }
IHBStr *QXClientTaskReference::getReferenceName() { return counted(name_); }

int32_t QXClientTaskReference::getReferenceQuantity() {
  BRMutexLock guard(lock_);
  return static_cast<int32_t>(uris_.count);
}

// Returns a URI only when the list holds exactly one; zero or several give null.
IHBURI *QXClientTaskReference::getReferenceURI() {
  BRMutexLock guard(lock_);
  if (uris_.count != 1) return nullptr;
  return counted(static_cast<IHBURI *>(uris_.first->value));
}

brerror_t QXClientTaskReference::iterateReferenceURIs(IHBIter **out) {
  BRMutexLock guard(lock_);
  return snapshot(&uris_, HBTYPE_IID_IHBURI, nullptr, out);
}

brerror_t QXClientTaskReference::appendURI(IHBURI *uri) {
  if (!uri) return BRERROR_INVALID_ARGUMENT;
  void *ifc = nullptr;
  // Only URIs that answer the URL interface have a local path to check, and other URIs are
  // appended unchecked. The check reads the file system, so it runs before the lock is taken.
  if (uri->getifc(HBTYPE_IID_IHBURL, &ifc) == BRERROR_NONE) {
    HBRef<IHBURL> url(static_cast<IHBURL *>(ifc));
    // A drive's files are already in the cloud: importing them again from
    // the mount would copy the service into itself.
    if (qxclienttask__isDrivePath(url->getPath())) {
      __brlog(kTag, BRLOG_WARNING, "Not allowing autoimporting Kexaro Drive path\n");
      return BRERROR_INVALID_ARGUMENT;
    }
  }
  BRMutexLock guard(lock_);
  // The reference is added only after a successful append, so a failed append leaves the caller's
  // count unchanged.
  brerror_t rc = brlist__append(&uris_, uri);
  if (rc == BRERROR_NONE) uri->upref();
  return rc;
}

namespace {

// The position of each entry in a table is the index the matching switch uses, and a null name
// ends the table.
const HBRPCSerializableField_s kReferenceFields[] = {
    {"sourceid", HBTYPE_STRING},
    {"sourceclass", HBTYPE_STRING},
    {"name", HBTYPE_STRING},
    {"uris", HBTYPE_IID_IHBITER},
    {nullptr, 0},
};

const HBRPCSerializableField_s kErrorFields[] = {
    {"uri", HBTYPE_STRING},
    {"errormask", HBTYPE_STRING},
    {nullptr, 0},
};

const HBRPCSerializableField_s kTaskFields[] = {
    {"taskid", HBTYPE_STRING},
    {"finished", HBTYPE_STRING},
    {"running", HBTYPE_STRING},
    {"cancelled", HBTYPE_STRING},
    {"totfiles", HBTYPE_STRING},
    {"currfileidx", HBTYPE_STRING},
    {"currentfile", HBTYPE_STRING},
    {"errors", HBTYPE_STRING},
    {"errormask", HBTYPE_STRING},
    {"skipped", HBTYPE_STRING},
    {"sourceid", HBTYPE_STRING},
    {"type", HBTYPE_STRING},
    {"state", HBTYPE_STRING},
    {"taskclass", HBTYPE_STRING},
    {"flags", HBTYPE_STRING},
    {"currentfileprogress", HBTYPE_STRING},
    {"progressstate", HBTYPE_STRING},
    {"srcuris", HBTYPE_IID_IHBITER},
    {"desturi", HBTYPE_STRING},
    {"timestamp", HBTYPE_STRING},
    {nullptr, 0},
};

// The checks every field read shares: the index in the table and the kind
// of value asked for.
brerror_t checkField(const HBRPCSerializableField_s *table, int index, bool wantText) {
  // The table is counted on every call. An index past the end gives BRERROR_NO_ENTRY. Asking for
  // text from an object field, or for an object from a text field, gives BRERROR_INVALID_ARGUMENT;
  // for example, reading index 3 of kReferenceFields as text fails that way.
  int count = 0;
  while (table[count].name) count++;
  if (index < 0 || index >= count) return BRERROR_NO_ENTRY;
  if (hbtype__isPlain(table[index].type) != wantText) return BRERROR_INVALID_ARGUMENT;
  return BRERROR_NONE;
}

const char *textOf(IHBStr *str) { return str ? str->getString() : nullptr; }

}  // namespace

const HBRPCSerializableField_s *QXClientTaskReference::getRPCFieldTable() {
  return kReferenceFields;
}

brerror_t QXClientTaskReference::getRPCFieldText(int index, char *buffer, int32_t size) {
  brerror_t rc = checkField(kReferenceFields, index, true);
  if (rc < 0) return rc;
  switch (index) {
    case 0: return HBRPCSerialize__stringHelper(buffer, size, id_);
    case 1:
      // An absent class or name gives BRERROR_NO_ENTRY rather than an empty text. The default
      // branch is reached only for index 2.
      if (!class_) return BRERROR_NO_ENTRY;
      return HBRPCSerialize__stringHelper(buffer, size, textOf(class_));
    default:
      if (!name_) return BRERROR_NO_ENTRY;
      return HBRPCSerialize__stringHelper(buffer, size, textOf(name_));
  }
}

brerror_t QXClientTaskReference::getRPCFieldObject(int index, hbtype_t iid, void **out) {
  brerror_t rc = checkField(kReferenceFields, index, false);
  if (rc < 0) return rc;
  void *list = nullptr;
  {
    BRMutexLock guard(lock_);
    // The texts are built under the lock so the list cannot change while it is walked;
    // serialization runs after the lock is released.
    rc = uriTexts(&uris_, "uris", &list);
  }
  if (rc < 0) return rc;
  HBRef<IHBIter> held(static_cast<IHBIter *>(list));
  // held keeps the iterator alive through serialization, then drops the one reference that
  // uriTexts gave.
  return HBRPCSerialize__objectHelper(held.get(), iid, out);
}

brerror_t QXClientTaskReference__new(IQXClientTaskReferenceMutable **out, const char *id,
                                     const char *cls, const char *name, int persist) {
  // The texts are made before the id, so a failed allocation draws no random bytes. A null cls or
  // name stays absent and is not a failure.
  HBRef<IHBStr> clsText(newText(cls));
  HBRef<IHBStr> nameText(newText(name));
  if ((cls && !clsText) || (name && !nameText)) return BRERROR_NO_MEMORY;
  char fresh[QXCLIENTTASK_ID_MAX + 1];
  if (!id) {
    brerror_t rc = qxclienttask__newID(fresh, sizeof fresh);
    if (rc < 0) return rc;
    id = fresh;
  }
  // The constructor takes its own references to the texts, and the local HBRefs drop theirs on
  // return.
  auto *ref = new (std::nothrow) QXClientTaskReference(id, clsText.get(), nameText.get(), persist);
  if (!ref) return BRERROR_NO_MEMORY;
  *out = ref;
  return BRERROR_NONE;
}

// --- error record

QXClientTaskError::QXClientTaskError(IHBURI *uri, uint32_t mask)
    : uri_(counted(uri)), mask_(mask) {}

QXClientTaskError::~QXClientTaskError() {
  if (uri_) uri_->dnref();
}

IHBURI *QXClientTaskError::getErrorURI() { return counted(uri_); }

const HBRPCSerializableField_s *QXClientTaskError::getRPCFieldTable() { return kErrorFields; }

brerror_t QXClientTaskError::getRPCFieldText(int index, char *buffer, int32_t size) {
  brerror_t rc = checkField(kErrorFields, index, true);
  if (rc < 0) return rc;
  // A null URI serializes as "". Field 1 is the mask written as an int.
  if (index == 0) return HBRPCSerialize__stringHelper(buffer, size, uriText(uri_).c_str());
  return HBRPCSerialize__intHelper(buffer, size, static_cast<int32_t>(mask_));
}

// Neither field is an object, so every call fails: BRERROR_INVALID_ARGUMENT for indexes 0 and 1,
// and BRERROR_NO_ENTRY beyond them.
brerror_t QXClientTaskError::getRPCFieldObject(int index, hbtype_t, void **) {
  brerror_t rc = checkField(kErrorFields, index, false);
  return rc < 0 ? rc : BRERROR_NO_ENTRY;
}

// --- task

QXClientTask::QXClientTask(const char *id, QXClientTaskType_e type, QXClientTaskClass_e cls,
                           uint32_t flags, IQXClientTaskReference *source, IHBURI *destination)
    : type_(type),
      class_(cls),
      flags_(flags),
      source_(counted(source)),
      destination_(counted(destination)),
      progress_(new (std::nothrow) QXClientTaskProgress()) {
  // When no id is given and none can be drawn, id stays null and the task's id is empty.
  char fresh[QXCLIENTTASK_ID_MAX + 1] = "";
  if (!id && qxclienttask__newID(fresh, sizeof fresh) == BRERROR_NONE) id = fresh;
  copyID(id_, id);
  brmutex__new_named(&lock_, BRMUTEX_HERE);
  brlist__init(&errors_, nullptr);
  // An "errorlimit" value in the shared properties replaces errorLimit_'s initial value when
  // present; otherwise that value stays.
  HBProperties *store = nullptr;
  if (HBProperties__getInstance(&store) == BRERROR_NONE) {
    int32_t limit;
    if (store->getPropertyInt("errorlimit", &limit) == BRERROR_NONE) errorLimit_ = limit;
    store->dnref();
  }
}

QXClientTask::~QXClientTask() {
  releaseAll(&errors_);
  if (source_) source_->dnref();
  if (destination_) destination_->dnref();
  if (progress_) progress_->dnref();
  brmutex__destroy(lock_);
}

brerror_t QXClientTask::iterateTaskErrors(IHBIter **out) {
  BRMutexLock guard(lock_);
  return snapshot(&errors_, HBTYPE_IID_IHBOBJ, "errors", out);
}

brerror_t QXClientTask::getTaskSource(IQXClientTaskReference **out) {
  BRMutexLock guard(lock_);
  if (!source_) return BRERROR_NO_ENTRY;
  if (out) *out = counted(source_);
  return BRERROR_NONE;
}

brerror_t QXClientTask::getTaskDestination(IHBURI **out) {
  BRMutexLock guard(lock_);
  if (!destination_) return BRERROR_NO_ENTRY;
  if (out) *out = counted(destination_);
  return BRERROR_NONE;
}

brerror_t QXClientTask::getTaskCurrentProgress(IQXClientTaskProgress **out) {
  BRMutexLock guard(lock_);
  // progress_ is null only when its allocation in the constructor failed.
  if (!progress_) return BRERROR_NO_ENTRY;
  // A clone is handed out, so the caller reads a stable copy while the task keeps updating the
  // original. With a null out, the call only reports whether progress exists.
  QXClientTaskProgress *copy = progress_->cloneSnapshot();
  if (!copy) return BRERROR_NO_MEMORY;
  if (out) {
    *out = copy;
  } else {
    copy->dnref();
  }
  return BRERROR_NONE;
}

brerror_t QXClientTask::setTaskPaused(int paused) {
  // A nonzero pause cancels the task, and resuming is not offered.
  return paused ? cancelTask() : BRERROR_UNSUPPORTED;
}

brerror_t QXClientTask::setTaskDestination(IHBURI *dest) {
  if (!BRVERIFY_AS(dest, __FILE__, "dest!=((brptrint_t)0)")) return BRERROR_INVALID_ARGUMENT;
  HBRef<IHBURI> current;
  {
    BRMutexLock guard(lock_);
    current.reset(counted(destination_));
  }
  if (current.get() == dest) return BRERROR_ALREADY_HANDLED;
  if (!current) return BRERROR_UNSUPPORTED;
  HBRef<IHBStr> a(current->toString());
  HBRef<IHBStr> b(dest->toString());
  if (a && b && a->getString() && b->getString() && strcmp(a->getString(), b->getString()) == 0)
    return BRERROR_ALREADY_HANDLED;
  return BRERROR_UNSUPPORTED;
}

brerror_t QXClientTask::cancelTask() {
  // Pending or finished tasks go straight to canceled, and preparing or running tasks go to
  // canceling. Canceling or canceled tasks succeed unchanged, and any other value gives
  // BRERROR_BAD_STATE.
  QXClientTaskState_e state = state_.load();
  for (;;) {
    QXClientTaskState_e next;
    switch (state) {
      case QXCLIENTTASK_STATE_PENDING:
      case QXCLIENTTASK_STATE_FINISHED: next = QXCLIENTTASK_STATE_CANCELED; break;
      case QXCLIENTTASK_STATE_PREPARING:
      case QXCLIENTTASK_STATE_RUNNING: next = QXCLIENTTASK_STATE_CANCELING; break;
      case QXCLIENTTASK_STATE_CANCELING:
      case QXCLIENTTASK_STATE_CANCELED: return BRERROR_NONE;
      default: return BRERROR_BAD_STATE;
    }
    // The queue thread may move the state on meanwhile; the table applies
    // to whatever state the task is in when the change lands.
    if (state_.compare_exchange_weak(state, next)) break;
  }
  // cancel_ is set only after a state change has landed; a task already canceling or canceled
  // returns before reaching it.
  cancel_.store(1);
  return BRERROR_NONE;
}

brerror_t QXClientTask::notifyTask(QXClientTaskNotify_e) { return BRERROR_NONE; }

void QXClientTask::addTaskError(IHBURI *uri, uint32_t mask) {
  // The count and mask grow for every error, even past the limit; only the stored records are
  // capped. For example, with a limit of 100 and 150 errors, "errors" reads 150 and
  // iterateTaskErrors yields 100 records.
  errorCount_.fetch_add(1);
  errorMask_.fetch_or(mask);
  BRMutexLock guard(lock_);
  if (static_cast<int64_t>(errors_.count) >= errorLimit_) return;
  auto *record = new (std::nothrow) QXClientTaskError(uri, mask);
  if (!record) return;
  // A failed append drops the record, which releases its URI reference.
  if (brlist__append(&errors_, static_cast<IQXClientTaskError *>(record)) < 0) record->dnref();
}

void QXClientTask::addTaskErrorForPath(const char *path, uint32_t mask) {
  IHBURL *url = nullptr;
  // A null path or a failed URL still records the error, with no URI.
  if (path) HBURL__newFileURL(&url, path);
  HBRef<IHBURL> held(url);
  addTaskError(url, mask);
}

const HBRPCSerializableField_s *QXClientTask::getRPCFieldTable() { return kTaskFields; }

brerror_t QXClientTask::getRPCFieldText(int index, char *buffer, int32_t size) {
  brerror_t rc = checkField(kTaskFields, index, true);
  if (rc < 0) return rc;
  // State is loaded once, so the finished, running, cancelled and state fields of one read agree.
  const QXClientTaskState_e state = state_.load();
  // Flags serialize as "1" or "". For example, a canceling task shows running "1", cancelled "1"
  // and finished "".
  auto flag = [&](bool on) { return HBRPCSerialize__stringHelper(buffer, size, on ? "1" : ""); };
  switch (index) {
    case 0: return HBRPCSerialize__stringHelper(buffer, size, id_);
    case 1:
      return flag(state == QXCLIENTTASK_STATE_CANCELED || state == QXCLIENTTASK_STATE_FINISHED);
    case 2:
      return flag(state == QXCLIENTTASK_STATE_PREPARING || state == QXCLIENTTASK_STATE_RUNNING ||
                  state == QXCLIENTTASK_STATE_CANCELING);
    case 3:
      return flag(state == QXCLIENTTASK_STATE_CANCELING || state == QXCLIENTTASK_STATE_CANCELED);
    case 4: return HBRPCSerialize__intHelper(buffer, size, totalFiles_.load());
    case 5: return HBRPCSerialize__intHelper(buffer, size, fileIndex_.load());
    // currentfile, currentfileprogress and progressstate read a progress snapshot; currentfile is
    // the text of the snapshot's source URI.
    case 6:
    case 15:
    case 16: {
      IQXClientTaskProgress *snap = nullptr;
      if (getTaskCurrentProgress(&snap) < 0) return BRERROR_NO_ENTRY;
      HBRef<IQXClientTaskProgress> held(snap);
      if (index == 15) return HBRPCSerialize__intHelper(buffer, size, snap->getProgress());
      if (index == 16)
        return HBRPCSerialize__stringHelper(buffer, size,
                                            qxclienttask__progressStateText(snap->getState()));
      HBRef<IHBURI> source(snap->getSource());
      return HBRPCSerialize__stringHelper(buffer, size, uriText(source.get()).c_str());
    }
    case 7: return HBRPCSerialize__intHelper(buffer, size, errorCount_.load());
    case 8: return HBRPCSerialize__intHelper(buffer, size, static_cast<int32_t>(errorMask_.load()));
    case 9: return HBRPCSerialize__intHelper(buffer, size, skipCount_.load());
    case 10: {
      HBRef<IQXClientTaskReference> source;
      if (getTaskSource(source.out()) < 0) return BRERROR_NO_ENTRY;
      return HBRPCSerialize__stringHelper(buffer, size, source->getReferenceID());
    }
    case 11: return HBRPCSerialize__stringHelper(buffer, size, qxclienttask__typeText(type_));
    case 12: return HBRPCSerialize__stringHelper(buffer, size, qxclienttask__stateText(state));
    case 13: return HBRPCSerialize__stringHelper(buffer, size, qxclienttask__classText(class_));
    case 14: return HBRPCSerialize__intHelper(buffer, size, static_cast<int32_t>(flags_));
    case 18: {
      HBRef<IHBURI> dest;
      // With no destination, dest stays null and the field is "".
      getTaskDestination(dest.out());
      return HBRPCSerialize__stringHelper(buffer, size, uriText(dest.get()).c_str());
    }
    // Index 17 is an object field and fails checkField, so the default branch serves only index
    // 19: the stored timestamp, or -1 when there is none.
    default: return HBRPCSerialize__int64Helper(buffer, size, qxclienttask__getTimestamp());
  }
}

brerror_t QXClientTask::getRPCFieldObject(int index, hbtype_t iid, void **out) {
  brerror_t rc = checkField(kTaskFields, index, false);
  if (rc < 0) return rc;
  HBRef<IQXClientTaskReference> source;
  // Only index 17 passes checkField here, and a task without a source has no list to give.
  if (getTaskSource(source.out()) < 0) return BRERROR_NO_ENTRY;
  // The reference's own "uris" list, renamed for the task.
  HBRef<IHBIter> uris;
  rc = source->iterateReferenceURIs(uris.out());
  if (rc < 0) return rc;
  brlist_t list;
  brlist__init(&list, nullptr);
  for (;;) {
    void *value = nullptr;
    hbtype_t type = HBTYPE_IID_IHBURI;
    // A negative result from getNext ends the loop, both at the end of the list and on error.
    if (uris->getNext(&type, &value) < 0) break;
    HBRef<IHBURI> uri(static_cast<IHBURI *>(value));
    brlist__append(&list, uri.get());
  }
  void *texts = nullptr;
  rc = uriTexts(&list, "srcuris", &texts);
  // The local list's nodes are removed before it goes out of scope, whether or not uriTexts
  // succeeded.
  brlist__removeall(&list);
  if (rc < 0) return rc;
  HBRef<IHBIter> held(static_cast<IHBIter *>(texts));
  return HBRPCSerialize__objectHelper(held.get(), iid, out);
}
