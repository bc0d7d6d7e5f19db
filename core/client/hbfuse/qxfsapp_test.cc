// The drive core against a real kxcloud with its demo data and a fake clock
// for the cache rules.
#include "hbfuse/qxfsapp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/hblistiter.h"
#include "hbmeta/hbvfs_memmeta.h"
#include "qxfs_testing.h"

namespace {

using qxfstest::AppFixture;

class QXFSAppTest : public AppFixture {};

// The two fixed nodes, the root and Team Folders, are reachable by ID. The two services the
// fixture makes come next, as the first dynamic IDs. A path lookup for the first service hands
// back the very same object.
TEST_F(QXFSAppTest, FixedNodesAndCountersStartWhereTheDriveExpects) {
  START_APP();
  HBRef<IQXFSNode> root(app_->getRootNode());
  ASSERT_TRUE(root);
  EXPECT_EQ(root->getNodeID(), QXFS_NODE_ROOT);
  HBRef<IQXFSNode> team(app_->getNodeByID(QXFS_NODE_TEAM_FOLDERS));
  ASSERT_TRUE(team);
  char name[64];
  EXPECT_STREQ(team->getName(name, sizeof name), "Team Folders");
  // The first dynamic node is 64: the two services took 64 and 65.
  EXPECT_EQ(cloud1_->getNodeID(), 64u);
  EXPECT_EQ(cloud2_->getNodeID(), 65u);
  HBRef<IQXFSNode> same(app_->getNodeByPath("/Kexaro Cloud"));
  EXPECT_EQ(same.get(), static_cast<IQXFSNode *>(cloud1_));
  // Descriptor 64 has never been opened, so the lookup gives null and releasing it fails; only the
  // file release promises the exact BRERROR_NO_ENTRY code.
  EXPECT_EQ(app_->getOpenFile(64), nullptr);
  EXPECT_EQ(app_->releaseOpenFile(64), BRERROR_NO_ENTRY);
  EXPECT_LT(app_->releaseOpenDirectory(64), 0);
  QXFSStatFS figures;
  // No service has reported space yet, so statFS gives these fixed figures; the root refresh test
  // shows they change only once services report space.
  EXPECT_EQ(app_->statFS(&figures), 0);
  EXPECT_EQ(figures.blockSize, 4096u);
  EXPECT_EQ(figures.maxNameLength, 256u);
  EXPECT_EQ(figures.totalBlocks, 0x40000000u);
  EXPECT_EQ(figures.freeFiles, 512000u);
}

// A null, zero, negative or non-numeric value falls back to 16384. Otherwise the prefix picks the
// base: "0x100" is hex 256, "010" is octal 8, "500" is decimal.
TEST_F(QXFSAppTest, NodeCacheSizeParsesAnyBaseAndFallsBackTo16384) {
  EXPECT_EQ(qxfsapp__parseNodeCacheSize(nullptr), 16384);
  EXPECT_EQ(qxfsapp__parseNodeCacheSize("0"), 16384);
  EXPECT_EQ(qxfsapp__parseNodeCacheSize("-5"), 16384);
  EXPECT_EQ(qxfsapp__parseNodeCacheSize("junk"), 16384);
  EXPECT_EQ(qxfsapp__parseNodeCacheSize("0x100"), 256);
  EXPECT_EQ(qxfsapp__parseNodeCacheSize("010"), 8);
  EXPECT_EQ(qxfsapp__parseNodeCacheSize("500"), 500);
}

// A miss is remembered as absent, so a repeat within 60 s costs no getFile call. Once a complete
// listing has been read, any name not in it is absent without asking, for 30 s.
TEST_F(QXFSAppTest, MissingNameAsksOnceWithin60sAndNotAtAllAfterACompleteListing) {
  START_APP();
  EXPECT_FALSE(child(cloud1_, "Nothing Here"));
  EXPECT_FALSE(child(cloud1_, "Nothing Here"));
  EXPECT_EQ(calls_.count("getFile"), 1);
  // 60001 ms is just past the 60 s a remembered miss lasts, so the third lookup asks the service
  // again and the count reaches 2.
  clock_.advance(60001);
  EXPECT_FALSE(child(cloud1_, "Nothing Here"));
  EXPECT_EQ(calls_.count("getFile"), 2);

  std::vector<std::string> names = list(cloud1_);
  EXPECT_EQ(names.size(), 4u);
  // Clears the counter so that only calls made after the complete listing are counted.
  calls_.reset();
  EXPECT_FALSE(child(cloud1_, "Also Missing"));
  EXPECT_EQ(calls_.count("getFile"), 0);
  // Known names still resolve from the cache, byte for byte.
  EXPECT_TRUE(child(cloud1_, "Documents"));
  // Lookups match case exactly: "documents" is not in the listing, so the listing answers it as
  // absent without a call.
  EXPECT_FALSE(child(cloud1_, "documents"));
  EXPECT_EQ(calls_.count("getFile"), 0);
  // 30 s after the listing an absent name is asked again.
  clock_.advance(30001);
  EXPECT_FALSE(child(cloud1_, "Also Missing"));
  // At 30001 ms the listing no longer vouches for absent names, so exactly one getFile goes out.
  EXPECT_EQ(calls_.count("getFile"), 1);
}

// Entries are found by their first 32 bytes without regard to case, but
// answer only for their whole name, byte for byte.
TEST_F(QXFSAppTest, NameEntriesAnswerOnlyForTheirWholeName) {
  START_APP();
  uint64_t parent = cloud1_->getNodeID();
  const char *missing = "Screenshot from 2026-12-13 10-11-13.png";
  // Stores an entry for this name under the service node, stamped with the fake clock's now; the
  // table below shows it reads back as known absent.
  ASSERT_EQ(app_->addNameCache(parent, missing, 0, clock_.now), 0);
  HBRef<IQXFSNode> docs(child(cloud1_, "Documents"));
  ASSERT_TRUE(docs);
  // The first name differs from the cached one only near its end, past the first 32 bytes. The
  // second differs only in case. Both therefore land on the cached entry's bucket, yet each must
  // report "not cached" rather than borrow the entry's answer.
  struct Case {
    const char *name;
    int expected;  // 1 hit, -1 known absent, 0 not cached
  } cases[] = {
      {missing, -1},
      {"Screenshot from 2026-12-13 10-11-12.png", 0},
      {"screenshot from 2026-12-13 10-11-13.png", 0},
      {"Documents", 1},
      {"documents", 0},
      {"DOCUMENTS", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    QXFSNode *hit = nullptr;
    // checkNameCache returns 1 and fills hit on a positive entry, -1 for a known-absent name, and
    // 0 when it has nothing.
    EXPECT_EQ(app_->checkNameCache(parent, c.name, &hit, clock_.now, 0), c.expected);
    // A hit comes back holding a reference, which the loop must drop itself.
    if (hit) hit->dnref();
  }
}

// A listing that spans 30 s between its first and last child does not count as complete for
// answering absent names.
TEST_F(QXFSAppTest, SlowListingDoesNotMakeAbsentNamesLocal) {
  START_APP();
  HBRef<IQXFSOpenDirectory> dir(app_->openDirectory(cloud1_));
  ASSERT_TRUE(dir);
  IQXFSNode *node = nullptr;
  ASSERT_EQ(dir->getNextChildNode(&node), 0);
  node->dnref();
  // Waiting exactly 30000 ms between the first child and the rest is enough to keep the finished
  // listing from vouching for misses.
  clock_.advance(30000);
  while (dir->getNextChildNode(&node) >= 0) node->dnref();
  calls_.reset();
  EXPECT_FALSE(child(cloud1_, "Missing After Slow Listing"));
  EXPECT_EQ(calls_.count("getFile"), 1);
}

// A kept listing may be shown again only while the core itself would answer
// from its last complete listing.
TEST_F(QXFSAppTest, ListingIsFreshFor30sAfterACompleteListingOnly) {
  START_APP();
  uint64_t id = cloud1_->getNodeID();
  // Nothing has been listed under this ID yet, so it is not fresh.
  EXPECT_FALSE(app_->isListingFresh(id));
  ASSERT_EQ(list(cloud1_).size(), 4u);
  EXPECT_TRUE(app_->isListingFresh(id));
  // 29999 ms after the complete listing it is still fresh; the next 2 ms take it to 30001 ms, and
  // freshness ends.
  clock_.advance(29999);
  EXPECT_TRUE(app_->isListingFresh(id));
  clock_.advance(2);
  EXPECT_FALSE(app_->isListingFresh(id));
  // A new complete listing restarts the 30 s window.
  ASSERT_EQ(list(cloud1_).size(), 4u);
  EXPECT_TRUE(app_->isListingFresh(id));
  // An ID the core has never listed is never fresh.
  EXPECT_FALSE(app_->isListingFresh(0xdead));

  // A listing read partly, or slowly, leaves the last complete one standing
  // only for its own 30 s.
  clock_.advance(30001);
  HBRef<IQXFSOpenDirectory> dir(app_->openDirectory(cloud1_));
  ASSERT_TRUE(dir);
  IQXFSNode *node = nullptr;
  ASSERT_EQ(dir->getNextChildNode(&node), 0);
  node->dnref();
  // The last complete listing is already older than 30 s. Opening the directory and reading one
  // child does not renew it.
  EXPECT_FALSE(app_->isListingFresh(id));
  clock_.advance(30000);
  while (dir->getNextChildNode(&node) >= 0) node->dnref();
  // Finishing the listing 30 s after it started still leaves it stale, matching how absent names
  // are treated after a slow listing.
  EXPECT_FALSE(app_->isListingFresh(id));
}

TEST_F(QXFSAppTest, ListingWithEvictedChildrenIsNeverFresh) {
  // With "2" passed to START_APP the metadata cache holds at most two entries, as the flruSize
  // check below shows. Listing four children therefore evicts some of them.
  START_APP({}, "2");
  ASSERT_EQ(list(cloud1_).size(), 4u);
  // A listing whose children's metadata was evicted cannot be served again, so it is never fresh.
  EXPECT_FALSE(app_->isListingFresh(cloud1_->getNodeID()));
}

TEST_F(QXFSAppTest, EvictedMetadataKeepsTheNodeAndItsId) {
  START_APP({}, "2");
  HBRef<IQXFSNode> docs(child(cloud1_, "Documents"));
  ASSERT_TRUE(docs);
  uint64_t id = docs->getNodeID();
  std::vector<std::string> names = list(cloud1_);
  ASSERT_EQ(names.size(), 4u);
  EXPECT_LE(app_->flruSize(), 2u);
  // Node count taken after the listing, so that only the lookups below are counted.
  uint32_t nodes = app_->nodeCount();
  // Documents' metadata went; its node did not.
  HBRef<IQXFSNode> again(child(cloud1_, "Documents"));
  ASSERT_TRUE(again);
  // Documents resolves again to the same node ID, although its metadata was evicted.
  EXPECT_EQ(again->getNodeID(), id);
  char name[64];
  EXPECT_STREQ(again->getName(name, sizeof name), "Documents");
  HBRef<IQXFSNode> welcome(child(again.get(), "Welcome.txt"));
  ASSERT_TRUE(welcome);
  EXPECT_EQ(welcome->getSize(), 44);
  // Only Welcome.txt adds a node: nodes + 1. Documents reuses its existing node.
  EXPECT_EQ(app_->nodeCount(), nodes + 1);
}

// The two names agree on their first 32 characters, 26 letters plus "012345", apart from case.
// They share a cache bucket but must still resolve to separate nodes.
TEST_F(QXFSAppTest, NamesSharingTheirFirst32CharactersResolveToTheirOwnNodes) {
  START_APP();
  HBRef<IQXFSNode> docs(child(cloud1_, "Documents"));
  ASSERT_TRUE(docs);
  const char *first = "abcdefghijklmnopqrstuvwxyz012345-first.txt";
  const char *second = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345-second.txt";
  HBRef<IQXFSNode> a(app_->createChild(docs.get(), first, HBVFS_FILETYPE_FILE));
  HBRef<IQXFSNode> b(app_->createChild(docs.get(), second, HBVFS_FILETYPE_FILE));
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->getNodeID(), b->getNodeID());
  calls_.reset();
  // Two rounds show the answers hold steady from the cache: no getFile for either name.
  for (int round = 0; round < 2; round++) {
    HBRef<IQXFSNode> x(child(docs.get(), first));
    HBRef<IQXFSNode> y(child(docs.get(), second));
    ASSERT_TRUE(x && y);
    EXPECT_EQ(x->getNodeID(), a->getNodeID());
    EXPECT_EQ(y->getNodeID(), b->getNodeID());
  }
  EXPECT_EQ(calls_.count("getFile"), 0);
  // A third name with the same prefix is asked remotely, and is absent.
  EXPECT_FALSE(child(docs.get(), "abcdefghijklmnopqrstuvwxyz012345-third.txt"));
  EXPECT_EQ(calls_.count("getFile"), 1);
}

TEST_F(QXFSAppTest, MovesThatNeedNoCallOrAreRefused) {
  START_APP();
  HBRef<IQXFSNode> docs(child(cloud1_, "Documents"));
  HBRef<IQXFSNode> welcome(child(docs.get(), "Welcome.txt"));
  HBRef<IQXFSNode> camera(child(cloud2_, "Camera"));
  ASSERT_TRUE(docs && welcome && camera);
  calls_.reset();
  // Renaming to the current name succeeds, as does moving to the same parent under the same name;
  // neither reaches the service.
  EXPECT_EQ(app_->renameNode(welcome.get(), "Welcome.txt"), 0);
  EXPECT_EQ(app_->moveNode(welcome.get(), docs.get(), "Welcome.txt", false), 0);
  // A move into a folder of the other service is refused with BRERROR_UNSUPPORTED, again without a
  // service call.
  EXPECT_EQ(app_->moveNode(welcome.get(), camera.get(), "Welcome.txt", false), BRERROR_UNSUPPORTED);
  EXPECT_EQ(calls_.count("moveFile"), 0);
  EXPECT_EQ(calls_.count("getFile"), 0);

  HBRef<IQXFSNode> team(app_->getNodeByID(QXFS_NODE_TEAM_FOLDERS));
  HBRef<IQXFSNode> root(app_->getRootNode());
  // The service node, Team Folders and the root may not be deleted; each gives
  // BRERROR_NOT_AUTHORIZED and no deleteFile goes out.
  for (IQXFSNode *node : {static_cast<IQXFSNode *>(cloud1_), team.get(), root.get()})
    EXPECT_EQ(app_->deleteNode(node), BRERROR_NOT_AUTHORIZED) << node->getNodeID();
  EXPECT_EQ(calls_.count("deleteFile"), 0);
}

TEST_F(QXFSAppTest, RenameMovesTheNameEntry) {
  START_APP();
  HBRef<IQXFSNode> docs(child(cloud1_, "Documents"));
  HBRef<IQXFSNode> file(makeFile(docs.get(), "draft.txt", "draft"));
  ASSERT_TRUE(file);
  // A miss is recorded for "final.txt" first, so the rename must replace that absent entry rather
  // than add beside it.
  EXPECT_FALSE(child(docs.get(), "final.txt"));  // a negative entry first
  ASSERT_EQ(app_->renameNode(file.get(), "final.txt"), 0);
  calls_.reset();
  HBRef<IQXFSNode> renamed(child(docs.get(), "final.txt"));
  ASSERT_TRUE(renamed);
  // The new name resolves from the cache to the same node, with no getFile.
  EXPECT_EQ(renamed->getNodeID(), file->getNodeID());
  EXPECT_EQ(calls_.count("getFile"), 0);
  // The old name no longer resolves, and the content travels with the node.
  EXPECT_FALSE(child(docs.get(), "draft.txt"));
  EXPECT_EQ(readAll(renamed.get()), "draft");
}

TEST_F(QXFSAppTest, ProtectedFolderIsExactlyPloverUnderAServiceRoot) {
  START_APP();
  // Refused through the drive; made directly on the service for the test.
  EXPECT_FALSE(app_->createChild(cloud1_, "Plover", HBVFS_FILETYPE_FOLDER));
  HBRef<IHBMetadataFile> serviceRoot;
  // Fetches the object with ID "0" straight from the service's metadata layer, bypassing the drive
  // core.
  ASSERT_EQ(cloud1_->vfs()->getFileByID(nullptr, "0", 0, serviceRoot.out()), 0);
  HBRef<IHBMetadataFile> made;
  // Creates the folder on the service directly, since createChild above refused the name under a
  // service root.
  ASSERT_EQ(
      cloud1_->vfs()->createObject(nullptr, serviceRoot.get(), "Plover", 1, 0, nullptr, made.out()),
      0);
  HBRef<IQXFSNode> plover(child(cloud1_, "Plover"));
  ASSERT_TRUE(plover);
  calls_.reset();
  // Inside the protected folder, create is refused, and so are delete and rename of the folder
  // itself. None of the three reaches the service.
  EXPECT_FALSE(app_->createChild(plover.get(), "inside.txt", HBVFS_FILETYPE_FILE));
  EXPECT_EQ(app_->deleteNode(plover.get()), BRERROR_NOT_AUTHORIZED);
  EXPECT_EQ(app_->renameNode(plover.get(), "Elsewhere"), BRERROR_NOT_AUTHORIZED);
  EXPECT_EQ(calls_.count("createFile") + calls_.count("deleteFile") + calls_.count("moveFile"), 0);

  // The protection matches the name byte for byte, so lowercase "plover" is an ordinary folder
  // that takes children.
  HBRef<IQXFSNode> lower(app_->createChild(cloud1_, "plover", HBVFS_FILETYPE_FOLDER));
  ASSERT_TRUE(lower);
  HBRef<IQXFSNode> inside(app_->createChild(lower.get(), "inside.txt", HBVFS_FILETYPE_FILE));
  EXPECT_TRUE(inside);
  // "Plover" deeper down is an ordinary folder.
  HBRef<IQXFSNode> docs(child(cloud1_, "Documents"));
  // The same name below Documents is not under a service root, so creating it and writing inside
  // it both work.
  HBRef<IQXFSNode> deep(app_->createChild(docs.get(), "Plover", HBVFS_FILETYPE_FOLDER));
  ASSERT_TRUE(deep);
  HBRef<IQXFSNode> deeper(app_->createChild(deep.get(), "x.txt", HBVFS_FILETYPE_FILE));
  EXPECT_TRUE(deeper);
  // Nothing may be moved into the protected folder.
  EXPECT_EQ(app_->moveNode(deeper.get(), plover.get(), "x.txt", false), BRERROR_NOT_AUTHORIZED);
}

TEST_F(QXFSAppTest, DriveInformationFileIsAMemoryCopyAndIsNotListed) {
  const std::string document =
      "<ZX4417Drive>\n  <version>4.5.5.14</version>\n  <multiservice></multiservice>\n"
      "</ZX4417Drive>\n";
  // The document is set before START_APP, so the app starts with it in place.
  qxfs__setDriveInfo(document.c_str());
  START_APP();
  // Found by path under its fixed ID. Its size is the document's byte count.
  HBRef<IQXFSNode> info(app_->getNodeByPath("/.com.zv.ZX4417Drive"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->getNodeID(), QXFS_NODE_DRIVE_INFO);
  EXPECT_EQ(info->getSize(), (int64_t)document.size());
  HBRef<IQXFSNode> root(app_->getRootNode());
  HBRef<IQXFSNode> byName(child(root.get(), ".com.zv.ZX4417Drive"));
  // A lookup by name under the root gives the same node object as the path lookup.
  EXPECT_EQ(byName.get(), info.get());
  EXPECT_EQ(readAll(info.get()), document);
  std::vector<std::string> names = list(root.get());
  // The root listing leaves the info file out. It shows Team Folders followed by the two services.
  EXPECT_EQ(names, (std::vector<std::string>{"Team Folders", "Kexaro Cloud", "Photos Drive"}));
  // The file is read-only from the drive: truncation is refused.
  EXPECT_EQ(info->setFileSize(0), BRERROR_NOT_AUTHORIZED);
  // A later document shows at once.
  qxfs__setDriveInfo("<ZX4417Drive/>\n");
  // The new document is shown without reopening: 14 characters plus the newline make 15 bytes.
  EXPECT_EQ(info->getSize(), 15);
  EXPECT_EQ(readAll(info.get()), "<ZX4417Drive/>\n");
}

TEST_F(QXFSAppTest, RootRefreshWaitsOneMinuteAfterTheLastUpdate) {
  START_APP();
  std::atomic<int> runs{0};
  // The updater only counts its runs, through the user pointer it is given.
  app_->setTreeUpdater([](QXFSApp *, void *user) { ++*static_cast<std::atomic<int> *>(user); },
                       &runs);
  // start runs the updater once before returning.
  ASSERT_EQ(app_->start(), 0);
  EXPECT_EQ(runs.load(), 1);
  // The figures are the sum of the services under the root.
  QXFSStatFS figures;
  ASSERT_EQ(app_->statFS(&figures), 0);
  EXPECT_EQ(figures.totalBlocks, 0x40000000u);  // no space known yet: unchanged
  // Each service reports space in bytes: 10 and 100 blocks of 4096 for the first, 5 and 50 for the
  // second.
  cloud1_->setSpace(4096 * 10, 4096 * 100);
  cloud2_->setSpace(4096 * 5, 4096 * 50);
  HBRef<IQXFSNode> root(app_->getRootNode());
  // 10 s after the last update, opening the root does not run the updater again.
  clock_.advance(10000);
  HBRef<IQXFSOpenDirectory> dir(app_->openDirectory(root.get()));
  ASSERT_TRUE(dir);
  app_->releaseOpenDirectory(dir->getDirectoryDescriptor());
  EXPECT_EQ(runs.load(), 1);
  // 50 s more makes 60 s since the last update, so this open of the root runs it a second time.
  clock_.advance(50000);
  dir.reset(app_->openDirectory(root.get()));
  ASSERT_TRUE(dir);
  app_->releaseOpenDirectory(dir->getDirectoryDescriptor());
  EXPECT_EQ(runs.load(), 2);
  ASSERT_EQ(app_->statFS(&figures), 0);
  // The sums, traced: total 100 + 50 = 150 blocks, free 10 + 5 = 15 blocks, files 2 × 1024000
  // across the two services.
  EXPECT_EQ(figures.totalBlocks, 150u);
  EXPECT_EQ(figures.freeBlocks, 15u);
  EXPECT_EQ(figures.totalFiles, 2u * 1024000);
  // Not for ordinary folders.
  clock_.advance(60000);
  dir.reset(app_->openDirectory(cloud1_));
  EXPECT_EQ(runs.load(), 2);
}

// Test sink that records the last event and counts events. It counts references without ever
// deleting itself, so it can live on the stack.
class Sink : public IQXFSAppEventSink {
 public:
  int32_t upref() override { return ++refs; }
  int32_t dnref() override { return --refs; }
  brerror_t getifc(hbtype_t, void **) override { return BRERROR_NO_ENTRY; }
  void onQXFSAppEvent(int32_t kind, hbtype_t type, void *data) override {
    lastKind = kind;
    lastType = type;
    lastData = data;
    events++;
  }
  // Starts at 1 for the test's own hold. Adding the sink to the app raises it to 2, and removing
  // it returns it to 1.
  std::atomic<int32_t> refs{1};
  int32_t lastKind = 0;
  hbtype_t lastType = 0;
  void *lastData = nullptr;
  std::atomic<int> events{0};
};

TEST_F(QXFSAppTest, EventSinksHearDispatchesUntilRemoved) {
  START_APP();
  Sink sink;
  // Sent before any sink is added, so nothing hears it.
  app_->dispatchQXFSAppEvent(QXFS_EVENT_USER, QXFS_EVENT_TYPE_MAP, nullptr);
  EXPECT_EQ(app_->addQXFSAppEventSink(&sink), 0);
  // Adding a sink takes a reference on it.
  EXPECT_EQ(sink.refs.load(), 2);
  int marker = 0;
  app_->dispatchQXFSAppEvent(QXFS_EVENT_SERVICE_ADDED, QXFS_EVENT_TYPE_MAP, &marker);
  EXPECT_EQ(sink.events.load(), 1);
  EXPECT_EQ(sink.lastKind, QXFS_EVENT_SERVICE_ADDED);
  EXPECT_EQ(sink.lastType, QXFS_EVENT_TYPE_MAP);
  EXPECT_EQ(sink.lastData, &marker);
  // With a sink the refresh timer is armed again after each update. The
  // first refresh finds the demo's "Backup" beside the two services made
  // here, and tells the sink.
  ASSERT_EQ(app_->start(), 0);
  EXPECT_EQ(sink.events.load(), 2);
  EXPECT_EQ(sink.lastKind, QXFS_EVENT_SERVICE_ADDED);
  EXPECT_EQ(app_->removeQXFSAppEventSink(&sink), 0);
  // A second removal finds nothing and reports BRERROR_NO_ENTRY, and the reference count is back
  // to 1.
  EXPECT_EQ(app_->removeQXFSAppEventSink(&sink), BRERROR_NO_ENTRY);
  EXPECT_EQ(sink.refs.load(), 1);
  // Once removed, the sink no longer hears dispatches; the count stays at 2.
  app_->dispatchQXFSAppEvent(QXFS_EVENT_USER, QXFS_EVENT_TYPE_MAP, nullptr);
  EXPECT_EQ(sink.events.load(), 2);
}

TEST_F(QXFSAppTest, DirectModeRootIsTheService) {
  // The third START_APP argument selects direct mode: the service itself is the root.
  START_APP({}, nullptr, true);
  HBRef<IQXFSNode> root(app_->getRootNode());
  ASSERT_TRUE(root);
  void *service = nullptr;
  // getifc for the service-node interface succeeds on the root and returns a reference, which is
  // dropped at once.
  ASSERT_EQ(root->getifc(QXFS_TYPE_SERVICE_NODE, &service), 0);
  static_cast<IQXFSNode *>(service)->dnref();
  EXPECT_EQ(root->getNodeType(), HBVFS_FILETYPE_FOLDER);
  EXPECT_EQ(root->getSize(), 0);
  // Repeated slashes are collapsed, so this path reaches Documents/Welcome.txt.
  HBRef<IQXFSNode> welcome(app_->getNodeByPath("//Documents///Welcome.txt"));
  ASSERT_TRUE(welcome);
  EXPECT_EQ(readAll(welcome.get()), "Welcome to Kexaro Cloud, served by kxcloud.\n");
  EXPECT_EQ(list(root.get()).size(), 4u);
}

// Metadata holding only the fields stored into it; it refuses to open any stream.
class PlainMeta : public HBVFSMetadata {
 public:
  explicit PlainMeta(const char *id) : HBVFSMetadata(id, nullptr) {}
  brerror_t openMetadataFileStream(int32_t, uint32_t, IHBStream **, const char *, const char *,
                                   IHBMap **) override {
    return BRERROR_UNSUPPORTED;
  }
};

TEST_F(QXFSAppTest, NamelessChildIsSkippedAndTheOthersList) {
  START_APP();
  // The listing is built by hand, so the directory sees exactly these three children.
  auto *iter = new HBListIterator(nullptr, HBTYPE_IID_IHBMETADATAFILE, 0, nullptr);
  int id = 900001;
  // The empty middle name is the case under test.
  for (const char *name : {"one.txt", "", "two.txt"}) {
    auto *meta = new PlainMeta(std::to_string(id++).c_str());
    meta->storeFileName(name);
    meta->storeParentID("0");
    meta->storeFileType(HBVFS_FILETYPE_FILE);
    // The iterator keeps its own reference, so the loop's reference is dropped right after the
    // append.
    ASSERT_EQ(iter->appendChild(static_cast<IHBMetadataFile *>(meta)), 0);
    meta->dnref();
  }
  // Moves the iterator back to its first child before the directory reads it.
  iter->reset();
  // Builds the open directory directly, with a descriptor from the app, so that the hand-made
  // iterator can be supplied.
  auto *dir = new QXFSOpenDirectory(app_, app_->generateFD(), cloud1_, iter, 0);
  iter->dnref();
  std::vector<std::string> names;
  IQXFSNode *node = nullptr;
  brerror_t rc;
  while ((rc = dir->getNextChildNode(&node)) >= 0) {
    char name[64];
    names.push_back(node->getName(name, sizeof name));
    node->dnref();
  }
  // The end of the listing is reported as BRERROR_OUT_OF_RANGE.
  EXPECT_EQ(rc, BRERROR_OUT_OF_RANGE);
  // The nameless child is skipped; its neighbours are still listed.
  EXPECT_EQ(names, (std::vector<std::string>{"one.txt", "two.txt"}));
  dir->dnref();
}

TEST_F(QXFSAppTest, ListingPutBackAndRewind) {
  START_APP();
  HBRef<IQXFSOpenDirectory> dir(app_->openDirectory(cloud1_));
  ASSERT_TRUE(dir);
  IQXFSNode *nodes[8] = {};
  // Takes the first two children at once; each comes with its own reference.
  ASSERT_EQ(dir->getManyNextChildNodes(nodes, 2), 2);
  // One child may be put back. A second put-back while one is pending is refused with
  // BRERROR_BUSY.
  EXPECT_EQ(dir->reputChildNode(nodes[1]), 0);
  EXPECT_EQ(dir->reputChildNode(nodes[0]), BRERROR_BUSY);
  IQXFSNode *again = nullptr;
  // The next read returns the child that was put back.
  ASSERT_EQ(dir->getNextChildNode(&again), 0);
  EXPECT_EQ(again, nodes[1]);
  again->dnref();
  // Drops the two references held from the batch read.
  for (IQXFSNode *n : {nodes[0], nodes[1]}) n->dnref();
  // After rewind, asking for up to 8 children yields all 4, and the next read is past the end.
  ASSERT_EQ(dir->rewind(), 0);
  int32_t got = dir->getManyNextChildNodes(nodes, 8);
  EXPECT_EQ(got, 4);
  for (int32_t i = 0; i < got; i++) nodes[i]->dnref();
  EXPECT_EQ(dir->getNextChildNode(&again), BRERROR_OUT_OF_RANGE);
  // A file has no listing to rewind.
  HBRef<IQXFSNode> docs(child(cloud1_, "Documents"));
  HBRef<IQXFSNode> welcome(child(docs.get(), "Welcome.txt"));
  // A file node refuses to rewind a listing and cannot be opened as a directory. A folder cannot
  // be opened as a file.
  EXPECT_EQ(welcome->rewindOpenDirectory(dir.get()), BRERROR_INVALID_ARGUMENT);
  EXPECT_FALSE(welcome->openDirectory());
  EXPECT_FALSE(docs->openFile(QXFS_OPEN_READ));
}

TEST_F(QXFSAppTest, ReadingAfterAnotherHandleWroteReturnsTheNewContent) {
  START_APP();
  HBRef<IQXFSNode> docs(child(cloud1_, "Documents"));
  HBRef<IQXFSNode> file(makeFile(docs.get(), "shared.txt", "0123456789"));
  ASSERT_TRUE(file);
  HBRef<IQXFSOpenFile> reader(app_->openFile(file.get(), QXFS_OPEN_READ));
  HBRef<IQXFSOpenFile> writer(app_->openFile(file.get(), QXFS_OPEN_READ | QXFS_OPEN_WRITE));
  ASSERT_TRUE(reader && writer);
  // Each open gets its own descriptor.
  EXPECT_NE(reader->getFileDescriptor(), writer->getFileDescriptor());
  char buffer[16] = {};
  ASSERT_EQ(reader->read(buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "0123");
  // Writes 8 bytes at offset 2, replacing bytes 2 to 9, so the content becomes "01abcdefgh". The
  // sync pushes the write out.
  ASSERT_EQ(writer->pwrite("abcdefgh", 8, 2), 8);
  ASSERT_EQ(writer->sync(), 0);
  // The reader goes on where it was, over the new bytes.
  ASSERT_EQ(reader->read(buffer, 6), 6);
  EXPECT_EQ(std::string(buffer, 6), "cdefgh");
  EXPECT_EQ(app_->releaseOpenFile(writer->getFileDescriptor()), 0);
  EXPECT_EQ(app_->releaseOpenFile(reader->getFileDescriptor()), 0);
  // Reading through a released handle gives BRERROR_BAD_STATE.
  EXPECT_EQ(reader->read(buffer, 1), BRERROR_BAD_STATE);
  EXPECT_EQ(readAll(file.get()), "01abcdefgh");
}

TEST_F(QXFSAppTest, TruncationFlushesOpenUploadsFirst) {
  START_APP();
  HBRef<IQXFSNode> docs(child(cloud1_, "Documents"));
  HBRef<IQXFSNode> file(makeFile(docs.get(), "cut.txt", "x"));
  ASSERT_TRUE(file);
  HBRef<IQXFSOpenFile> writer(app_->openFile(file.get(), QXFS_OPEN_WRITE));
  ASSERT_TRUE(writer);
  // 10 bytes sit in the writer's upload when the file is truncated.
  ASSERT_EQ(writer->pwrite("0123456789", 10, 0), 10);
  // The buffered upload lands before the size, so it cannot undo the cut.
  ASSERT_EQ(file->setFileSize(4), 0);
  EXPECT_EQ(app_->releaseOpenFile(writer->getFileDescriptor()), 0);
  // After release the file stays 4 bytes, "0123": the later upload did not restore the cut bytes.
  EXPECT_EQ(file->getSize(), 4);
  EXPECT_EQ(readAll(file.get()), "0123");
}

TEST_F(QXFSAppTest, OpeningForWriteWithTruncateEmptiesTheFile) {
  START_APP();
  HBRef<IQXFSNode> docs(child(cloud1_, "Documents"));
  HBRef<IQXFSNode> file(makeFile(docs.get(), "trunc.txt", "long old content"));
  ASSERT_TRUE(file);
  // Opening with TRUNCATE drops the old content, so the 3 new bytes are the whole file.
  HBRef<IQXFSOpenFile> writer(app_->openFile(file.get(), QXFS_OPEN_WRITE | QXFS_OPEN_TRUNCATE));
  ASSERT_TRUE(writer);
  ASSERT_EQ(writer->pwrite("new", 3, 0), 3);
  EXPECT_EQ(app_->releaseOpenFile(writer->getFileDescriptor()), 0);
  EXPECT_EQ(readAll(file.get()), "new");
}

TEST_F(QXFSAppTest, FailedUploadReachesCloseAndSync) {
  // The service is started with the option to refuse uploads; the test shows the effect only
  // through the errors checked below.
  START_APP({"--refuse-uploads", "507"});
  HBRef<IQXFSNode> docs(child(cloud1_, "Documents"));
  HBRef<IQXFSNode> file(app_->createChild(docs.get(), "refused.txt", HBVFS_FILETYPE_FILE));
  ASSERT_TRUE(file);
  HBRef<IQXFSOpenFile> writer(app_->openFile(file.get(), QXFS_OPEN_WRITE));
  ASSERT_TRUE(writer);
  brerror_t wrote = writer->pwrite("payload", 7, 0);
  // sync runs only if the write itself was accepted, so the first failure is the one recorded.
  brerror_t synced = wrote < 0 ? wrote : writer->sync();
  EXPECT_LT(synced, 0);
  // Returns early when the upload was not refused; the buffered case below needs the refusal in
  // place.
  if (synced >= 0) return;
  app_->releaseOpenFile(writer->getFileDescriptor());
  // A write left buffered fails at close, not quietly.
  HBRef<IQXFSOpenFile> second(app_->openFile(file.get(), QXFS_OPEN_WRITE));
  ASSERT_TRUE(second);
  brerror_t buffered = second->pwrite("payload", 7, 0);
  brerror_t closed = app_->releaseOpenFile(second->getFileDescriptor());
  // A write that stays buffered must fail either at pwrite or at release.
  EXPECT_TRUE(buffered < 0 || closed < 0) << buffered << " " << closed;
}

TEST_F(QXFSAppTest, ReplacingMovesTheSourceOverTheTarget) {
  START_APP();
  HBRef<IQXFSNode> docs(child(cloud1_, "Documents"));
  HBRef<IQXFSNode> target(makeFile(docs.get(), "report.txt", "old"));
  HBRef<IQXFSNode> source(makeFile(docs.get(), ".report.tmp", "new"));
  ASSERT_TRUE(target && source);
  // Replacing moves the source over the existing target.
  ASSERT_EQ(app_->moveNode(source.get(), docs.get(), "report.txt", true), 0);
  HBRef<IQXFSNode> now(child(docs.get(), "report.txt"));
  ASSERT_TRUE(now);
  // The target name now leads to the source's node and content.
  EXPECT_EQ(now->getNodeID(), source->getNodeID());
  EXPECT_EQ(readAll(now.get()), "new");
  // 120 s lets cached answers expire, so the listing comes fresh from the service. No temporary
  // ".kxreplace" name may be left behind.
  clock_.advance(120000);
  for (const std::string &name : list(docs.get()))
    EXPECT_EQ(name.find(".kxreplace"), std::string::npos) << name;
}

TEST_F(QXFSAppTest, ReplacingKeepsTheTargetWhenTheMoveFails) {
  START_APP();
  HBRef<IQXFSNode> docs(child(cloud1_, "Documents"));
  HBRef<IQXFSNode> target(makeFile(docs.get(), "keep.txt", "precious"));
  HBRef<IQXFSNode> source(makeFile(docs.get(), ".keep.tmp", "new"));
  ASSERT_TRUE(target && source);
  // The source vanishes behind the drive's back: its move must fail.
  HBRef<IHBMetadataFile> meta(app_->lookupFLRUByNode(static_cast<QXFSNode *>(source.get())));
  HBRef<IHBMetadataFile> parent(app_->lookupFLRUByNode(static_cast<QXFSNode *>(docs.get())));
  // Deletes the source directly on the service, so the drive's move has nothing to move.
  ASSERT_EQ(cloud1_->vfs()->deleteObject(nullptr, parent.get(), meta.get(), 0), 0);
  EXPECT_LT(app_->moveNode(source.get(), docs.get(), "keep.txt", true), 0);
  clock_.advance(120000);
  // After caches expire, the target still holds its old content, and no temporary name is left.
  HBRef<IQXFSNode> kept(child(docs.get(), "keep.txt"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(readAll(kept.get()), "precious");
  for (const std::string &name : list(docs.get()))
    EXPECT_EQ(name.find(".kxreplace"), std::string::npos) << name;
}

// Separate suite name for the test that starts the service with a failure option.
class QXFSAppFailingMoveTest : public AppFixture {};

TEST_F(QXFSAppFailingMoveTest, ReplacingKeepsTheTargetWhenTheServiceRefusesMoves) {
  // Starts the service with a "--fail" option aimed at moveFile. The first replace fails and the
  // second goes through, so the refusal does not last.
  START_APP({"--fail", "moveFile:1:817"});
  HBRef<IQXFSNode> docs(child(cloud1_, "Documents"));
  HBRef<IQXFSNode> target(makeFile(docs.get(), "keep.txt", "precious"));
  HBRef<IQXFSNode> source(makeFile(docs.get(), ".keep.tmp", "new"));
  ASSERT_TRUE(target && source);
  EXPECT_LT(app_->moveNode(source.get(), docs.get(), "keep.txt", true), 0);
  // The target was not deleted before the failed move.
  EXPECT_EQ(calls_.count("deleteFile"), 0);
  clock_.advance(120000);
  HBRef<IQXFSNode> kept(child(docs.get(), "keep.txt"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(readAll(kept.get()), "precious");
  // The next attempt goes through.
  EXPECT_EQ(app_->moveNode(source.get(), docs.get(), "keep.txt", true), 0);
  clock_.advance(120000);
  HBRef<IQXFSNode> replaced(child(docs.get(), "keep.txt"));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(readAll(replaced.get()), "new");
}

// As a download does: write under a temporary name, move the file to its
// final place while it is still open, write on, close. The descriptor, a
// reader opened before the move and the drive afterwards all see every byte.
TEST_F(QXFSAppTest, AFileMovedWhileOpenKeepsWhatIsWrittenThroughIt) {
  START_APP();
  HBRef<IQXFSNode> docs(child(cloud1_, "Documents"));
  ASSERT_TRUE(docs);
  HBRef<IQXFSNode> elsewhere(app_->createChild(docs.get(), "Finished", HBVFS_FILETYPE_FOLDER));
  ASSERT_TRUE(elsewhere);
  HBRef<IQXFSNode> taken(makeFile(docs.get(), "taken.bin", "replaced"));
  ASSERT_TRUE(taken);
  struct Case {
    const char *part;
    IQXFSNode *to;  // none: a rename in place
    const char *name;
    bool replace;
  } cases[] = {{"a.part", nullptr, "a.bin", false},
               {"b.part", docs.get(), "taken.bin", true},
               {"c.part", elsewhere.get(), "c.bin", false}};
  const std::string first(100, 'f'), second(50, 's');
  // The second write lands at offset 200, so bytes 100 to 199 are a hole that reads as zeros: 100
  // + 100 + 50 = 250 bytes.
  const std::string expected = first + std::string(100, '\0') + second;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.part);
    HBRef<IQXFSNode> node(app_->createChild(docs.get(), c.part, HBVFS_FILETYPE_FILE));
    ASSERT_TRUE(node);
    HBRef<IQXFSOpenFile> file(app_->openFile(node.get(), QXFS_OPEN_READ | QXFS_OPEN_WRITE));
    ASSERT_TRUE(file);
    HBRef<IQXFSOpenFile> reader(app_->openFile(node.get(), QXFS_OPEN_READ));
    ASSERT_TRUE(reader);
    ASSERT_EQ(file->pwrite(first.data(), (int32_t)first.size(), 0), (brerror_t)first.size());
    // A null destination renames in place. The second case replaces an existing file, and the
    // third moves into another folder.
    ASSERT_EQ(app_->moveNode(node.get(), c.to, c.name, c.replace), 0);
    // Right after the move the node still reports the 100 bytes written before it.
    EXPECT_EQ(node->getSize(), (int64_t)first.size()) << "the move forgot what was written";
    ASSERT_EQ(file->pwrite(second.data(), (int32_t)second.size(), 200), (brerror_t)second.size());
    EXPECT_EQ(node->getSize(), (int64_t)expected.size());
    // The buffer is 10 bytes longer than the file, so the 250 returned shows the read stops at the
    // end.
    std::string back(expected.size() + 10, 'x');
    EXPECT_EQ(file->pread(back.data(), (int32_t)back.size(), 0), (brerror_t)expected.size());
    back.resize(expected.size());
    EXPECT_TRUE(back == expected);
    std::string seen(expected.size() + 10, 'x');
    // The reader opened before the move sees the same 250 bytes.
    EXPECT_EQ(reader->pread(seen.data(), (int32_t)seen.size(), 0), (brerror_t)expected.size());
    EXPECT_EQ(app_->releaseOpenFile(reader->getFileDescriptor()), 0);
    EXPECT_EQ(app_->releaseOpenFile(file->getFileDescriptor()), 0);
    EXPECT_EQ(node->getSize(), (int64_t)expected.size());
    // With no destination the file stayed in Documents, under its new name.
    HBRef<IQXFSNode> moved(child(c.to ? c.to : docs.get(), c.name));
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->getNodeID(), node->getNodeID());
    EXPECT_EQ(moved->getSize(), (int64_t)expected.size());
    EXPECT_TRUE(readAll(moved.get()) == expected);
    // A later open writes on where the file now is.
    HBRef<IQXFSOpenFile> again(app_->openFile(moved.get(), QXFS_OPEN_WRITE));
    ASSERT_TRUE(again);
    // Writing "end" at offset 250 through a fresh handle grows the file to 253 bytes.
    EXPECT_EQ(again->pwrite("end", 3, (int64_t)expected.size()), 3);
    EXPECT_EQ(app_->releaseOpenFile(again->getFileDescriptor()), 0);
    EXPECT_EQ(moved->getSize(), (int64_t)expected.size() + 3);
    EXPECT_TRUE(readAll(moved.get()) == expected + "end");
  }
  // What the service holds, seen afresh once the cached listings expired.
  clock_.advance(120000);
  HBRef<IQXFSNode> there(child(elsewhere.get(), "c.bin"));
  ASSERT_TRUE(there);
  EXPECT_EQ(there->getSize(), (int64_t)expected.size() + 3);
}

TEST_F(QXFSAppTest, DeletedNodeLeavesTheTablesAndItsNameGoesStale) {
  START_APP();
  HBRef<IQXFSNode> docs(child(cloud1_, "Documents"));
  HBRef<IQXFSNode> file(makeFile(docs.get(), "gone.txt", "bye"));
  ASSERT_TRUE(file);
  uint64_t id = file->getNodeID();
  // A deleted node disappears from lookup by ID, and its name no longer resolves under the parent.
  ASSERT_EQ(app_->deleteNode(file.get()), 0);
  EXPECT_FALSE(app_->getNodeByID(id));
  EXPECT_FALSE(child(docs.get(), "gone.txt"));
}

TEST_F(QXFSAppTest, ShutdownCompletesTheUploadOfAFileLeftOpen) {
  START_APP({}, nullptr, /*direct=*/true);
  HBRef<IQXFSNode> docs(app_->getNodeByPath("/Documents"));
  ASSERT_TRUE(docs);
  HBRef<IQXFSNode> node(app_->createChild(docs.get(), "left-open.bin", HBVFS_FILETYPE_FILE));
  ASSERT_TRUE(node);
  // 300000 bytes written in a single pwrite.
  std::string content(300000, 'k');
  {
    // Never released, as when the daemon is stopped while a program
    // still has the file open.
    HBRef<IQXFSOpenFile> file(app_->openFile(node.get(), QXFS_OPEN_WRITE));
    ASSERT_TRUE(file);
    ASSERT_EQ(file->pwrite(content.data(), (int32_t)content.size(), 0), (brerror_t)content.size());
  }
  // Drops the node references before shutdown, so that the app itself is the last holder.
  node = HBRef<IQXFSNode>();
  docs = HBRef<IQXFSNode>();
  // shutdownNow must complete the upload of the still-open file before the app goes away.
  app_->shutdownNow();
  app_->dnref();
  app_ = nullptr;

  // Builds a second app on the same service, pool, device and service ID, so the file is seen only
  // through what the service stored.
  QXFSAppConfig config;
  config.token = qxfstest::kToken;
  config.apiURL = api_.c_str();
  config.fileURL = files_.c_str();
  config.pool = pool_;
  config.deviceID = qxfstest::kDev;
  config.serviceID = qxfstest::kSvc;
  ASSERT_EQ(QXFSApp__newInternal(&app_, &config), 0);
  HBRef<IQXFSNode> again(app_->getNodeByPath("/Documents/left-open.bin"));
  ASSERT_TRUE(again);
  // The full 300000 bytes arrived, and the content matches byte for byte.
  EXPECT_EQ(again->getSize(), (int64_t)content.size());
  EXPECT_TRUE(readAll(again.get()) == content) << "the content differs";
}

}  // namespace
