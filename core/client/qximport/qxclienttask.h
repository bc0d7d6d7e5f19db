// qxclienttask: the transfer task model. A task (import, export, auto-import)
// reads from a source reference (a named list of local or remote URIs) and
// writes to a destination URI; it keeps its counters, an error list of at
// most "errorlimit" records and a progress object, and shows itself to the
// user interface through IHBRPCSerializable.
//
// Ownership: every class here is reference counted (HBObject). A task holds
// one count on its source, destination, progress object and each error
// record; a reference holds one on each of its URIs and on its class and
// name strings. Out-parameters hand the caller one count.
//
// Threads: a task runs on the queue's thread ("TQUEUE") and is read from any
// thread. The task lock guards the source, the destination, the progress
// object and the error list; the counters, the state and the cancel flag are
// atomics that readers take without the lock (a reader may see a mixture of
// old and new values across fields). A reference's lock guards its URI list.
// The progress object's lock guards its two URIs; its numbers are atomics.
// The shared timestamp lives in its own preference domain and is read from
// there at every access.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/brlist.h"
#include "base/brthread.h"
#include "data/hblistiter.h"
#include "data/hbproperties.h"
#include "data/hbserialize.h"
#include "data/hbstr.h"
#include "net/hburl.h"
#include "qximport/hbkxuri.h"
#include "qximport/qximport.h"

constexpr hbtype_t HBTYPE_IID_IQXCLIENTTASKREFERENCE = 0x30020100;
constexpr hbtype_t HBTYPE_IID_IQXCLIENTTASK = 0x30020101;
constexpr hbtype_t HBTYPE_IID_IQXCLIENTTASKMUTABLE = 0x30020102;
// Answered by references beside their main interface; no caller asks.
constexpr hbtype_t HBTYPE_IID_IQXCLIENTTASKREFERENCE_3 = 0x30020103;
constexpr hbtype_t HBTYPE_IID_IQXCLIENTTASKREFERENCE_4 = 0x30020104;
// Answered by auto-import tasks in addition to the task interfaces.
constexpr hbtype_t HBTYPE_IID_IQXCLIENTTASKAUTOIMPORT = 0x30020105;

enum QXClientTaskType_e : int32_t {
  QXCLIENTTASK_TYPE_IMPORT = 1,
  QXCLIENTTASK_TYPE_EXPORT = 2,
  QXCLIENTTASK_TYPE_AUTOIMPORT = 3,
};

enum QXClientTaskState_e : int32_t {
  QXCLIENTTASK_STATE_PENDING = 0,
  QXCLIENTTASK_STATE_PREPARING = 1,
  QXCLIENTTASK_STATE_RUNNING = 2,
  // Entered only through a restored auto-import record; every operation
  // then leaves the task alone.
  QXCLIENTTASK_STATE_PAUSED = 3,
  QXCLIENTTASK_STATE_CANCELING = 4,
  QXCLIENTTASK_STATE_CANCELED = 5,
  QXCLIENTTASK_STATE_FINISHED = 6,
};

enum QXClientTaskClass_e : int32_t {
  QXCLIENTTASK_CLASS_USER = 0,
  QXCLIENTTASK_CLASS_MUSIC = 1,
  QXCLIENTTASK_CLASS_PHOTO = 2,
  QXCLIENTTASK_CLASS_MOVIE = 3,
  QXCLIENTTASK_CLASS_DOCUMENTS = 4,
};

enum QXClientTaskNotify_e : int32_t {
  QXCLIENTTASK_NOTIFY_QUERY_FILE = 1,     // import walk: is this file to be imported?
  QXCLIENTTASK_NOTIFY_FILE_IMPORTED = 2,  // import walk: this file was imported
  QXCLIENTTASK_NOTIFY_PING = 3,           // the queue thread, about every 10 seconds
  QXCLIENTTASK_NOTIFY_REMOVED = 4,        // the task leaves the queue
  QXCLIENTTASK_NOTIFY_FORGET = 5,         // ... and its persistent traces go too
  QXCLIENTTASK_NOTIFY_RUN_STARTS = 6,
  QXCLIENTTASK_NOTIFY_RUN_ENDS = 7,
};

// Task flags, set by the task's creator (the upload pipeline reads most).
enum : uint32_t {
  QXCLIENTTASK_FLAG_ORIGINALS = QXIMPORT_FLAG_ORIGINALS,
  QXCLIENTTASK_FLAG_KEEP_FOLDERS = QXIMPORT_FLAG_PARENTID,
  QXCLIENTTASK_FLAG_AUDIO = QXIMPORT_FLAG_AUDIO,
  QXCLIENTTASK_FLAG_IMAGES = QXIMPORT_FLAG_IMAGES,
  QXCLIENTTASK_FLAG_VIDEOS = QXIMPORT_FLAG_VIDEOS,
  QXCLIENTTASK_FLAG_SKIP_EXISTING = QXIMPORT_FLAG_SKIP_EXISTING,
  QXCLIENTTASK_FLAG_CONTAINERS = 0x100,  // the source items' children are the items
};

// Error mask bits, of a task and of each error record.
enum : uint32_t {
  QXCLIENTTASK_ERROR_OTHER = 0x01,
  QXCLIENTTASK_ERROR_NO_SPACE = 0x02,
  QXCLIENTTASK_ERROR_NO_CONNECTION = 0x04,
  QXCLIENTTASK_ERROR_NO_SERVICE = 0x08,
  QXCLIENTTASK_ERROR_NOT_AUTHORIZED = 0x10,
  QXCLIENTTASK_ERROR_SOURCE = 0x20,
};

// Longest task or reference id kept; a longer restored id is cut.
constexpr int QXCLIENTTASK_ID_MAX = 36;
constexpr int QXCLIENTTASK_DEFAULT_ERROR_LIMIT = 100;
// The preference domain and key of the time of the last successful import.
constexpr const char *QXCLIENTTASK_TIMESTAMP_DOMAIN = "com.zv.print.ZX4417util";
constexpr const char *QXCLIENTTASK_TIMESTAMP_KEY = "timestamp";
// The file the drive daemon keeps in the root of every volume it mounts.
constexpr const char *QXCLIENTTASK_DRIVE_MARKER = ".com.zv.ZX4417Drive";

class IQXClientTaskReference : public IHBObj {
 public:
  virtual const char *getReferenceID() = 0;
  // New counts, or null when absent.
  virtual IHBStr *getReferenceClass() = 0;
  virtual IHBStr *getReferenceName() = 0;
  virtual int32_t getReferenceQuantity() = 0;
  // The only URI (a new count) when there is exactly one, else null.
  virtual IHBURI *getReferenceURI() = 0;
  // A snapshot iterator (element interface IHBURI); always succeeds.
  virtual brerror_t iterateReferenceURIs(IHBIter **out) = 0;
};

class IQXClientTaskReferenceMutable : public IQXClientTaskReference {
 public:
  // Takes a count on `uri`. BRERROR_INVALID_ARGUMENT (logged) for a local
  // path inside a mounted drive, whose files are already in the cloud.
  virtual brerror_t appendURI(IHBURI *uri) = 0;
};

class IQXClientTaskError : public IHBObj {
 public:
  virtual IHBURI *getErrorURI() = 0;  // a new count, or null
  virtual uint32_t getErrorMask() = 0;
};

class IQXClientTaskProgress : public IHBObj {
 public:
  virtual IHBURI *getSource() = 0;  // new counts, or null
  virtual IHBURI *getDestination() = 0;
  virtual QXClientTaskProgressState_e getState() = 0;
  virtual int32_t getProgress() = 0;
  virtual int32_t getOverallProgress() = 0;
  // The time of the last successful import run, from its preference domain.
  virtual int64_t getTimestamp() = 0;
};

class IQXClientTask : public IHBObj {
 public:
  virtual const char *getTaskID() = 0;
  virtual QXClientTaskType_e getTaskType() = 0;
  virtual QXClientTaskState_e getTaskState() = 0;
  virtual QXClientTaskClass_e getTaskClass() = 0;
  virtual uint32_t getTaskFlags() = 0;
  virtual int32_t getTaskFileIndex() = 0;
  virtual int32_t getTaskTotalFiles() = 0;
  virtual int32_t getTaskSkipCount() = 0;
  virtual int32_t getTaskErrorCount() = 0;
  virtual uint32_t getTaskErrorMask() = 0;
  // A snapshot iterator named "errors"; always succeeds.
  virtual brerror_t iterateTaskErrors(IHBIter **out) = 0;
  // BRERROR_NO_ENTRY when absent; `out` may be null (a presence test).
  virtual brerror_t getTaskSource(IQXClientTaskReference **out) = 0;
  virtual brerror_t getTaskDestination(IHBURI **out) = 0;
  // A new snapshot of the progress object.
  virtual brerror_t getTaskCurrentProgress(IQXClientTaskProgress **out) = 0;
};

class IQXClientTaskMutable : public IQXClientTask {
 public:
  // Base: non-zero cancels; zero is BRERROR_UNSUPPORTED.
  virtual brerror_t setTaskPaused(int paused) = 0;
  // Base: BRERROR_ALREADY_HANDLED for the same destination, else
  // BRERROR_UNSUPPORTED; a null `dest` is BRERROR_INVALID_ARGUMENT.
  virtual brerror_t setTaskDestination(IHBURI *dest) = 0;
};

class QXClientTaskProgress final : public HBObject<QXClientTaskProgress, IQXClientTaskProgress> {
 public:
  using Interfaces = HBIfcTable<HBIfc<IQXClientTaskProgress, HBTYPE_IID_IHBOBJ>>;
  QXClientTaskProgress();

  IHBURI *getSource() override;
  IHBURI *getDestination() override;
  QXClientTaskProgressState_e getState() override { return state_.load(); }
  int32_t getProgress() override { return progress_.load(); }
  int32_t getOverallProgress() override { return overall_.load(); }
  int64_t getTimestamp() override;

  // The two URI setters also reset the current item's percentage.
  void setSource(IHBURI *uri);
  void setDestination(IHBURI *uri);
  void setState(QXClientTaskProgressState_e state) { state_.store(state); }
  void setProgress(int32_t percent) { progress_.store(percent); }
  void setOverallProgress(int32_t percent) { overall_.store(percent); }
  // Stores the time and writes it to the shared preference domain.
  brerror_t setTimestamp(int64_t ms);
  // A copy of the URIs, state and percentages (null when out of memory).
  QXClientTaskProgress *cloneSnapshot();

 private:
  ~QXClientTaskProgress() override;

  brmutex_t lock_;
  IHBURI *source_ = nullptr;       // guarded by lock_
  IHBURI *destination_ = nullptr;  // guarded by lock_
  std::atomic<QXClientTaskProgressState_e> state_{QXCLIENTTASK_PROGRESS_SENDING_ORIGINAL};
  std::atomic<int32_t> progress_{0};
  std::atomic<int32_t> overall_{0};
  std::atomic<int64_t> timestamp_{-1};
};

class QXClientTaskReference final
    : public HBObject<QXClientTaskReference, IQXClientTaskReferenceMutable, IHBRPCSerializable> {
 public:
  using Interfaces = HBIfcTable<
      HBIfc<IQXClientTaskReferenceMutable, HBTYPE_IID_IHBOBJ, HBTYPE_IID_IQXCLIENTTASKREFERENCE,
            HBTYPE_IID_IQXCLIENTTASKREFERENCE_3, HBTYPE_IID_IQXCLIENTTASKREFERENCE_4>,
      HBIfc<IHBRPCSerializable, HBTYPE_IID_IHBRPCSERIALIZABLE>>;
  static constexpr const char *kRPCTypeName = "reference";

  // `id` null: none (empty); cut at QXCLIENTTASK_ID_MAX. Takes counts on the
  // two strings.
  QXClientTaskReference(const char *id, IHBStr *cls, IHBStr *name, int persist);

  const char *getReferenceID() override { return id_; }
  IHBStr *getReferenceClass() override;
  IHBStr *getReferenceName() override;
  int32_t getReferenceQuantity() override;
  IHBURI *getReferenceURI() override;
  brerror_t iterateReferenceURIs(IHBIter **out) override;
  brerror_t appendURI(IHBURI *uri) override;

  // Fields 0 "sourceid", 1 "sourceclass", 2 "name", 3 "uris" (object).
  const HBRPCSerializableField_s *getRPCFieldTable() override;
  brerror_t getRPCFieldText(int index, char *buffer, int32_t size) override;
  brerror_t getRPCFieldObject(int index, hbtype_t iid, void **out) override;

  int getPersist() const { return persist_; }

 private:
  ~QXClientTaskReference() override;

  char id_[QXCLIENTTASK_ID_MAX + 1];
  IHBStr *class_;
  IHBStr *name_;
  const int persist_;
  brmutex_t lock_;
  brlist_t uris_;  // IHBURI, one count each; guarded by lock_
};

// A new reference with no URIs; class and name are copied when given.
brerror_t QXClientTaskReference__new(IQXClientTaskReferenceMutable **out, const char *id,
                                     const char *cls, const char *name, int persist);

class QXClientTaskError final
    : public HBObject<QXClientTaskError, IQXClientTaskError, IHBRPCSerializable> {
 public:
  using Interfaces = HBIfcTable<HBIfc<IQXClientTaskError, HBTYPE_IID_IHBOBJ>,
                                HBIfc<IHBRPCSerializable, HBTYPE_IID_IHBRPCSERIALIZABLE>>;
  static constexpr const char *kRPCTypeName = "error";

  QXClientTaskError(IHBURI *uri, uint32_t mask);
  IHBURI *getErrorURI() override;
  uint32_t getErrorMask() override { return mask_; }
  // Fields 0 "uri", 1 "errormask".
  const HBRPCSerializableField_s *getRPCFieldTable() override;
  brerror_t getRPCFieldText(int index, char *buffer, int32_t size) override;
  brerror_t getRPCFieldObject(int index, hbtype_t iid, void **out) override;

 private:
  ~QXClientTaskError() override;
  IHBURI *uri_;
  const uint32_t mask_;
};

// The base of every task kind. Subclasses define runTask and may override
// cancelTask, notifyTask, setTaskPaused, setTaskDestination and getifc (to
// answer more ids).
class QXClientTask : public HBObject<QXClientTask, IQXClientTaskMutable, IHBRPCSerializable> {
 public:
  using Interfaces = HBIfcTable<HBIfc<IQXClientTaskMutable, HBTYPE_IID_IHBOBJ,
                                      HBTYPE_IID_IQXCLIENTTASK, HBTYPE_IID_IQXCLIENTTASKMUTABLE>,
                                HBIfc<IHBRPCSerializable, HBTYPE_IID_IHBRPCSERIALIZABLE>>;
  static constexpr const char *kRPCTypeName = "task";

  const char *getTaskID() override { return id_; }
  QXClientTaskType_e getTaskType() override { return type_; }
  QXClientTaskState_e getTaskState() override { return state_.load(); }
  QXClientTaskClass_e getTaskClass() override { return class_; }
  uint32_t getTaskFlags() override { return flags_; }
  int32_t getTaskFileIndex() override { return fileIndex_.load(); }
  int32_t getTaskTotalFiles() override { return totalFiles_.load(); }
  int32_t getTaskSkipCount() override { return skipCount_.load(); }
  int32_t getTaskErrorCount() override { return errorCount_.load(); }
  uint32_t getTaskErrorMask() override { return errorMask_.load(); }
  brerror_t iterateTaskErrors(IHBIter **out) override;
  brerror_t getTaskSource(IQXClientTaskReference **out) override;
  brerror_t getTaskDestination(IHBURI **out) override;
  brerror_t getTaskCurrentProgress(IQXClientTaskProgress **out) override;
  brerror_t setTaskPaused(int paused) override;
  brerror_t setTaskDestination(IHBURI *dest) override;

  const HBRPCSerializableField_s *getRPCFieldTable() override;
  brerror_t getRPCFieldText(int index, char *buffer, int32_t size) override;
  brerror_t getRPCFieldObject(int index, hbtype_t iid, void **out) override;

  // Runs the task on the queue thread; `valtoken` may be null (signed out).
  virtual brerror_t runTask(const char *valtoken) = 0;
  // pending, finished: canceled; preparing, running: canceling (both set
  // the cancel flag); canceling, canceled: unchanged; paused and anything
  // else: BRERROR_BAD_STATE.
  virtual brerror_t cancelTask();
  virtual brerror_t notifyTask(QXClientTaskNotify_e notify);

  // The stored state of a restored task, with no other effect.
  void restoreTaskState(QXClientTaskState_e state) { state_.store(state); }
  bool isCanceled() const { return cancel_.load() != 0; }
  int32_t getErrorLimit() const { return errorLimit_; }

 protected:
  // `id` null: a fresh one. Takes counts on `source` and `destination`.
  // Reads "errorlimit" from the process-wide configuration store.
  QXClientTask(const char *id, QXClientTaskType_e type, QXClientTaskClass_e cls, uint32_t flags,
               IQXClientTaskReference *source, IHBURI *destination);
  ~QXClientTask() override;

  void setTaskState(QXClientTaskState_e state) { state_.store(state); }
  void setTaskFileIndex(int32_t n) { fileIndex_.store(n); }
  void setTaskTotalFiles(int32_t n) { totalFiles_.store(n); }
  void addTaskSkip() { skipCount_.fetch_add(1); }
  void addTaskBytes(int64_t n) { bytesDone_.fetch_add(n); }
  void setTaskTotalBytes(int64_t n) { totalBytes_.store(n); }
  // Counts the error and ORs its mask in; records it while the list is
  // below the error limit. `uri` may be null.
  void addTaskError(IHBURI *uri, uint32_t mask);
  // As addTaskError with a file URL made from a local path.
  void addTaskErrorForPath(const char *path, uint32_t mask);
  // The progress object itself (no count; lives as long as the task).
  QXClientTaskProgress *progress() const { return progress_; }
  brmutex_t taskLock() const { return lock_; }

 private:
  char id_[QXCLIENTTASK_ID_MAX + 1];
  const QXClientTaskType_e type_;
  std::atomic<QXClientTaskState_e> state_{QXCLIENTTASK_STATE_PENDING};
  const QXClientTaskClass_e class_;
  const uint32_t flags_;
  std::atomic<int32_t> fileIndex_{0}, totalFiles_{0}, skipCount_{0}, errorCount_{0};
  std::atomic<uint32_t> errorMask_{0};
  std::atomic<int64_t> bytesDone_{0}, totalBytes_{0};
  std::atomic<int32_t> cancel_{0};
  brmutex_t lock_;
  IQXClientTaskReference *source_;  // guarded by lock_
  IHBURI *destination_;             // guarded by lock_
  QXClientTaskProgress *progress_;  // guarded by lock_ (the pointer; never replaced here)
  int32_t errorLimit_ = QXCLIENTTASK_DEFAULT_ERROR_LIMIT;
  brlist_t errors_;  // QXClientTaskError, one count each; guarded by lock_
};

// Texts of the enumerations as the task serialises them ("unknown" for
// values without one).
const char *qxclienttask__typeText(int32_t type);
const char *qxclienttask__stateText(int32_t state);
const char *qxclienttask__classText(int32_t cls);
const char *qxclienttask__progressStateText(int32_t state);
// The error mask bit of a failure (a brerror_t or a negated service code).
uint32_t qxclienttask__errorMaskFor(brerror_t error);

// A fresh id: 32 lower-case hex digits of 128 bits from the system's
// cryptographic random source. `out` holds at least 33 bytes.
brerror_t qxclienttask__newID(char *out, int32_t size);

// The shared time of the last successful import run (-1 when unknown).
int64_t qxclienttask__getTimestamp();
brerror_t qxclienttask__setTimestamp(int64_t ms);

// True when `path` lies in a volume of the drive daemon: a mount point
// (from /proc/self/mountinfo) or a "/Volumes/<name>" folder whose root holds
// QXCLIENTTASK_DRIVE_MARKER.
bool qxclienttask__isDrivePath(const char *path);
// Tests only: the mount table read instead of /proc/self/mountinfo (null:
// back to it).
void qxclienttask__setMountInfoPath(const char *path);
