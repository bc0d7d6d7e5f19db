/*
 * Exercises the task base class through a test subclass built by a fixture that supplies a
 * configuration store. It covers the cancel state table, the error limit and the error listing,
 * the twenty serialised task fields and the source-URI iterator, fresh and cut ids, refused
 * destination changes, the drive-path guard in appendURI, and progress snapshots. Each case builds
 * new tasks with the fixture's task helper, drives them with the subclass's setters, and reads the
 * results back through the public task interfaces or the RPC field texts.
 */
#include "qximport/qxclienttask.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <string>

#include "qximport/qxtasktesting.h"
#include "testing/brlog_testing.h"

namespace {

// Parses a KX URI and returns the owning reference; if parsing fails, the expectation records it
// and the reference comes back empty.
HBRef<IHBKXURI> kx(const char *text) {
  IHBKXURI *uri = nullptr;
  EXPECT_EQ(HBKXURI__newFromString(&uri, text), BRERROR_NONE);
  return HBRef<IHBKXURI>(uri);
}

HBRef<IHBURL> fileURL(const std::string &path) {
  IHBURL *url = nullptr;
  EXPECT_EQ(HBURL__newFileURL(&url, path.c_str()), BRERROR_NONE);
  return HBRef<IHBURL>(url);
}

class QXClientTaskTest : public TaskStoreTest {
 protected:
  // Every task built here is an import of class photo with flags 0x25, which field 14 shows in
  // decimal as 37. The source and the destination are optional.
  HBRef<TestTask> task(const char *id = "t1", IQXClientTaskReference *source = nullptr,
                       IHBURI *dest = nullptr) {
    return HBRef<TestTask>(new TestTask(id, QXCLIENTTASK_TYPE_IMPORT, QXCLIENTTASK_CLASS_PHOTO,
                                        0x25, source, dest, nullptr));
  }
  // Reads one RPC text field. A negative answer comes back as its code in angle brackets, so a
  // refusal of -6 compares as the string "<-6>".
  std::string field(QXClientTask *t, int index) {
    char text[256];
    brerror_t n = t->getRPCFieldText(index, text, sizeof text);
    return n < 0 ? "<" + std::to_string(n) + ">" : std::string(text);
  }
};

// Walks the cancel table from every state, including one outside the enumeration, and checks that
// a second cancel gives the same answer and state.
TEST_F(QXClientTaskTest, CancelFollowsTheStateTable) {
  struct {
    QXClientTaskState_e from;
    QXClientTaskState_e to;
    bool flag;
    brerror_t result;
  } cases[] = {
      {QXCLIENTTASK_STATE_PENDING, QXCLIENTTASK_STATE_CANCELED, true, BRERROR_NONE},
      {QXCLIENTTASK_STATE_FINISHED, QXCLIENTTASK_STATE_CANCELED, true, BRERROR_NONE},
      {QXCLIENTTASK_STATE_PREPARING, QXCLIENTTASK_STATE_CANCELING, true, BRERROR_NONE},
      {QXCLIENTTASK_STATE_RUNNING, QXCLIENTTASK_STATE_CANCELING, true, BRERROR_NONE},
      {QXCLIENTTASK_STATE_CANCELING, QXCLIENTTASK_STATE_CANCELING, false, BRERROR_NONE},
      {QXCLIENTTASK_STATE_CANCELED, QXCLIENTTASK_STATE_CANCELED, false, BRERROR_NONE},
      {QXCLIENTTASK_STATE_PAUSED, QXCLIENTTASK_STATE_PAUSED, false, BRERROR_BAD_STATE},
      {static_cast<QXClientTaskState_e>(9), static_cast<QXClientTaskState_e>(9), false,
       BRERROR_BAD_STATE},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.from);
    HBRef<TestTask> t = task();
    // restoreTaskState sets the state with no other effect, so cancel starts from exactly the
    // listed state with the cancel flag still clear.
    t->restoreTaskState(c.from);
    EXPECT_EQ(t->cancelTask(), c.result);
    EXPECT_EQ(t->getTaskState(), c.to);
    // Only the four transitions out of pending, finished, preparing and running raise the cancel
    // flag.
    EXPECT_EQ(t->isCanceled(), c.flag);
    // A second cancel changes nothing and answers the same.
    EXPECT_EQ(t->cancelTask(), c.result);
    EXPECT_EQ(t->getTaskState(), c.to);
  }
  // In the base task, setTaskPaused refuses zero, and any non-zero value cancels, which takes a
  // pending task straight to canceled.
  HBRef<TestTask> t = task();
  EXPECT_EQ(t->setTaskPaused(0), BRERROR_UNSUPPORTED);
  EXPECT_EQ(t->setTaskPaused(1), BRERROR_NONE);
  EXPECT_EQ(t->getTaskState(), QXCLIENTTASK_STATE_CANCELED);
}

// Adds limit + 1 errors, the last with a different mask. It runs once with the default limit of
// 100 and once with a limit of 3 taken from the store.
TEST_F(QXClientTaskTest, ErrorsBeyondTheLimitAreCountedButNotListed) {
  for (int limit : {QXCLIENTTASK_DEFAULT_ERROR_LIMIT, 3}) {
    SCOPED_TRACE(limit);
    // The stored "0x3" must yield 3. It has to be in the store before the task is built, because
    // the constructor reads the limit.
    if (limit != QXCLIENTTASK_DEFAULT_ERROR_LIMIT) store_->putProperty("errorlimit", "0x3");
    HBRef<TestTask> t = task();
    EXPECT_EQ(t->getErrorLimit(), limit);
    for (int i = 0; i <= limit; i++) {
      t->fail(("/pictures/" + std::to_string(i) + ".jpg").c_str(),
              i == limit ? QXCLIENTTASK_ERROR_NO_SPACE : QXCLIENTTASK_ERROR_SOURCE);
    }
    // Every error is counted and its mask is ORed in: with limit 3 there are four errors and the
    // mask is 0x20 | 0x02.
    EXPECT_EQ(t->getTaskErrorCount(), limit + 1);
    EXPECT_EQ(t->getTaskErrorMask(), QXCLIENTTASK_ERROR_SOURCE | QXCLIENTTASK_ERROR_NO_SPACE);
    HBRef<IHBIter> errors;
    ASSERT_EQ(t->iterateTaskErrors(errors.out()), BRERROR_NONE);
    int listed = 0;
    std::string lastURI;
    for (;;) {
      void *value = nullptr;
      // Each record is asked for through its serialisable interface. getNext hands over a count,
      // which the reference adopts.
      hbtype_t type = HBTYPE_IID_IHBRPCSERIALIZABLE;
      if (errors->getNext(&type, &value) < 0) break;
      HBRef<IHBRPCSerializable> record(static_cast<IHBRPCSerializable *>(value));
      char text[128];
      ASSERT_GE(record->getRPCFieldText(0, text, sizeof text), 0);
      lastURI = text;
      ASSERT_GE(record->getRPCFieldText(1, text, sizeof text), 0);
      EXPECT_STREQ(text, "32");
      listed++;
    }
    // Only the first limit errors are listed: with limit 3 these are records 0 to 2, all with mask
    // 0x20 shown as "32". The no-space error past the limit is left out.
    EXPECT_EQ(listed, limit);
    EXPECT_EQ(lastURI, "file:///pictures/" + std::to_string(limit - 1) + ".jpg");
  }
}

// Sets up one running task with a two-URI source, a destination, counts, one error, progress and
// the shared timestamp. It then checks all twenty field names and texts in table order.
TEST_F(QXClientTaskTest, SerialisedFieldsShowTheTask) {
  IQXClientTaskReferenceMutable *ref = nullptr;
  ASSERT_EQ(QXClientTaskReference__new(&ref, "src-1", "photo", "Pictures", 1), BRERROR_NONE);
  HBRef<IQXClientTaskReferenceMutable> heldRef(ref);
  ASSERT_EQ(ref->appendURI(fileURL("/home/u/Pictures").get()), BRERROR_NONE);
  // The kx: spelling is shown back as vqzkx: in the serialised URI list below.
  ASSERT_EQ(ref->appendURI(kx("kx://D:S:F").get()), BRERROR_NONE);
  HBRef<IHBKXURI> dest = kx("vqzkx://dev:svc:0");
  HBRef<TestTask> t = task("task-1", ref, dest.get());
  t->setCounts(10, 4);
  t->fail("/home/u/Pictures/a.jpg", QXCLIENTTASK_ERROR_SOURCE);
  t->progressObject()->setSource(fileURL("/home/u/Pictures/b.jpg").get());
  t->progressObject()->setProgress(40);
  t->progressObject()->setState(QXCLIENTTASK_PROGRESS_TRANSCODING);
  t->setState(QXCLIENTTASK_STATE_RUNNING);
  ASSERT_EQ(qxclienttask__setTimestamp(1300000000123LL), BRERROR_NONE);

  // A null entry marks an object field, whose text read is refused. finished and cancelled are
  // empty for a running task, and "37" is the 0x25 flags.
  const char *expected[] = {"task-1",
                            "",
                            "1",
                            "",
                            "10",
                            "4",
                            "file:///home/u/Pictures/b.jpg",
                            "1",
                            "32",
                            "1",
                            "src-1",
                            "import",
                            "running",
                            "photo",
                            "37",
                            "40",
                            "transcoding",
                            nullptr,
                            "vqzkx://dev:svc:0",
                            "1300000000123"};
  const HBRPCSerializableField_s *table = t->getRPCFieldTable();
  const char *names[] = {"taskid",        "finished",    "running",     "cancelled",
                         "totfiles",      "currfileidx", "currentfile", "errors",
                         "errormask",     "skipped",     "sourceid",    "type",
                         "state",         "taskclass",   "flags",       "currentfileprogress",
                         "progressstate", "srcuris",     "desturi",     "timestamp"};
  for (int i = 0; i < 20; i++) {
    SCOPED_TRACE(names[i]);
    EXPECT_STREQ(table[i].name, names[i]);
    if (expected[i]) {
      EXPECT_EQ(field(t.get(), i), expected[i]);
    }
  }
  // The table ends with a null name at index 20, and a text read at that index answers -3.
  EXPECT_EQ(table[20].name, nullptr);
  EXPECT_EQ(field(t.get(), 17), "<-6>");
  EXPECT_EQ(field(t.get(), 20), "<-3>");
  void *list = nullptr;
  // An object read of a text field is refused. Field 17 yields an iterator that also answers the
  // named-argument interface, under the field's name, and gives each URI as a string.
  EXPECT_EQ(t->getRPCFieldObject(0, HBTYPE_ANY, &list), BRERROR_INVALID_ARGUMENT);
  ASSERT_EQ(t->getRPCFieldObject(17, HBTYPE_IID_IHBITER, &list), BRERROR_NONE);
  HBRef<IHBIter> uris(static_cast<IHBIter *>(list));
  void *named = nullptr;
  ASSERT_EQ(uris->getifc(HBTYPE_IID_IHBNAMEDARGUMENT, &named), BRERROR_NONE);
  HBRef<IHBNamedArgument> name(static_cast<IHBNamedArgument *>(named));
  EXPECT_STREQ(name->getNamedArgumentName(), "srcuris");
  std::vector<std::string> texts;
  for (;;) {
    void *value = nullptr;
    hbtype_t type = HBTYPE_STRING;
    if (uris->getNext(&type, &value) < 0) break;
    texts.push_back(static_cast<const char *>(value));
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"file:///home/u/Pictures", "vqzkx://D:S:F"}));

  // Derived flags follow the state; a paused task shows "unknown".
  t->restoreTaskState(QXCLIENTTASK_STATE_CANCELING);
  // In the canceling state two of the three derived flags read "1" and the third is empty.
  EXPECT_EQ(field(t.get(), 1) + field(t.get(), 2) + field(t.get(), 3), "11");
  t->restoreTaskState(QXCLIENTTASK_STATE_PAUSED);
  EXPECT_EQ(field(t.get(), 12), "unknown");
  // The timestamp is one value for every task, from its own domain, never
  // from the application's store.
  EXPECT_EQ(field(task("other").get(), 19), "1300000000123");
  EXPECT_EQ(stored("timestamp"), "<absent>");
}

// Sixty-four tasks with null ids must get 64 distinct 32-digit lower-case hex ids. A 37-character
// id keeps only its first 36 characters, so the trailing y is dropped.
TEST_F(QXClientTaskTest, IdsAreFreshRandomHexAndLongIdsAreCut) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; i++) {
    HBRef<TestTask> t = task(nullptr);
    std::string id = t->getTaskID();
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
  std::string longID(37, 'x');
  longID.back() = 'y';
  EXPECT_EQ(std::string(task(longID.c_str())->getTaskID()), std::string(36, 'x'));
}

// The base task accepts no destination change. Null logs one VERIFY failure and is refused; an
// equal destination, in either scheme spelling, is already handled; a different destination, or
// any change on a task without one, is unsupported.
TEST_F(QXClientTaskTest, DestinationChangesAreRefusedByTheBaseTask) {
  HBRef<IHBKXURI> dest = kx("vqzkx://D:S:F");
  HBRef<TestTask> t = task("t", nullptr, dest.get());
  BRLogCapture log(BRLOG_ERROR, "VERIFY");
  EXPECT_EQ(t->setTaskDestination(nullptr), BRERROR_INVALID_ARGUMENT);
  EXPECT_EQ(log.lines.size(), 1u);
  EXPECT_NE(log.lines[0].find("VERIFY(dest!=((brptrint_t)0)) failed!"), std::string::npos);
  EXPECT_EQ(t->setTaskDestination(dest.get()), BRERROR_ALREADY_HANDLED);
  EXPECT_EQ(t->setTaskDestination(kx("kx://D:S:F").get()), BRERROR_ALREADY_HANDLED);
  EXPECT_EQ(t->setTaskDestination(kx("vqzkx://D:S:G").get()), BRERROR_UNSUPPORTED);
  EXPECT_EQ(task("none")->setTaskDestination(dest.get()), BRERROR_UNSUPPORTED);
}

// Builds a mount table with one extra mount at a folder whose name has a blank. It checks that
// appendURI refuses paths there only once the marker file exists in that folder's root.
TEST_F(QXClientTaskTest, AppendURIRefusesPathsInsideAMountedDrive) {
  kxtest::TempDir drive("drive");
  ASSERT_TRUE(drive.ok());
  char real[PATH_MAX];
  // The resolved path is used so that the appended URLs and the mount table spell the folder the
  // same way.
  ASSERT_NE(realpath(drive.path().c_str(), real), nullptr);
  const std::string root = real;
  mkdir((root + "/Photos").c_str(), 0755);
  // The drive is a mount of its own; its folder name has a blank, which the
  // mount table writes as an octal escape.
  const std::string mounted = root + "/My Drive";
  mkdir(mounted.c_str(), 0755);
  std::string escaped = mounted;
  // The octal escape \040 stands for the blank in the table, so the reader has to undo it to match
  // the folder.
  escaped.replace(escaped.find(' '), 1, "\\040");
  const std::string table = drive.path() + "/mountinfo";
  std::ofstream(table) << "22 1 0:21 / / rw - ext4 /dev/sda1 rw\n"
                       << "40 22 0:40 / " << escaped << " rw - fuse.kexarofs kexarofs rw\n";
  // Every drive check below reads this file instead of the system table until it is reset at the
  // end.
  qxclienttask__setMountInfoPath(table.c_str());

  IQXClientTaskReferenceMutable *ref = nullptr;
  ASSERT_EQ(QXClientTaskReference__new(&ref, nullptr, nullptr, nullptr, 0), BRERROR_NONE);
  HBRef<IQXClientTaskReferenceMutable> held(ref);
  // With no marker in its root, the mount alone does not make the path a drive path.
  EXPECT_EQ(ref->appendURI(fileURL(mounted + "/Photos").get()), BRERROR_NONE);
  std::ofstream(mounted + "/" + QXCLIENTTASK_DRIVE_MARKER) << "";
  {
    BRLogCapture log(BRLOG_WARNING, "TASKQ");
    EXPECT_EQ(ref->appendURI(fileURL(mounted + "/Photos").get()), BRERROR_INVALID_ARGUMENT);
    EXPECT_EQ(ref->appendURI(fileURL(mounted).get()), BRERROR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("TASKQ|2|Not allowing autoimporting Kexaro Drive path\n"));
  }
  // Beside the drive, and remote items, are fine.
  EXPECT_EQ(ref->appendURI(fileURL(root + "/Photos").get()), BRERROR_NONE);
  // A sibling whose name merely starts with the mount's name is not inside it, so the match is by
  // whole path components.
  EXPECT_EQ(ref->appendURI(fileURL(mounted + " 2/x").get()), BRERROR_NONE);
  EXPECT_EQ(ref->appendURI(kx("vqzkx://D:S:F").get()), BRERROR_NONE);
  // Four URIs were accepted, so there is no single URI to return.
  EXPECT_EQ(ref->getReferenceQuantity(), 4);
  EXPECT_EQ(ref->getReferenceURI(), nullptr);
  qxclienttask__setMountInfoPath(nullptr);
}

// Checks that setting a URI resets the item percentage and that a snapshot keeps its values after
// the live object changes.
TEST_F(QXClientTaskTest, ProgressSnapshotsCopyAndResetTheItemPercentage) {
  HBRef<TestTask> t = task();
  QXClientTaskProgress *progress = t->progressObject();
  progress->setProgress(55);
  progress->setOverallProgress(20);
  progress->setDestination(kx("vqzkx://D:S:F").get());
  // setDestination put the item percentage back to 0, while the overall percentage stays at 20.
  EXPECT_EQ(progress->getProgress(), 0);
  progress->setProgress(55);
  IQXClientTaskProgress *snap = nullptr;
  ASSERT_EQ(t->getTaskCurrentProgress(&snap), BRERROR_NONE);
  HBRef<IQXClientTaskProgress> held(snap);
  progress->setProgress(90);
  EXPECT_EQ(snap->getProgress(), 55);
  EXPECT_EQ(snap->getOverallProgress(), 20);
  EXPECT_EQ(snap->getState(), QXCLIENTTASK_PROGRESS_SENDING_ORIGINAL);
  HBRef<IHBURI> dest(snap->getDestination());
  ASSERT_TRUE(dest);
  EXPECT_EQ(snap->getSource(), nullptr);
  // No timestamp has been stored here, so the snapshot answers -1.
  EXPECT_EQ(snap->getTimestamp(), -1);
}

}  // namespace
