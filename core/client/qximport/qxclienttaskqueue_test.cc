/*
 * Tests for QXClientTaskQueue, run against a fixture that starts a real queue on a store that
 * TaskStoreTest provides. The queue's factory is replaced by kFactory, so every task the queue
 * creates is a TestTask that reports to the fixture's TaskJournal. Each test waits on that journal
 * for runs and notes the queue produces on its own thread. The tests cover run order, idle pings,
 * the run-time budget, the message-queue limit, and how sources and auto-imports are written to
 * and restored from the store. They also cover restored task states and a failing store write.
 */
#include "qximport/qxclienttaskqueue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "qximport/qxtaskdoc.h"
#include "qximport/qxtasktesting.h"
#include "testing/brlog_testing.h"

namespace {

// Global because the factory entries are plain function pointers with no user context. SetUp
// points it at the fixture's journal, and TearDown clears it only after the queue has stopped.
TaskJournal *g_journal = nullptr;

// Factory entry for plain imports: it ignores the queue argument and always succeeds.
brerror_t newImport(QXClientTask **out, const char *id, QXClientTaskClass_e cls, uint32_t flags,
                    IQXClientTaskReference *src, IHBKXURI *dest, QXClientTaskQueue *) {
  *out = new TestTask(id, QXCLIENTTASK_TYPE_IMPORT, cls, flags, src, dest, g_journal);
  return BRERROR_NONE;
}
brerror_t newAutoImport(QXClientTask **out, const char *id, QXClientTaskClass_e cls, uint32_t flags,
                        IQXClientTaskReference *src, IHBKXURI *dest, QXClientTaskQueue *) {
  *out = new TestTask(id, QXCLIENTTASK_TYPE_AUTOIMPORT, cls, flags, src, dest, g_journal);
  return BRERROR_NONE;
}
// Built once and shared by every queue the fixture starts; start() writes its address into the
// options.
const QXClientTaskFactory kFactory = {newImport, nullptr, newAutoImport};

std::atomic<int64_t> g_clock{0};
// Lets a test drive the queue's clock by hand through g_clock; the context pointer is ignored.
int64_t fakeClock(void *) { return g_clock.load(); }

// On a parse failure the test is marked failed and the returned holder is empty.
HBRef<IHBKXURI> kx(const char *text) {
  IHBKXURI *uri = nullptr;
  EXPECT_EQ(HBKXURI__newFromString(&uri, text), BRERROR_NONE);
  return HBRef<IHBKXURI>(uri);
}

class QXClientTaskQueueTest : public TaskStoreTest {
 protected:
  void SetUp() override {
    TaskStoreTest::SetUp();
    g_journal = &journal_;
  }
  // The queue is stopped before the journal pointer is cleared, so the queue thread never reports
  // to a dangling journal.
  void TearDown() override {
    stop();
    g_journal = nullptr;
    TaskStoreTest::TearDown();
  }
  // Any factory in the caller's options is overwritten with kFactory.
  void start(QXClientTaskQueueOptions options = {}) {
    options.factory = &kFactory;
    ASSERT_EQ(QXClientTaskQueue__newWithOptions(&queue_, 0, &options), BRERROR_NONE);
  }
  // Safe to call twice, since queue_ is reset to null after its reference is dropped; the tests
  // restart the queue this way.
  void stop() {
    if (!queue_) return;
    queue_->shutdownNow();
    queue_->dnref();
    queue_ = nullptr;
  }
  // Makes a reference of class cls, with an optional fixed id, holding one file URL for path. The
  // caller receives its own reference.
  HBRef<IQXClientTaskReferenceMutable> source(const char *cls, const std::string &path,
                                              const char *id = nullptr, int persist = 1) {
    IQXClientTaskReferenceMutable *ref = nullptr;
    EXPECT_EQ(queue_->createReference(&ref, cls, nullptr, id, persist), BRERROR_NONE);
    IHBURL *url = nullptr;
    EXPECT_EQ(HBURL__newFileURL(&url, path.c_str()), BRERROR_NONE);
    ref->appendURI(url);
    url->dnref();
    return HBRef<IQXClientTaskReferenceMutable>(ref);
  }
  // Queues a fresh user-class import directly, bypassing the factory, and keeps a reference so the
  // test can inspect the task afterwards.
  HBRef<TestTask> queued(const char *id) {
    auto *task = new TestTask(id, QXCLIENTTASK_TYPE_IMPORT, QXCLIENTTASK_CLASS_USER, 0, nullptr,
                              nullptr, &journal_);
    HBRef<TestTask> held(task);
    EXPECT_EQ(queue_->queueTask(task, 0, QXCLIENTTASK_TYPE_IMPORT), BRERROR_NONE);
    return held;
  }
  // Returns -1 when the queue has no list for the type; otherwise it counts the entries by walking
  // the iterator to its end.
  int listLength(QXClientTaskType_e type) {
    HBRef<IHBIter> list;
    if (queue_->getTaskQueue(type, list.out()) < 0) return -1;
    int n = 0;
    while (list->getNext(nullptr, nullptr) == BRERROR_NONE) n++;
    return n;
  }

  TaskJournal journal_;
  QXClientTaskQueue *queue_ = nullptr;
};

TEST_F(QXClientTaskQueueTest, TasksRunOneAfterAnotherInOrderOnTheQueueThread) {
  start();
  std::vector<std::string> expected;
  for (int i = 0; i < 12; i++) {
    std::string id = "task" + std::to_string(i);
    queued(id.c_str());
    // Runs are journalled as id@thread, so this also checks that each run happened on the queue's
    // thread.
    expected.push_back(id + "@TQUEUE");
  }
  ASSERT_TRUE(journal_.await([&] { return journal_.runs.size() == expected.size(); }));
  EXPECT_EQ(journal_.runs, expected);
  EXPECT_EQ(listLength(QXCLIENTTASK_TYPE_IMPORT), 12);
  IQXClientTask *found = nullptr;
  ASSERT_EQ(queue_->getTask(&found, "task7"), BRERROR_NONE);
  HBRef<IQXClientTask> held(found);
  EXPECT_EQ(queue_->getTask(nullptr, "task99"), BRERROR_NO_ENTRY);
  // A type value the queue has no list for makes getTaskQueue fail, so listLength yields -1.
  EXPECT_EQ(listLength(static_cast<QXClientTaskType_e>(4)), -1);

  // Removing with cancel and forget: the task learns both, leaves its list.
  ASSERT_EQ(
      queue_->removeTask(found, QXCLIENTTASKQUEUE_REMOVE_CANCEL | QXCLIENTTASKQUEUE_REMOVE_FORGET),
      BRERROR_NONE);
  EXPECT_EQ(found->getTaskState(), QXCLIENTTASK_STATE_CANCELED);
  EXPECT_EQ(journal_.count(journal_.notes, "task7:5"), 1u);
  EXPECT_EQ(listLength(QXCLIENTTASK_TYPE_IMPORT), 11);
  // Not in its list any more: notified again, and the list's error.
  EXPECT_EQ(queue_->removeTask(found, 0), BRERROR_NO_ENTRY);
  EXPECT_EQ(journal_.count(journal_.notes, "task7:4"), 1u);
}

TEST_F(QXClientTaskQueueTest, EveryTaskIsPingedOnTheQueueThreadWhileIdle) {
  QXClientTaskQueueOptions options;
  options.pingIntervalMs = 20;
  start(options);
  HBRef<TestTask> a = queued("a");
  HBRef<TestTask> b = queued("b");
  // Each of the two tasks must gather at least three "id:3" notes; with a 20 ms interval the queue
  // has to come back to idle repeatedly.
  ASSERT_TRUE(journal_.await([&] {
    return journal_.count(journal_.notes, "a:3") >= 3 && journal_.count(journal_.notes, "b:3") >= 3;
  }));
}

TEST_F(QXClientTaskQueueTest, ARunLongerThanTheBudgetIsFollowedByAPing) {
  // The budget runs on a clock the test moves: without a run nothing
  // happens; a run that takes 10.5 s of it brings the ping at once.
  g_clock = 1000000;
  QXClientTaskQueueOptions options;
  options.now = fakeClock;
  start(options);
  // Only the run of "long" moves the clock, from 1000000 to 1010500 ms; "short" runs in zero clock
  // time, so no "short:3" note appears after it.
  journal_.onRun = [](const char *id) {
    if (std::string(id) == "long") g_clock += 10500;
  };
  queued("short");
  ASSERT_TRUE(journal_.await([&] { return journal_.runs.size() == 1; }));
  EXPECT_EQ(journal_.count(journal_.notes, "short:3"), 0u);
  queued("long");
  ASSERT_TRUE(journal_.await([&] { return journal_.count(journal_.notes, "long:3") == 1; }));
  // The ping after the long run reaches every queued task, including "short", which had already
  // finished.
  EXPECT_EQ(journal_.count(journal_.notes, "short:3"), 1u);
}

TEST_F(QXClientTaskQueueTest, AFullMessageQueueRefusesTheTwentyFirstTask) {
  start();
  std::mutex gate;
  // The test holds the gate from the start, so the blocker's onRun stalls on it and keeps the
  // queue thread busy until the unlock below.
  std::unique_lock<std::mutex> closed(gate);
  std::atomic<bool> blocking{false};
  journal_.onRun = [&](const char *id) {
    if (std::string(id) != "blocker") return;
    blocking = true;
    journal_.changed.notify_all();
    std::lock_guard<std::mutex> wait(gate);
  };
  queued("blocker");
  ASSERT_TRUE(journal_.await([&] { return blocking.load(); }));
  // With the queue thread held, these tasks fill the message queue exactly to its capacity.
  for (int i = 0; i < QXCLIENTTASKQUEUE_CAPACITY; i++) queued(("w" + std::to_string(i)).c_str());

  BRLogCapture log(BRLOG_WARNING, "TASKQ");
  auto *extra = new TestTask("extra", QXCLIENTTASK_TYPE_IMPORT, QXCLIENTTASK_CLASS_USER, 0, nullptr,
                             nullptr, &journal_);
  HBRef<TestTask> held(extra);
  // Once the queue is full, queueTask fails, logs a warning and does not list the task.
  EXPECT_LT(queue_->queueTask(extra, 0, QXCLIENTTASK_TYPE_IMPORT), 0);
  EXPECT_TRUE(log.contains("TASKQ|2|    Task[extra] -- No root in queue for task...\n"));
  EXPECT_EQ(queue_->getTask(nullptr, "extra"), BRERROR_NO_ENTRY);
  // The factory form still reports success and leaves `out` alone.
  HBRef<IQXClientTaskReferenceMutable> src = source("photo", "/pictures");
  // A non-null marker value, so the check below proves that the factory path wrote nothing through
  // out.
  IQXClientTask *out = reinterpret_cast<IQXClientTask *>(0x1);
  EXPECT_EQ(queue_->queueNewImportTask(&out, src.get(), kx("vqzkx://D:S:0").get(),
                                       QXCLIENTTASK_CLASS_PHOTO, 0),
            BRERROR_NONE);
  EXPECT_EQ(out, reinterpret_cast<IQXClientTask *>(0x1));
  // Only the blocker and the loop's tasks are listed; neither the refused task nor the factory
  // task was added.
  EXPECT_EQ(listLength(QXCLIENTTASK_TYPE_IMPORT), 1 + QXCLIENTTASKQUEUE_CAPACITY);
  closed.unlock();
  // Opening the gate lets the blocker finish, and the listed tasks then drain: 21 runs in all.
  ASSERT_TRUE(journal_.await([&] { return journal_.runs.size() == 21; }));
}

TEST_F(QXClientTaskQueueTest, SetValtokenWritesBothDocumentsAndRestoresThemForTheUser) {
  start();
  ASSERT_EQ(queue_->setValtoken("token-one"), BRERROR_NONE);
  HBRef<IQXClientTaskReferenceMutable> src = source("music", "/home/u/Music", "ref-music");
  ASSERT_EQ(queue_->persistSource(src.get(), 0), BRERROR_NONE);
  IQXClientTask *task = nullptr;
  ASSERT_EQ(queue_->queueNewAutoImportTask(&task, src.get(), kx("vqzkx://D:S:F").get(),
                                           QXCLIENTTASK_CLASS_MUSIC, 0x11),
            BRERROR_NONE);
  HBRef<IQXClientTask> held(task);
  const std::string id = task->getTaskID();
  ASSERT_TRUE(journal_.await([&] { return journal_.runs.size() == 1; }));
  const std::string ref =
      "{\"taskRefID\":\"ref-music\",\"taskRefClass\":\"music\",\"taskRefURIs\":"
      "[\"file:///home/u/Music\"]}";
  // The document stores numbers as decimal text: flags 0x11 appear as "17", and the source
  // reference is embedded whole.
  EXPECT_EQ(stored("autoimports"), "{\"autoImports\":[{\"taskID\":\"" + id +
                                       "\",\"taskClass\":\"1\",\"taskFlags\":\"17\","
                                       "\"taskState\":\"0\",\"taskSrcRef\":" +
                                       ref + ",\"taskDestURI\":\"vqzkx://D:S:F\"}]}");
  EXPECT_EQ(stored("usersources"), "{\"userSources\":[" + ref + "]}");

  // The same token again: nothing is written.
  store_->putProperty("usersources", "sentinel");
  ASSERT_EQ(queue_->setValtoken("token-one"), BRERROR_NONE);
  EXPECT_EQ(stored("usersources"), "sentinel");
  // Another user: both documents are written first.
  ASSERT_EQ(queue_->setValtoken("token-two"), BRERROR_NONE);
  EXPECT_EQ(stored("usersources"), "{\"userSources\":[" + ref + "]}");

  char found[64] = "";
  // A known class returns the id of its persisted source.
  queue_->getIdFromRegistry("music", found, sizeof found, 0);
  EXPECT_STREQ(found, "ref-music");
  queue_->getIdFromRegistry("movie", found, sizeof found, 0);
  // For a class with no source, a 32-character id is still written into the buffer.
  EXPECT_EQ(strlen(found), 32u);

  // After a restart the sources come back at once, the auto-import with the
  // next sign-in, sharing the restored source.
  held.reset();
  stop();
  start();
  IQXClientTaskReference *restoredSource = nullptr;
  ASSERT_EQ(queue_->getSource(&restoredSource, "ref-music"), BRERROR_NONE);
  HBRef<IQXClientTaskReference> heldSource(restoredSource);
  // Sources are restored when the queue starts, but auto-imports stay absent until a token is set.
  EXPECT_EQ(listLength(QXCLIENTTASK_TYPE_AUTOIMPORT), 0);
  ASSERT_EQ(queue_->setValtoken("token-one"), BRERROR_NONE);
  IQXClientTask *back = nullptr;
  ASSERT_EQ(queue_->getTask(&back, id.c_str()), BRERROR_NONE);
  HBRef<IQXClientTask> heldBack(back);
  EXPECT_EQ(back->getTaskClass(), QXCLIENTTASK_CLASS_MUSIC);
  EXPECT_EQ(back->getTaskFlags(), 0x11u);
  IQXClientTaskReference *backSource = nullptr;
  ASSERT_EQ(back->getTaskSource(&backSource), BRERROR_NONE);
  HBRef<IQXClientTaskReference> heldBackSource(backSource);
  // The restored auto-import shares the very source object restored at start-up, not a copy with
  // the same id.
  EXPECT_EQ(backSource, restoredSource);
}

TEST_F(QXClientTaskQueueTest, RestoredStatesDecideWhatTheTaskDoes) {
  const std::string ref = "{\"taskRefID\":\"r\",\"taskRefURIs\":[\"file:///p\"]}";
  std::string doc = "{\"autoImports\":[";
  for (int state = 0; state <= 6; state++) {
    if (state) doc += ",";
    // Stored state number i is expected back as entry i of `after`.
    doc += "{\"taskID\":\"s" + std::to_string(state) + "\",\"taskClass\":\"0\",\"taskState\":\"" +
           std::to_string(state) + "\",\"taskSrcRef\":" + ref + ",\"taskDestURI\":\"kx://D:S:F\"}";
  }
  // The older form: no "taskDestURI", the destination as a reference.
  doc += ",{\"taskID\":\"old\",\"taskClass\":\"2\",\"taskSrcRef\":" + ref +
         ",\"taskDestRef\":{\"taskRefID\":\"d\",\"taskRefURIs\":[\"vqzkx://D:S:G\"]}}]}";
  store_->putProperty("autoimports", doc.c_str());
  start();
  HBRef<IHBIter> restored;
  // The iterator yields every restored auto-import: the seven state tasks plus "old", giving 8.
  ASSERT_EQ(queue_->restoreAutoImports(nullptr, restored.out()), BRERROR_NONE);
  const QXClientTaskState_e after[] = {
      QXCLIENTTASK_STATE_PENDING,  QXCLIENTTASK_STATE_PREPARING, QXCLIENTTASK_STATE_RUNNING,
      QXCLIENTTASK_STATE_PAUSED,   QXCLIENTTASK_STATE_CANCELING, QXCLIENTTASK_STATE_CANCELED,
      QXCLIENTTASK_STATE_FINISHED,
  };
  for (int state = 0; state <= 6; state++) {
    SCOPED_TRACE(state);
    IQXClientTask *task = nullptr;
    ASSERT_EQ(queue_->getTask(&task, ("s" + std::to_string(state)).c_str()), BRERROR_NONE);
    HBRef<IQXClientTask> held(task);
    EXPECT_EQ(task->getTaskState(), after[state]);
  }
  IQXClientTask *old = nullptr;
  ASSERT_EQ(queue_->getTask(&old, "old"), BRERROR_NONE);
  HBRef<IQXClientTask> heldOld(old);
  IHBURI *dest = nullptr;
  ASSERT_EQ(old->getTaskDestination(&dest), BRERROR_NONE);
  HBRef<IHBURI> heldDest(dest);
  HBRef<IHBStr> text(dest->toString());
  // With no "taskDestURI", the destination is taken from the first URI of "taskDestRef".
  EXPECT_STREQ(text->getString(), "vqzkx://D:S:G");
  int count = 0;
  while (restored->getNext(nullptr, nullptr) == BRERROR_NONE) count++;
  EXPECT_EQ(count, 8);
}

TEST_F(QXClientTaskQueueTest, FiveHundredLongSourcesSurviveARestartByteForByte) {
  start();
  for (int i = 0; i < 500; i++) {
    // 200 characters, with the characters JSON must escape among them.
    std::string path = "/home/u/a\"b\\c\nd\t" + std::to_string(i) + "/";
    // Pads every path to exactly 200 characters. For i = 7 the prefix is 16 characters, then "7/",
    // then 182 copies of 'h'.
    path += std::string(200 - path.size(), static_cast<char>('a' + i % 26));
    ASSERT_EQ(path.size(), 200u);
    // Odd indices get the class "photo" and even ones no class, so both forms go through the round
    // trip.
    HBRef<IQXClientTaskReferenceMutable> ref = source(i % 2 ? "photo" : nullptr, path, nullptr, 1);
    ASSERT_EQ(queue_->persistSource(ref.get(), 0), BRERROR_NONE);
  }
  ASSERT_EQ(queue_->persistUserSources(), BRERROR_NONE);
  const std::string first = stored("usersources");
  EXPECT_GT(first.size(), 500u * 200u);
  stop();
  start();
  HBRef<IHBIter> sources;
  ASSERT_EQ(queue_->iterateSources(sources.out()), BRERROR_NONE);
  int count = 0;
  while (sources->getNext(nullptr, nullptr) == BRERROR_NONE) count++;
  EXPECT_EQ(count, 500);
  // Clearing the stored document forces persistUserSources to write again from the restored
  // sources; a byte-for-byte match shows nothing was lost.
  store_->putProperty("usersources", nullptr);
  ASSERT_EQ(queue_->persistUserSources(), BRERROR_NONE);
  EXPECT_EQ(stored("usersources"), first);
  // The quote, backslash, newline and tab of i = 7 must appear JSON-escaped.
  EXPECT_NE(first.find("\"file:///home/u/a\\\"b\\\\c\\nd\\t7/hhh"), std::string::npos);
}

TEST_F(QXClientTaskQueueTest, AFailedStoreWriteIsReportedAndKeepsThePreviousDocument) {
  start();
  HBRef<IQXClientTaskReferenceMutable> a = source("user", "/a", "ref-a");
  ASSERT_EQ(queue_->persistSource(a.get(), QXCLIENTTASKQUEUE_PERSIST_NOW), BRERROR_NONE);
  const std::string before = stored("usersources");
  // A folder where the store's lock file belongs makes every write fail,
  // whoever runs the test.
  const std::string lock = config_.path() + "/" + kDomain + ".conf.lock";
  // The fixture's store is expected to have created the lock file already; replacing it with a
  // directory makes later writes fail.
  ASSERT_EQ(unlink(lock.c_str()), 0);
  ASSERT_EQ(mkdir(lock.c_str(), 0700), 0);
  HBRef<IQXClientTaskReferenceMutable> b = source("user", "/b", "ref-b");
  BRLogCapture log(BRLOG_ERROR, "TASKQ");
  // With PERSIST_NOW the write happens inside the call, so its failure is returned and logged.
  EXPECT_LT(queue_->persistSource(b.get(), QXCLIENTTASKQUEUE_PERSIST_NOW), 0);
  EXPECT_TRUE(log.contains("Can't store 'usersources'"));
  EXPECT_EQ(stored("usersources"), before);
  // The lock directory is removed so the fixture's teardown sees a normal store directory.
  ASSERT_EQ(rmdir(lock.c_str()), 0);
}

}  // namespace
