// qxclienttaskqueue: the owner of every transfer task of the application.
// It keeps three task lists (import, auto-import, export) and the user's
// saved sources, runs tasks one at a time, in the order they were queued, on
// its one worker thread "TQUEUE", pings every task about every 10 seconds,
// and keeps the sources and the auto-imports in the configuration store
// ("usersources", "autoimports") across restarts and changes of user.
//
// Ownership: each list holds one count on each of its tasks, the sources
// tree one on each reference, each waiting message one on its task; the
// worker thread holds one count on the queue until it ends, so the queue
// lives until shutdownNow() has been called and the last count dropped.
//
// Threads: every operation may be called from any thread (the user
// interface's, and the worker's through the tasks). The queue lock guards
// the three lists, the sources tree and the token; it is never held while a
// task method runs or the store is written (snapshots with counts are taken
// first). The message queue has its own lock. Only the worker calls runTask,
// so no two runs overlap. The shutdown lock serialises shutdownNow.
#pragma once

#include <cstdint>

#include "base/brlist.h"
#include "base/brmsgqueue.h"
#include "base/brrbtree.h"
#include "base/brthread.h"
#include "data/hblistiter.h"
#include "data/hbproperties.h"
#include "qximport/hbkxuri.h"
#include "qximport/qxclienttask.h"

class QXClientTaskQueue;

// Creation flags.
constexpr uint32_t QXCLIENTTASKQUEUE_NEVER_PERSIST = 0x2;
// removeTask flags.
enum : unsigned {
  QXCLIENTTASKQUEUE_REMOVE_WAIT = 0x4,  // the caller will wait; no effect here
  QXCLIENTTASKQUEUE_REMOVE_CANCEL = 0x8,
  QXCLIENTTASKQUEUE_REMOVE_FORGET = 0x10,
};
// persistSource flags.
constexpr unsigned QXCLIENTTASKQUEUE_PERSIST_NOW = 0x1;

// Messages the worker can hold before queueing fails.
constexpr int32_t QXCLIENTTASKQUEUE_CAPACITY = 20;
// The worker pings every task when this much time has gone by.
constexpr int32_t QXCLIENTTASKQUEUE_PING_MS = 10000;

// How tasks of each kind are made; the import, export and auto-import
// modules provide them. A null entry makes that kind unavailable.
struct QXClientTaskFactory {
  brerror_t (*newImportTask)(QXClientTask **out, const char *id, QXClientTaskClass_e cls,
                             uint32_t flags, IQXClientTaskReference *source, IHBKXURI *dest,
                             QXClientTaskQueue *queue);
  brerror_t (*newExportTask)(QXClientTask **out, IQXClientTaskReference *source, IHBURI *dest,
                             QXClientTaskQueue *queue);
  brerror_t (*newAutoImportTask)(QXClientTask **out, const char *id, QXClientTaskClass_e cls,
                                 uint32_t flags, IQXClientTaskReference *source, IHBKXURI *dest,
                                 QXClientTaskQueue *queue);
};

struct QXClientTaskQueueOptions {
  const QXClientTaskFactory *factory = nullptr;  // null: the process default
  int32_t pingIntervalMs = QXCLIENTTASKQUEUE_PING_MS;
  // The millisecond clock of the ping budget; null: brthread__getticks.
  int64_t (*now)(void *user) = nullptr;
  void *clockUser = nullptr;
};

class IQXClientTaskQueue : public IHBObj {
 public:
  // Persists (unless never-persist), cancels and removes every task, stops
  // the worker and waits for it. Later calls do nothing.
  virtual brerror_t shutdownNow() = 0;
  // The signed-in user changed (null: signed out). A different token
  // persists both documents under the old one, then restores the
  // auto-imports for the new one.
  virtual brerror_t setValtoken(const char *token) = 0;
  virtual brerror_t getTask(IQXClientTask **out, const char *id) = 0;
  // A snapshot iterator of one list; BRERROR_NO_ENTRY for other types.
  virtual brerror_t getTaskQueue(QXClientTaskType_e type, IHBIter **out) = 0;
  virtual brerror_t removeTask(IQXClientTask *task, unsigned flags) = 0;
  virtual brerror_t iterateSources(IHBIter **out) = 0;
  virtual brerror_t getSource(IQXClientTaskReference **out, const char *id) = 0;
  virtual brerror_t persistSource(IQXClientTaskReference *ref, unsigned flags) = 0;
  virtual brerror_t forgetSource(IQXClientTaskReference *ref) = 0;
  virtual brerror_t createReference(IQXClientTaskReferenceMutable **out, const char *cls,
                                    const char *name, const char *id, int persist) = 0;
  virtual brerror_t queueNewImportTask(IQXClientTask **out, IQXClientTaskReference *src,
                                       IHBKXURI *dest, QXClientTaskClass_e cls, unsigned flags) = 0;
  virtual brerror_t queueNewExportTask(IQXClientTask **out, IQXClientTaskReference *src,
                                       IHBURI *dest) = 0;
  virtual brerror_t queueNewAutoImportTask(IQXClientTask **out, IQXClientTaskReference *src,
                                           IHBKXURI *dest, QXClientTaskClass_e cls,
                                           unsigned flags) = 0;
  // Writes the "autoimports" document into `store` (null: the process
  // store) from `tasks` (null: the auto-import list). The store's failure is
  // logged and returned; the previous document then stays as it was.
  virtual brerror_t persistAutoImports(HBProperties *store, IHBIter *tasks) = 0;
  // Re-creates and queues the stored auto-imports; with `out`, also hands
  // them back. A missing or unreadable document restores nothing (success).
  virtual brerror_t restoreAutoImports(HBProperties *store, IHBIter **out) = 0;
  // The reference id of the stored auto-import whose source class is `cls`
  // (the last one), else a fresh id; cut to `size` - 1 characters.
  virtual brerror_t getIdFromRegistry(const char *cls, char *id, int size, unsigned flags) = 0;
};

class QXClientTaskQueue final : public HBObject<QXClientTaskQueue, IQXClientTaskQueue> {
 public:
  using Interfaces = HBIfcTable<HBIfc<IQXClientTaskQueue, HBTYPE_IID_IHBOBJ>>;

  brerror_t shutdownNow() override;
  brerror_t setValtoken(const char *token) override;
  brerror_t getTask(IQXClientTask **out, const char *id) override;
  brerror_t getTaskQueue(QXClientTaskType_e type, IHBIter **out) override;
  brerror_t removeTask(IQXClientTask *task, unsigned flags) override;
  brerror_t iterateSources(IHBIter **out) override;
  brerror_t getSource(IQXClientTaskReference **out, const char *id) override;
  brerror_t persistSource(IQXClientTaskReference *ref, unsigned flags) override;
  brerror_t forgetSource(IQXClientTaskReference *ref) override;
  brerror_t createReference(IQXClientTaskReferenceMutable **out, const char *cls, const char *name,
                            const char *id, int persist) override;
  brerror_t queueNewImportTask(IQXClientTask **out, IQXClientTaskReference *src, IHBKXURI *dest,
                               QXClientTaskClass_e cls, unsigned flags) override;
  brerror_t queueNewExportTask(IQXClientTask **out, IQXClientTaskReference *src,
                               IHBURI *dest) override;
  brerror_t queueNewAutoImportTask(IQXClientTask **out, IQXClientTaskReference *src, IHBKXURI *dest,
                                   QXClientTaskClass_e cls, unsigned flags) override;
  brerror_t persistAutoImports(HBProperties *store, IHBIter *tasks) override;
  brerror_t restoreAutoImports(HBProperties *store, IHBIter **out) override;
  brerror_t getIdFromRegistry(const char *cls, char *id, int size, unsigned flags) override;

  // With a list type, adds the task to that list, then posts it for a run
  // (one count for the message). A full message queue is logged ("No root
  // in queue") and returned; the task is then in no list. `wait` has no
  // effect.
  brerror_t queueTask(QXClientTask *task, int wait, QXClientTaskType_e list);
  // Posts the task again; the lists are not touched.
  brerror_t reQueueTask(QXClientTask *task);
  // The store's failure is logged and returned.
  brerror_t persistUserSources();
  brerror_t restoreUserSources();
  void cancelAndRemoveAllTasks();
  void pingTasks();

 private:
  friend brerror_t QXClientTaskQueue__newWithOptions(QXClientTaskQueue **, uint32_t,
                                                     const QXClientTaskQueueOptions *);
  QXClientTaskQueue(uint32_t flags, const QXClientTaskQueueOptions &options);
  ~QXClientTaskQueue() override;

  brerror_t start();
  static void *threadMain(void *self);
  void run();
  int64_t now() const;
  brlist_t *listFor(int32_t type);
  brerror_t post(QXClientTask *task);
  brerror_t writeDocument(HBProperties *store, const char *key, const std::string &text);
  // The stored document at `key` of `store` (null: the process store);
  // false when there is none.
  bool readDocument(HBProperties *store, const char *key, std::string *out);
  brerror_t queueNew(IQXClientTask **out, QXClientTask *task, QXClientTaskType_e list);

  const uint32_t flags_;
  QXClientTaskFactory factory_;
  const int32_t pingIntervalMs_;
  int64_t (*const clock_)(void *);
  void *const clockUser_;

  brmutex_t lock_;
  brlist_t imports_;          // QXClientTask as IHBObj; guarded by lock_
  brlist_t autoImports_;      // guarded by lock_
  brlist_t exports_;          // guarded by lock_
  brrbtree_t sources_;        // id -> IQXClientTaskReference; guarded by lock_
  char *valtoken_ = nullptr;  // guarded by lock_

  // Posting and closing meet under shutdownLock_: nothing is posted once
  // closing_ is set, and the message queue is destroyed only after the
  // worker has been joined. The worker reads messages_ without the lock.
  brmutex_t shutdownLock_;
  bool closing_ = false;             // guarded by shutdownLock_
  brmsgqueue_t messages_ = nullptr;  // set before the worker starts
  brthread_t thread_ = nullptr;      // guarded by shutdownLock_
};

// The factory used by queues created without one (null: none).
void QXClientTaskQueue__setDefaultFactory(const QXClientTaskFactory *factory);
// Creates the queue, starts its worker and restores the saved sources.
brerror_t QXClientTaskQueue__new(QXClientTaskQueue **out, uint32_t flags);
brerror_t QXClientTaskQueue__newWithOptions(QXClientTaskQueue **out, uint32_t flags,
                                            const QXClientTaskQueueOptions *options);
