/*
 * Runs transfer tasks on one worker thread and keeps them in three lists by type, next to a tree
 * of source references keyed by their ids. New tasks come from a factory and are listed, then
 * posted as run messages. The worker runs each task with a copy of the current validation token
 * and, between messages, pings every listed task once per interval. lock_ guards the lists, the
 * tree and the token, while shutdownLock_ guards closing_ and the message queue and thread
 * handles. The worker holds a count until shutdownNow sends it the exit message, so the queue
 * cannot be destroyed before shutdownNow is called. Auto-imports and persisted sources are written
 * as documents to the configuration store, and are read back on creation and on sign-in.
 */
#include "qximport/qxclienttaskqueue.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/brlog.h"
#include "qximport/qxtaskdoc.h"

namespace {

constexpr const char *kTag = "TASKQ";
// Message words: exit stops the worker, and run carries one counted task pointer.
constexpr uint32_t kMessageExit = 0;
constexpr uint32_t kMessageRun = 1;

// Consulted only when options name no factory. Its contents are copied at construction, so a later
// change does not reach existing queues.
std::atomic<const QXClientTaskFactory *> g_defaultFactory{nullptr};

// Lists and messages carry a task as its IHBObj face.
void *asEntry(QXClientTask *task) {
  // Entries go through IQXClientTask to the IHBObj base, and asTask undoes exactly that path.
  // Every list and message entry must therefore come from asEntry, and list iterators read entries
  // as IHBObj.
  return static_cast<IHBObj *>(static_cast<IQXClientTask *>(task));
}
QXClientTask *asTask(void *entry) {
  return static_cast<QXClientTask *>(static_cast<IQXClientTask *>(static_cast<IHBObj *>(entry)));
}
// The task behind an interface pointer, or null when the object is none.
QXClientTask *taskOf(IHBObj *object) {
  void *ifc = nullptr;
  // getifc hands back a count. Callers keep it: removeTask adopts it, and persistAutoImports drops
  // it with dropAll.
  if (!object || object->getifc(HBTYPE_IID_IQXCLIENTTASKMUTABLE, &ifc) < 0) return nullptr;
  return static_cast<QXClientTask *>(static_cast<IQXClientTaskMutable *>(ifc));
}

int compareIDs(const void *a, const void *b) {
  // Keys are reference id strings, so the tree is walked in strcmp order of the ids.
  return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

void collectSource(brrbtree_t *, brrbtree__node_s *node, void *user) {
  auto *refs = static_cast<std::vector<IQXClientTaskReference *> *>(user);
  auto *ref = static_cast<IQXClientTaskReference *>(node->data);
  // A count per reference lets the caller use it after lock_ is released.
  ref->upref();
  refs->push_back(ref);
}

void releaseSource(brrbtree_t *, brrbtree__node_s *node, void *) {
  static_cast<IQXClientTaskReference *>(node->data)->dnref();
}

// Counts on every task of `list`, taken under the caller's lock.
void snapshotInto(brlist_t *list, std::vector<QXClientTask *> *out) {
  for (brlist__node_t *node = list->first; node; node = node->next) {
    QXClientTask *task = asTask(node->value);
    task->upref();
    out->push_back(task);
  }
}

void dropAll(std::vector<QXClientTask *> &tasks) {
  for (QXClientTask *task : tasks) task->dnref();
  tasks.clear();
}

}  // namespace

void QXClientTaskQueue__setDefaultFactory(const QXClientTaskFactory *factory) {
  g_defaultFactory.store(factory);
}

QXClientTaskQueue::QXClientTaskQueue(uint32_t flags, const QXClientTaskQueueOptions &options)
    : flags_(flags),
      factory_(),
      pingIntervalMs_(options.pingIntervalMs > 0 ? options.pingIntervalMs
                                                 : QXCLIENTTASKQUEUE_PING_MS),
      clock_(options.now),
      clockUser_(options.clockUser) {
  // With no factory at all, factory_ stays empty: import and auto-import requests then only log,
  // and export requests answer BRERROR_UNSUPPORTED.
  const QXClientTaskFactory *factory = options.factory ? options.factory : g_defaultFactory.load();
  if (factory) factory_ = *factory;
  brmutex__new_named(&lock_, BRMUTEX_HERE);
  brmutex__new_named(&shutdownLock_, BRMUTEX_HERE);
  brlist__init(&imports_, nullptr);
  brlist__init(&autoImports_, nullptr);
  brlist__init(&exports_, nullptr);
  brrbtree__init(&sources_, compareIDs, nullptr);
}

QXClientTaskQueue::~QXClientTaskQueue() {
  // By the time the destructor runs, the worker has exited after shutdownNow, or start failed and
  // set closing_, so this call returns at once.
  shutdownNow();
  brrbtree__traverse_postorder(&sources_, 0, releaseSource, nullptr);
  brrbtree__deinit(&sources_);
  // Releases the counts the lists hold. These lists are normally already empty, since shutdownNow
  // popped them.
  for (brlist_t *list : {&imports_, &autoImports_, &exports_}) {
    while (void *entry = brlist__pop(list)) asTask(entry)->dnref();
  }
  free(valtoken_);
  brmutex__destroy(shutdownLock_);
  brmutex__destroy(lock_);
}

brerror_t QXClientTaskQueue__new(QXClientTaskQueue **out, uint32_t flags) {
  QXClientTaskQueueOptions options;
  return QXClientTaskQueue__newWithOptions(out, flags, &options);
}

brerror_t QXClientTaskQueue__newWithOptions(QXClientTaskQueue **out, uint32_t flags,
                                            const QXClientTaskQueueOptions *options) {
  BRASSERT(out && options);
  auto *queue = new (std::nothrow) QXClientTaskQueue(flags, *options);
  if (!queue) return BRERROR_NO_MEMORY;
  // If start fails, it has already dropped the worker's count, so dropping the creator's count
  // here frees the queue.
  brerror_t rc = queue->start();
  if (rc < 0) {
    queue->dnref();
    return rc;
  }
  // Persisted sources are loaded only after the worker is running.
  queue->restoreUserSources();
  *out = queue;
  return BRERROR_NONE;
}

brerror_t QXClientTaskQueue::start() {
  brerror_t rc = brmsgqueue__new(&messages_, QXCLIENTTASKQUEUE_CAPACITY);
  if (rc < 0) return rc;
  // The count is taken before the thread exists, because the thread may start and finish at once.
  upref();  // the worker's
  // Held so that shutdownNow cannot read thread_ before it is assigned.
  BRMutexLock guard(shutdownLock_);
  rc = brthread__new(&thread_, threadMain, this, "TQUEUE");
  if (rc < 0) {
    brmsgqueue__destroy(messages_);
    messages_ = nullptr;
    // With closing_ set, later posts fail with BRERROR_BAD_STATE and shutdownNow returns at once.
    closing_ = true;
    dnref();
  }
  return rc;
}

void *QXClientTaskQueue::threadMain(void *self) {
  auto *queue = static_cast<QXClientTaskQueue *>(self);
  queue->run();
  // Drops the worker's count once run returns; this may free the queue.
  queue->dnref();
  return nullptr;
}

int64_t QXClientTaskQueue::now() const {
  return clock_ ? clock_(clockUser_) : brthread__getticks();
}

void QXClientTaskQueue::run() {
  __brlog(kTag, BRLOG_INFO, "Thread Starting\n");
  for (;;) {
    // Each wait is capped by what is left of the interval, and time spent running tasks is also
    // taken off. For example, with an interval of 10000, a message after 3000 and a run of 4000,
    // the next wait is at most 3000. A longer run makes the budget negative, so the ping happens
    // right after it.
    int64_t budget = pingIntervalMs_;
    while (budget > 0) {
      const int64_t started = now();
      uint32_t word = 0;
      void *pointer = nullptr;
      brerror_t rc = brmsgqueue__get(messages_, &word, &pointer, static_cast<int32_t>(budget));
      if (rc == BRERROR_NONE && word == kMessageExit) {
        __brlog(kTag, BRLOG_INFO, "Thread Exiting\n");
        return;
      }
      if (rc == BRERROR_NONE && word == kMessageRun && pointer) {
        QXClientTask *task = asTask(pointer);
        char *token = nullptr;
        {
          BRMutexLock guard(lock_);
          // The token is copied under lock_ so that setValtoken can free the old one while the
          // task runs.
          if (valtoken_) token = strdup(valtoken_);
        }
        task->runTask(token);
        free(token);
        // Drops the count that post took for the message.
        task->dnref();
      }
      budget -= now() - started;
    }
    pingTasks();
  }
}

brlist_t *QXClientTaskQueue::listFor(int32_t type) {
  switch (type) {
    case QXCLIENTTASK_TYPE_IMPORT: return &imports_;
    case QXCLIENTTASK_TYPE_EXPORT: return &exports_;
    case QXCLIENTTASK_TYPE_AUTOIMPORT: return &autoImports_;
    default: return nullptr;
  }
}

brerror_t QXClientTaskQueue::post(QXClientTask *task) {
  // This count travels with the message and is dropped by the worker after the run, or by
  // shutdown's drain.
  task->upref();
  brerror_t rc = BRERROR_BAD_STATE;
  {
    BRMutexLock guard(shutdownLock_);
    // The check and the put happen under the same lock as shutdown's close, so no run message can
    // be added after shutdown starts draining.
    if (!closing_) rc = brmsgqueue__put(messages_, kMessageRun, asEntry(task), false);
  }
  if (rc < 0) {
    __brlog(kTag, BRLOG_WARNING, "    Task[%s] -- No root in queue for task...\n",
            task->getTaskID());
    task->dnref();
  }
  return rc;
}

brerror_t QXClientTaskQueue::queueTask(QXClientTask *task, int, QXClientTaskType_e list) {
  // Listed before it is posted, so that the worker never runs (or pings
  // past) a task its lists do not show yet.
  brlist_t *target = listFor(list);
  if (target) {
    task->upref();
    BRMutexLock guard(lock_);
    brerror_t rc = brlist__append(target, asEntry(task));
    if (rc < 0) {
      task->dnref();
      return rc;
    }
  }
  brerror_t rc = post(task);
  // If posting fails, the listing is undone. Removal only finds the task if no removeTask or
  // cancelAndRemoveAllTasks call has already taken it, and those drop the list's count themselves.
  if (rc < 0 && target) {
    brerror_t removed;
    {
      BRMutexLock guard(lock_);
      removed = brlist__remove(target, asEntry(task));
    }
    if (removed == BRERROR_NONE) task->dnref();
  }
  return rc;
}

// Posts another run of the task and leaves the lists as they are.
brerror_t QXClientTaskQueue::reQueueTask(QXClientTask *task) { return post(task); }

void QXClientTaskQueue::pingTasks() {
  std::vector<QXClientTask *> tasks;
  {
    BRMutexLock guard(lock_);
    snapshotInto(&imports_, &tasks);
    snapshotInto(&autoImports_, &tasks);
    snapshotInto(&exports_, &tasks);
  }
  // Tasks are notified without lock_ held.
  for (QXClientTask *task : tasks) task->notifyTask(QXCLIENTTASK_NOTIFY_PING);
  dropAll(tasks);
}

void QXClientTaskQueue::cancelAndRemoveAllTasks() {
  std::vector<QXClientTask *> tasks;
  {
    BRMutexLock guard(lock_);
    for (brlist_t *list : {&imports_, &autoImports_, &exports_}) {
      while (void *entry = brlist__pop(list)) tasks.push_back(asTask(entry));
    }
  }
  if (tasks.empty()) return;
  __brlog(kTag, BRLOG_INFO, "*** Canceling and removing all tasks!\n");
  for (QXClientTask *task : tasks) {
    task->cancelTask();
    task->notifyTask(QXCLIENTTASK_NOTIFY_REMOVED);
  }
  dropAll(tasks);
}

brerror_t QXClientTaskQueue::shutdownNow() {
  brmsgqueue_t messages;
  brthread_t thread;
  {
    BRMutexLock guard(shutdownLock_);
    // Only the first call does the work.
    if (closing_) return BRERROR_NONE;
    closing_ = true;
    messages = messages_;
    thread = thread_;
    thread_ = nullptr;
  }
  // Documents are written before the lists are emptied below, so the auto-import document still
  // holds every task. Auto-imports are written only while signed in; when setValtoken signed the
  // user out, it had already written them.
  if (!(flags_ & QXCLIENTTASKQUEUE_NEVER_PERSIST)) {
    bool signedIn;
    {
      BRMutexLock guard(lock_);
      signedIn = valtoken_ != nullptr;
    }
    if (signedIn) persistAutoImports(nullptr, nullptr);
    persistUserSources();
  }
  cancelAndRemoveAllTasks();
  __brlog(kTag, BRLOG_INFO, "*** Shutting down now!\n");
  // The exit message goes in after every task is canceled; the worker may still be finishing one
  // run when it arrives.
  brmsgqueue__put(messages, kMessageExit, nullptr, true);
  if (thread) brthread__join(thread);
  // Runs the worker never took are dropped with their counts.
  uint32_t word;
  void *pointer;
  while (brmsgqueue__get(messages, &word, &pointer, 0) == BRERROR_NONE) {
    if (word == kMessageRun && pointer) asTask(pointer)->dnref();
  }
  brmsgqueue__destroy(messages);
  messages_ = nullptr;
  return BRERROR_NONE;
}

// Setting the token it already has, or null when it has none, changes nothing. Leaving a token
// writes that user's documents first; then the copy is stored, and a new token restores its
// auto-imports. Example: sign-out from "a" writes the documents and clears the token, while
// sign-in from none stores the token and restores.
brerror_t QXClientTaskQueue::setValtoken(const char *token) {
  bool hadToken;
  {
    BRMutexLock guard(lock_);
    if ((!token && !valtoken_) || (token && valtoken_ && strcmp(token, valtoken_) == 0))
      return BRERROR_NONE;
    hadToken = valtoken_ != nullptr;
  }
  if (hadToken && !(flags_ & QXCLIENTTASKQUEUE_NEVER_PERSIST)) {
    persistAutoImports(nullptr, nullptr);
    persistUserSources();
  }
  char *copy = token ? strdup(token) : nullptr;
  // When memory runs out, the previous token is kept, though the documents have already been
  // written.
  if (token && !copy) return BRERROR_NO_MEMORY;
  {
    BRMutexLock guard(lock_);
    free(valtoken_);
    valtoken_ = copy;
  }
  if (token) restoreAutoImports(nullptr, nullptr);
  return BRERROR_NONE;
}

brerror_t QXClientTaskQueue::getTask(IQXClientTask **out, const char *id) {
  if (!id) return BRERROR_NO_ENTRY;
  BRMutexLock guard(lock_);
  // Searches imports, then exports, then auto-imports. With a null out this is only a presence
  // test.
  for (brlist_t *list : {&imports_, &exports_, &autoImports_}) {
    for (brlist__node_t *node = list->first; node; node = node->next) {
      QXClientTask *task = asTask(node->value);
      if (strcmp(task->getTaskID(), id) != 0) continue;
      if (out) {
        task->upref();
        *out = task;
      }
      return BRERROR_NONE;
    }
  }
  return BRERROR_NO_ENTRY;
}

brerror_t QXClientTaskQueue::getTaskQueue(QXClientTaskType_e type, IHBIter **out) {
  brlist_t *list = listFor(type);
  if (!list) return BRERROR_NO_ENTRY;
  BRMutexLock guard(lock_);
  auto *iter =
      new (std::nothrow) HBListIterator(list, HBTYPE_IID_IHBOBJ, HBLISTITER_COPY_LIST, nullptr);
  if (!iter) return BRERROR_NO_MEMORY;
  *out = iter;
  return BRERROR_NONE;
}

brerror_t QXClientTaskQueue::removeTask(IQXClientTask *given, unsigned flags) {
  // Adopts taskOf's count, keeping the task alive after the list's count is dropped below. An
  // object that is not a task yields BRERROR_NO_ENTRY.
  HBRef<QXClientTask> task(taskOf(given));
  if (task) {
    if (flags & QXCLIENTTASKQUEUE_REMOVE_CANCEL) task->cancelTask();
    // Cancel and notify come before the task is taken off its list.
    task->notifyTask((flags & QXCLIENTTASKQUEUE_REMOVE_FORGET) ? QXCLIENTTASK_NOTIFY_FORGET
                                                               : QXCLIENTTASK_NOTIFY_REMOVED);
  }
  brlist_t *list = task ? listFor(task->getTaskType()) : nullptr;
  if (!list) return BRERROR_NO_ENTRY;
  {
    BRMutexLock guard(lock_);
    brerror_t rc = brlist__remove(list, asEntry(task.get()));
    if (rc < 0) return rc;
  }
  // Written after the removal, so the stored documents no longer hold the task.
  if (!(flags_ & QXCLIENTTASKQUEUE_NEVER_PERSIST)) {
    persistAutoImports(nullptr, nullptr);
    persistUserSources();
  }
  task->dnref();  // the list's
  return BRERROR_NONE;
}

brerror_t QXClientTaskQueue::iterateSources(IHBIter **out) {
  std::vector<IQXClientTaskReference *> refs;
  {
    BRMutexLock guard(lock_);
    brrbtree__traverse(&sources_, 0, collectSource, &refs);
  }
  brlist_t *list = nullptr;
  if (brlist__new(&list) < 0) {
    for (auto *ref : refs) ref->dnref();
    return BRERROR_NO_MEMORY;
  }
  // The iterator takes the counts over with the list.
  for (auto *ref : refs) brlist__append(list, static_cast<IHBObj *>(ref));
  auto *iter =
      new (std::nothrow) HBListIterator(list, HBTYPE_IID_IHBOBJ, HBLISTITER_OWNS_LIST, nullptr);
  // On failure the list and its counts are released and the caller gets nothing.
  if (!iter) {
    for (auto *ref : refs) ref->dnref();
    brlist__destroy(list);
    return BRERROR_NO_MEMORY;
  }
  *out = iter;
  return BRERROR_NONE;
}

brerror_t QXClientTaskQueue::getSource(IQXClientTaskReference **out, const char *id) {
  if (!id) return BRERROR_NO_ENTRY;
  BRMutexLock guard(lock_);
  brrbtree__node_s *node = brrbtree__findexact(&sources_, id);
  if (!node) return BRERROR_NO_ENTRY;
  auto *ref = static_cast<IQXClientTaskReference *>(node->data);
  // The caller receives a new count.
  ref->upref();
  *out = ref;
  return BRERROR_NONE;
}

brerror_t QXClientTaskQueue::persistSource(IQXClientTaskReference *given, unsigned flags) {
  if (!given) return BRERROR_INVALID_ARGUMENT;
  void *ifc = nullptr;
  // The count from getifc becomes the tree's count.
  brerror_t rc = given->getifc(HBTYPE_IID_IQXCLIENTTASKREFERENCE, &ifc);
  if (rc < 0) return rc;
  auto *ref = static_cast<IQXClientTaskReference *>(ifc);
  {
    BRMutexLock guard(lock_);
    // The key points into the reference's own id, so it lives as long as the tree entry. If the
    // insert fails, the count is dropped.
    if (!brrbtree__insert(&sources_, const_cast<char *>(ref->getReferenceID()), ref)) {
      ref->dnref();
      return BRERROR_NO_MEMORY;
    }
  }
  // Without PERSIST_NOW, the document is written at the next persistence point.
  if (flags & QXCLIENTTASKQUEUE_PERSIST_NOW) return persistUserSources();
  return BRERROR_NONE;
}

brerror_t QXClientTaskQueue::forgetSource(IQXClientTaskReference *ref) {
  if (!ref) return BRERROR_NO_ENTRY;
  IQXClientTaskReference *found;
  {
    BRMutexLock guard(lock_);
    // Matching is by id, so any reference with the same id removes the stored one. The tree's
    // count is dropped after unlocking, and nothing is written to the store.
    brrbtree__node_s *node = brrbtree__findexact(&sources_, ref->getReferenceID());
    if (!node) return BRERROR_NO_ENTRY;
    found = static_cast<IQXClientTaskReference *>(node->data);
    brrbtree__remove(&sources_, node);
  }
  found->dnref();
  return BRERROR_NONE;
}

brerror_t QXClientTaskQueue::createReference(IQXClientTaskReferenceMutable **out, const char *cls,
                                             const char *name, const char *id, int persist) {
  return QXClientTaskReference__new(out, id, cls, name, persist);
}

// Takes over the factory's count on the task. On failure it is dropped; otherwise it goes to the
// caller, or is dropped when out is null. The list and the message hold their own counts.
brerror_t QXClientTaskQueue::queueNew(IQXClientTask **out, QXClientTask *task,
                                      QXClientTaskType_e list) {
  brerror_t rc = queueTask(task, 0, list);
  if (rc < 0) {
    task->dnref();
    return rc;
  }
  if (out) {
    *out = task;
  } else {
    task->dnref();
  }
  return BRERROR_NONE;
}

brerror_t QXClientTaskQueue::queueNewImportTask(IQXClientTask **out, IQXClientTaskReference *src,
                                                IHBKXURI *dest, QXClientTaskClass_e cls,
                                                unsigned flags) {
  void *ifc = nullptr;
  // A null or unsuitable source answers BRERROR_NONE without touching *out.
  if (!src || src->getifc(HBTYPE_IID_IQXCLIENTTASKREFERENCE, &ifc) < 0) return BRERROR_NONE;
  HBRef<IQXClientTaskReference> ref(static_cast<IQXClientTaskReference *>(ifc));
  QXClientTask *task = nullptr;
  if (!factory_.newImportTask ||
      factory_.newImportTask(&task, nullptr, cls, flags, ref.get(), dest, this) < 0) {
    __brlog(kTag, BRLOG_WARNING, "No import task could be made\n");
    return BRERROR_NONE;
  }
  // The design reports success whatever happened; the log says what did.
  queueNew(out, task, QXCLIENTTASK_TYPE_IMPORT);
  return BRERROR_NONE;
}

brerror_t QXClientTaskQueue::queueNewExportTask(IQXClientTask **out, IQXClientTaskReference *src,
                                                IHBURI *dest) {
  void *ifc = nullptr;
  // Unlike import and auto-import, export reports its failures: a null source is BRERROR_NO_ENTRY.
  brerror_t rc = src ? src->getifc(HBTYPE_IID_IQXCLIENTTASKREFERENCE, &ifc) : BRERROR_NO_ENTRY;
  if (rc < 0) return rc;
  HBRef<IQXClientTaskReference> ref(static_cast<IQXClientTaskReference *>(ifc));
  if (!factory_.newExportTask) return BRERROR_UNSUPPORTED;
  QXClientTask *task = nullptr;
  rc = factory_.newExportTask(&task, ref.get(), dest, this);
  if (rc < 0) return rc;
  return queueNew(out, task, QXCLIENTTASK_TYPE_EXPORT);
}

brerror_t QXClientTaskQueue::queueNewAutoImportTask(IQXClientTask **out,
                                                    IQXClientTaskReference *src, IHBKXURI *dest,
                                                    QXClientTaskClass_e cls, unsigned flags) {
  void *ifc = nullptr;
  if (!src || src->getifc(HBTYPE_IID_IQXCLIENTTASKREFERENCE, &ifc) < 0) return BRERROR_NONE;
  HBRef<IQXClientTaskReference> ref(static_cast<IQXClientTaskReference *>(ifc));
  QXClientTask *task = nullptr;
  if (!factory_.newAutoImportTask ||
      factory_.newAutoImportTask(&task, nullptr, cls, flags, ref.get(), dest, this) < 0) {
    __brlog(kTag, BRLOG_WARNING, "No auto-import task could be made\n");
    return BRERROR_NONE;
  }
  // Both documents are written only when the task was queued and the queue is allowed to persist.
  if (queueNew(out, task, QXCLIENTTASK_TYPE_AUTOIMPORT) == BRERROR_NONE &&
      !(flags_ & QXCLIENTTASKQUEUE_NEVER_PERSIST)) {
    persistAutoImports(nullptr, nullptr);
    persistUserSources();
  }
  return BRERROR_NONE;
}

// --- persistence

brerror_t QXClientTaskQueue::writeDocument(HBProperties *store, const char *key,
                                           const std::string &text) {
  HBRef<HBProperties> instance;
  // A null store means the process-wide configuration store.
  if (!store) {
    if (HBProperties__getInstance(instance.out()) < 0) {
      __brlog(kTag, BRLOG_ERROR, "No configuration store for '%s'\n", key);
      return BRERROR_NO_ENTRY;
    }
    store = instance.get();
  }
  // The store replaces its file whole: a failed write leaves the previous
  // document readable.
  brerror_t rc = store->putProperty(key, text.c_str());
  if (rc < 0)
    __brlog(kTag, BRLOG_ERROR, "Can't store '%s' (%d bytes): %d\n", key,
            static_cast<int>(text.size()), rc);
  return rc;
}

bool QXClientTaskQueue::readDocument(HBProperties *store, const char *key, std::string *out) {
  HBRef<HBProperties> instance;
  if (!store) {
    if (HBProperties__getInstance(instance.out()) < 0) return false;
    store = instance.get();
  }
  // The length first, then the text; another writer may change it between
  // the two reads, so the read repeats until the text fits.
  for (int attempt = 0; attempt < 4; attempt++) {
    brerror_t length = store->getProperty(key, nullptr, 0);
    // Absent, empty or over-long values count as no document.
    if (length <= 0 || static_cast<size_t>(length) > QXTASKDOC_MAX_LENGTH) return false;
    // The extra byte leaves room for the terminator.
    out->assign(static_cast<size_t>(length) + 1, '\0');
    brerror_t got = store->getProperty(key, out->data(), length + 1);
    if (got < 0) return false;
    // A longer answer means the value grew between the two reads. For example, a length of 120
    // followed by a read that needs 150 leads to another try, up to four tries in all.
    if (got <= length) {
      out->resize(static_cast<size_t>(got));
      return true;
    }
  }
  return false;
}

brerror_t QXClientTaskQueue::persistUserSources() {
  std::vector<IQXClientTaskReference *> refs;
  {
    BRMutexLock guard(lock_);
    // In key order, not the tree's shape: a document read back and written
    // again comes out the same, byte for byte.
    brrbtree__traverse(&sources_, 0, collectSource, &refs);
  }
  std::string text = "{\"userSources\":[";
  bool first = true;
  for (IQXClientTaskReference *ref : refs) {
    // Every reference in the tree must be a QXClientTaskReference for this cast to hold. Only
    // references built with persist set are written, so when none is set the document is
    // {"userSources":[]}.
    auto *mine = static_cast<QXClientTaskReference *>(
        static_cast<IQXClientTaskReferenceMutable *>(static_cast<IQXClientTaskReference *>(ref)));
    if (mine->getPersist()) {
      if (!first) text += ',';
      first = false;
      qxtaskdoc__appendRef(&text, ref);
    }
    ref->dnref();
  }
  text += "]}";
  return writeDocument(nullptr, QXTASKDOC_USERSOURCES, text);
}

brerror_t QXClientTaskQueue::restoreUserSources() {
  std::string text;
  // A missing or unreadable document leaves the tree as it is and still answers success.
  if (!readDocument(nullptr, QXTASKDOC_USERSOURCES, &text)) return BRERROR_NONE;
  std::vector<QXTaskDocRef> records;
  if (qxtaskdoc__readUserSources(text.data(), text.size(), &records) < 0) return BRERROR_NONE;
  for (const QXTaskDocRef &record : records) {
    IQXClientTaskReferenceMutable *ref = nullptr;
    if (qxtaskdoc__buildReference(record, &ref) < 0) continue;
    BRMutexLock guard(lock_);
    // If the insert fails, the built reference's count is dropped.
    if (!brrbtree__insert(&sources_, const_cast<char *>(ref->getReferenceID()),
                          static_cast<IQXClientTaskReference *>(ref)))
      ref->dnref();
  }
  return BRERROR_NONE;
}

brerror_t QXClientTaskQueue::persistAutoImports(HBProperties *store, IHBIter *given) {
  std::vector<QXClientTask *> tasks;
  // A given iterator is written instead of the auto-import list. Plain values and objects that are
  // not tasks are skipped.
  if (given) {
    for (;;) {
      void *value = nullptr;
      hbtype_t type = HBTYPE_ANY;
      if (given->getNext(&type, &value) < 0) break;
      if (hbtype__isPlain(type) || !value) continue;
      HBRef<IHBObj> object(static_cast<IHBObj *>(value));
      if (QXClientTask *task = taskOf(object.get())) tasks.push_back(task);
    }
  } else {
    BRMutexLock guard(lock_);
    snapshotInto(&autoImports_, &tasks);
  }
  std::string text = "{\"autoImports\":[";
  bool first = true;
  for (QXClientTask *task : tasks) {
    HBRef<IQXClientTaskReference> source;
    HBRef<IHBURI> dest;
    // Tasks without both a source and a destination are left out of the document.
    if (task->getTaskSource(source.out()) < 0 || task->getTaskDestination(dest.out()) < 0) continue;
    if (!first) text += ',';
    first = false;
    qxtaskdoc__appendTask(&text, task, source.get(), dest.get());
  }
  dropAll(tasks);
  text += "]}";
  return writeDocument(store, QXTASKDOC_AUTOIMPORTS, text);
}

brerror_t QXClientTaskQueue::restoreAutoImports(HBProperties *store, IHBIter **out) {
  std::vector<QXTaskDocTask> records;
  std::string text;
  if (readDocument(store, QXTASKDOC_AUTOIMPORTS, &text))
    qxtaskdoc__readAutoImports(text.data(), text.size(), &records);
  brlist_t *restored = nullptr;
  if (out && brlist__new(&restored) < 0) return BRERROR_NO_MEMORY;
  for (QXTaskDocTask &record : records) {
    HBRef<IQXClientTaskReference> source;
    // An equal-id reference already in the tree is reused; otherwise the reference is built from
    // the record.
    if (!record.source.id.empty()) getSource(source.out(), record.source.id.c_str());
    if (!source) {
      IQXClientTaskReferenceMutable *built = nullptr;
      if (qxtaskdoc__buildReference(record.source, &built) < 0) continue;
      source.reset(built);
    }
    QXClientTask *task = nullptr;
    if (!factory_.newAutoImportTask ||
        factory_.newAutoImportTask(&task, record.id.c_str(),
                                   static_cast<QXClientTaskClass_e>(record.taskClass),
                                   static_cast<uint32_t>(record.flags), source.get(),
                                   record.destination.get(), this) < 0) {
      continue;
    }
    HBRef<QXClientTask> held(task);
    // The stored state is set before queueing, so the queue and its pings see it from the start.
    task->restoreTaskState(static_cast<QXClientTaskState_e>(record.state));
    if (queueTask(task, 0, QXCLIENTTASK_TYPE_AUTOIMPORT) < 0) continue;
    // Non-zero asks a canceling or canceled task to cancel, and zero is asked of live or finished
    // ones; paused and unknown states are left alone. In the base class zero is unsupported.
    switch (record.state) {
      case QXCLIENTTASK_STATE_PENDING:
      case QXCLIENTTASK_STATE_PREPARING:
      case QXCLIENTTASK_STATE_RUNNING:
      case QXCLIENTTASK_STATE_FINISHED: task->setTaskPaused(0); break;
      case QXCLIENTTASK_STATE_CANCELING:
      case QXCLIENTTASK_STATE_CANCELED: task->setTaskPaused(1); break;
      default: break;
    }
    // The list takes over the held count; if appending fails, held drops it.
    if (restored && brlist__append(restored, asEntry(task)) == BRERROR_NONE) held.release();
  }
  if (out) {
    auto *iter = new (std::nothrow)
        HBListIterator(restored, HBTYPE_IID_IHBOBJ, HBLISTITER_OWNS_LIST, nullptr);
    if (!iter) {
      while (void *entry = brlist__pop(restored)) asTask(entry)->dnref();
      brlist__destroy(restored);
      return BRERROR_NO_MEMORY;
    }
    *out = iter;
  }
  return BRERROR_NONE;
}

// Reuses the id of the source in the auto-import document whose class equals cls; when several
// match, the last one wins. Without a match, or with a null cls, a fresh random id is written
// instead, cut to size by snprintf.
brerror_t QXClientTaskQueue::getIdFromRegistry(const char *cls, char *id, int size, unsigned) {
  if (!id || size <= 0) return BRERROR_NONE;
  std::string text;
  std::vector<QXTaskDocTask> records;
  if (cls && readDocument(nullptr, QXTASKDOC_AUTOIMPORTS, &text))
    qxtaskdoc__readAutoImports(text.data(), text.size(), &records);
  const std::string *found = nullptr;
  for (const QXTaskDocTask &record : records) {
    if (record.source.hasClass && record.source.cls == cls) found = &record.source.id;
  }
  if (found) {
    snprintf(id, static_cast<size_t>(size), "%s", found->c_str());
    return BRERROR_NONE;
  }
  char fresh[QXCLIENTTASK_ID_MAX + 1] = "";
  qxclienttask__newID(fresh, sizeof fresh);
  snprintf(id, static_cast<size_t>(size), "%s", fresh);
  return BRERROR_NONE;
}
