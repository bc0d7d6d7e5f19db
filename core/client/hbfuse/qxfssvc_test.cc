// The services and albums tree and the drive information document against
// a real kxcloud: the demo data plus records seeded for each test
// (--seed-file); changes between refreshes are made in kxcloud's database.
#include "hbfuse/qxfssvc.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <fstream>
#include <map>
#include <pugixml.hpp>
#include <string>
#include <thread>
#include <vector>

#include "data/hblistiter.h"
#include "data/hbproperties.h"
#include "hbfuse/qxfsapp.h"
#include "qxfs_testing.h"
#include "testing/kx_tempdir.h"

namespace {

using qxfstest::Calls;
using qxfstest::FakeClock;
using qxfstest::kToken;

// Name of the drive information node: a lookup in the root finds it, but root listings never
// include it.
constexpr const char *kDrive = ".com.zv.ZX4417Drive";

// The process's configuration store, in memory.
class MemProps : public HBProperties {
 public:
  // Reference counting is handed to HBRefCount, and dnref deletes the store once the count falls
  // to zero.
  int32_t upref() override { return refs_.retain(); }
  int32_t dnref() override {
    int32_t left = refs_.release();
    if (left == 0) delete this;
    return left;
  }
  // Reports no interface for any type, so callers reach the store only through its HBProperties
  // methods.
  brerror_t getifc(hbtype_t, void **) override { return BRERROR_NO_ENTRY; }
  // Returns the full value length, not the copied length, so a null buffer or a zero size just
  // asks for the length. With size 4, the value "false" is cut to "fal" and 5 is still returned. A
  // missing name gives BRERROR_NO_ENTRY.
  brerror_t getProperty(const char *name, char *buffer, int32_t size) override {
    auto it = values_.find(name);
    if (it == values_.end()) return BRERROR_NO_ENTRY;
    if (buffer && size > 0) snprintf(buffer, size, "%s", it->second.c_str());
    return static_cast<brerror_t>(it->second.size());
  }
  // A null value removes the name, so a later getProperty reports BRERROR_NO_ENTRY. A null name is
  // refused before the map is touched.
  brerror_t putProperty(const char *name, const char *value) override {
    if (!name) return BRERROR_UNSPECIFIED;
    if (value)
      values_[name] = value;
    else
      values_.erase(name);
    return BRERROR_NONE;
  }

 private:
  HBRefCount refs_;
  std::map<std::string, std::string> values_;
};

// Sign-in form of the app: no device gives the multi-service root, a device alone gives
// single-device mode, a device with a service gives direct mode, and justShares puts the albums in
// the root.
struct Mode {
  Mode(const char *d = nullptr, const char *s = nullptr, bool shares = false)
      : device(d), service(s), justShares(shares) {}
  const char *device;
  const char *service;
  bool justShares;
  std::string api;  // default: the cloud's SOAP endpoint
};

class QXFSSvcTest : public ::testing::Test {
 protected:
  // Every test starts with no skip list and no agent URL. The drive information document starts in
  // its default form (token, no device), which is the multiservice form.
  void SetUp() override {
    qxfssvc__setSkip(nullptr, 0);
    qxfssvc__setAgentURL(nullptr);
    qxfs__driveInfoBegin(nullptr, nullptr, true, false);
    qxfs__driveInfoEnd();
  }
  // The app is shut down and released before the connection pool it was given. The process-wide
  // settings are then cleared so the next test starts fresh. Whatever the test did, no logged line
  // may have held the token.
  void TearDown() override {
    if (app_) {
      app_->shutdownNow();
      app_->dnref();
    }
    if (pool_) pool_->dnref();
    HBProperties__setInstance(nullptr);
    qxfssvc__setSkip(nullptr, 0);
    qxfssvc__setAgentURL(nullptr);
    EXPECT_FALSE(calls_.everLogged(kToken)) << "a log line carried the token";
  }

  // kxcloud with the demo data (unless told otherwise) and `seed` lines.
  void startCloud(const std::string &seed, std::vector<std::string> extra = {}, bool demo = true) {
    // The seed goes to a file in the test's own temporary directory, and --seed-file is put in
    // front of any extra arguments.
    std::string path = seedDir_.path() + "/seed.tsv";
    std::ofstream(path) << seed;
    extra.insert(extra.begin(), {"--seed-file", path});
    // With demo false the cloud starts without its demo data, leaving only the seeded records.
    cloud_ = std::make_unique<kxtest::KxCloudProcess>(extra, demo);
    KX_START_KXCLOUD(*cloud_);
  }
  // An app in the given mode; start() runs its first refresh.
  void startApp(const Mode &mode = Mode()) {
    // The api and files URLs are kept in fixture members because the config takes only their c_str
    // pointers, which must stay valid while the app lives.
    pool_ = new HBHTTPConnPool(-1, 64);
    api_ = mode.api.empty() ? cloud_->rpcUrl() : mode.api;
    files_ = cloud_->filesUrl();
    QXFSAppConfig config;
    config.token = kToken;
    config.deviceID = mode.device;
    config.serviceID = mode.service;
    config.justShares = mode.justShares;
    config.apiURL = api_.c_str();
    config.fileURL = files_.c_str();
    config.pool = pool_;
    // An ASSERT here leaves only this helper, so callers check HasFatalFailure before going on.
    ASSERT_EQ(QXFSApp__newInternal(&app_, &config), 0);
    // The fake clock lets refresh() move time past the update interval without waiting.
    app_->setClock(FakeClock::tick, &clock_);
    ASSERT_EQ(app_->start(), 0);
  }
  // The refresh a directory listing of the root asks for a minute later.
  // (Another thread's listing may have asked first; a listing then goes
  // on without waiting, so this one asks until the refresh has run.)
  void refresh() {
    int32_t before = app_->updatesRun();
    // Adding 1 makes the elapsed time strictly greater than QXFS_UPDATE_AGAIN_MS.
    clock_.advance(QXFS_UPDATE_AGAIN_MS + 1);
    while (app_->updatesRun() == before) list(QXFS_NODE_ROOT);
  }
  void sql(const std::string &statement) {
    sqlite3 *db = nullptr;
    // The cloud's database is opened directly. The busy timeout waits up to 10000 ms for a lock
    // held by the running cloud instead of failing at once.
    ASSERT_EQ(sqlite3_open((cloud_->data().path() + "/kxcloud.db").c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 10000);
    char *error = nullptr;
    // EXPECT rather than ASSERT, so the error text is freed and the handle closed even when the
    // statement fails; sqlite3_free accepts a null error.
    EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "") << " in " << statement;
    sqlite3_free(error);
    sqlite3_close(db);
  }
  void setProperty(const char *name, const char *value) {
    // The store is created and installed on first use only, and later calls write into that same
    // instance. dnref gives up the creating reference right after installation.
    if (!props_) {
      props_ = new MemProps();
      HBProperties__setInstance(props_);
      props_->dnref();
    }
    props_->putProperty(name, value);
  }

  std::vector<std::string> list(uint64_t id) {
    HBRef<IQXFSNode> folder(app_->getNodeByID(id));
    return qxfstest::listNames(app_, folder.get());
  }
  // The service id of the service shown under `name` in the root.
  std::string serviceAt(const char *name, uint64_t parent = QXFS_NODE_ROOT) {
    HBRef<IQXFSNode> node(app_->lookupChild(parent, name));
    if (!node) return "<none>";
    auto *service = static_cast<QXFSNode *>(node.get());
    if (!service->isService()) return "<not a service>";
    return static_cast<QXFSNodeService *>(service)->getServiceID();
  }
  std::string driveInfo() {
    // The copy is made into a buffer of QXFS_DRIVEINFO_SIZE bytes, the document's fixed bound.
    char doc[QXFS_DRIVEINFO_SIZE];
    qxfs__copyDriveInfo(doc, sizeof doc);
    return doc;
  }
  // The (service id, name) pairs the document lists; fails on a document
  // that is not well-formed.
  std::vector<std::pair<std::string, std::string>> driveInfoServices() {
    std::vector<std::pair<std::string, std::string>> out;
    pugi::xml_document doc;
    std::string text = driveInfo();
    pugi::xml_parse_result parsed = doc.load_string(text.c_str());
    EXPECT_TRUE(parsed) << parsed.description() << " in\n" << text;
    // Entries come back in document order. A missing serviceid or name child gives an empty
    // string, as pugixml returns for absent nodes.
    for (pugi::xml_node s : doc.child("ZX4417Drive").child("multiservice").children("service"))
      out.emplace_back(s.child_value("serviceid"), s.child_value("name"));
    return out;
  }

  // Records the calls made and the lines logged during the test, read back through count, logged
  // and everLogged.
  Calls calls_;
  FakeClock clock_;
  kxtest::TempDir seedDir_{"qxfssvc"};
  std::unique_ptr<kxtest::KxCloudProcess> cloud_;
  std::string api_, files_;
  HBHTTPConnPool *pool_ = nullptr;
  // Owned by the fixture through one reference, which TearDown drops after shutdownNow.
  QXFSApp *app_ = nullptr;
  MemProps *props_ = nullptr;
};

// A skip or fatal failure raised inside startCloud can end the test body only from here; the
// do-while makes the macro a single statement.
#define START(...)                                \
  do {                                            \
    startCloud(__VA_ARGS__);                      \
    if (IsSkipped() || HasFatalFailure()) return; \
  } while (0)

using Names = std::vector<std::string>;

TEST_F(QXFSSvcTest, DuplicateNamesGetNumbersThatStayWhenTheFirstGoes) {
  // Each seed line is tab-separated and begins with its record kind; a service line ends with its
  // display name, and the last two services have empty names.
  START(
      "device\tnas-1\tNAS 1\n"
      "service\tnas-1\tsvc-d1\tvqz:plugfs:ext4\t1\t0\t0\tDisk\n"
      "service\tnas-1\tsvc-d2\tvqz:plugfs:ext4\t1\t0\t0\tDisk\n"
      "service\tnas-1\tsvc-d3\tvqz:plugfs:ext4\t1\t0\t0\tdisk\n"
      "service\tnas-1\tsvc-u1\tvqz:plugfs:ext4\t1\t0\t0\t\n"
      "service\tnas-1\tsvc-u2\tvqz:plugfs:ext4\t1\t0\t0\t\n");
  startApp();
  if (HasFatalFailure()) return;
  // Worked case: the second "Disk" becomes "Disk 1". "disk" clashes with both whatever the case
  // and becomes "disk 2", keeping its own case. Empty names show as "Unnamed" and "Unnamed 1". The
  // four demo entries come first.
  EXPECT_EQ(list(QXFS_NODE_ROOT), (Names{"Team Folders", "Kexaro Cloud", "Photos Drive", "Backup",
                                         "Disk", "Disk 1", "disk 2", "Unnamed", "Unnamed 1"}));
  // Names differing only in case are made distinct all the same: each is
  // found as its own service.
  EXPECT_EQ(serviceAt("Disk"), "svc-d1");
  EXPECT_EQ(serviceAt("Disk 1"), "svc-d2");
  EXPECT_EQ(serviceAt("disk 2"), "svc-d3");
  EXPECT_EQ(serviceAt("Unnamed 1"), "svc-u2");

  // Removing the first "Disk" does not renumber the rest: svc-d2 keeps "Disk 1".
  sql("DELETE FROM services WHERE serviceid = 'svc-d1'");
  refresh();
  EXPECT_EQ(list(QXFS_NODE_ROOT), (Names{"Team Folders", "Kexaro Cloud", "Photos Drive", "Backup",
                                         "Disk 1", "disk 2", "Unnamed", "Unnamed 1"}));
  EXPECT_EQ(serviceAt("Disk"), "<none>");
  EXPECT_EQ(serviceAt("Disk 1"), "svc-d2");
  EXPECT_TRUE(calls_.logged("Removing Service: [nas-1][svc-d1] 'Disk'"));

  // The freed name goes to the next service that asks for it.
  sql("INSERT INTO services(deviceid, serviceid, userid, name, type, online, total, ctime) "
      "SELECT 'nas-1', 'svc-d4', userid, 'Disk', 'vqz:plugfs:ext4', 1, 0, 0 FROM services "
      "WHERE serviceid = 'svc-d2'");
  refresh();
  EXPECT_EQ(serviceAt("Disk"), "svc-d4");
  EXPECT_EQ(serviceAt("Disk 1"), "svc-d2");
}

TEST_F(QXFSSvcTest, LongAndSlashedNamesBecomeUsableEntries) {
  // 255 bytes, a name of full length.
  std::string longName(255, 'x');
  START(
      "device\tnas-1\tNAS 1\n"
      "service\tnas-1\tsvc-l1\tvqz:plugfs:ext4\t1\t0\t0\t" +
      longName + "\n" + "service\tnas-1\tsvc-l2\tvqz:plugfs:ext4\t1\t0\t0\t" + longName + "\n" +
      "service\tnas-1\tsvc-s\tvqz:plugfs:ext4\t1\t0\t0\tMusic/Video\n" +
      "service\tnas-1\tsvc-dot\tvqz:plugfs:ext4\t1\t0\t0\t..\n");
  startApp();
  if (HasFatalFailure()) return;
  // The number shows even on a name of full length; no entry holds "/".
  std::string numbered = std::string(253, 'x') + " 1";
  EXPECT_EQ(list(QXFS_NODE_ROOT), (Names{"Team Folders", "Kexaro Cloud", "Photos Drive", "Backup",
                                         "Unnamed", longName, numbered, "Music:Video"}));
  EXPECT_EQ(serviceAt(longName.c_str()), "svc-l1");
  EXPECT_EQ(serviceAt(numbered.c_str()), "svc-l2");
  // A "/" in a name is shown as ":".
  EXPECT_EQ(serviceAt("Music:Video"), "svc-s");
}

TEST_F(QXFSSvcTest, AServiceThatComesBackGetsItsNameBackWhileLookupsRace) {
  START("");
  startApp();
  if (HasFatalFailure()) return;
  // Held across the refreshes, as the kernel holds looked-up nodes.
  HBRef<IQXFSNode> held(app_->lookupChild(QXFS_NODE_ROOT, "Backup"));
  ASSERT_TRUE(held);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  // Four readers loop over lookups and listings of the root and Team Folders while the main thread
  // toggles Backup offline and online. A failed lookup of the untouched Kexaro Cloud, or any
  // "Backup N" name in the root, counts as wrong.
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      while (!stop) {
        if (!HBRef<IQXFSNode>(app_->lookupChild(QXFS_NODE_ROOT, "Kexaro Cloud"))) wrong++;
        HBRef<IQXFSNode> backup(app_->lookupChild(QXFS_NODE_ROOT, "Backup"));
        for (const std::string &name : list(QXFS_NODE_ROOT))
          if (name.rfind("Backup ", 0) == 0) wrong++;
        list(QXFS_NODE_TEAM_FOLDERS);
      }
    });
  }
  for (int round = 0; round < 10; round++) {
    // Round 0 sets online to 0, round 1 sets it to 1, and so on. Round 9 is odd, so Backup ends
    // online and the final check can find it.
    sql(std::string("UPDATE services SET online = ") + (round % 2 ? "1" : "0") +
        " WHERE name = 'Backup'");
    refresh();
    // break, not return: the threads still need stopping and joining, because destroying a
    // joinable std::thread terminates the process.
    if (HasFatalFailure()) break;
  }
  stop = true;
  for (auto &thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  // Backup comes back under its own name with the id it had before.
  EXPECT_EQ(serviceAt("Backup"), "6b786364-0000-4000-8000-000000000003");
}

TEST_F(QXFSSvcTest, RenamedServiceKeepsItsNodeAndTheDocumentFollows) {
  START("");
  startApp();
  if (HasFatalFailure()) return;
  HBRef<IQXFSNode> backup(app_->lookupChild(QXFS_NODE_ROOT, "Backup"));
  ASSERT_TRUE(backup);
  sql("UPDATE services SET name = 'Old Backups' WHERE name = 'Backup'");
  refresh();
  HBRef<IQXFSNode> renamed(app_->lookupChild(QXFS_NODE_ROOT, "Old Backups"));
  // The same node object answers to the new name, so a reference held across the rename stays
  // valid.
  EXPECT_EQ(renamed.get(), backup.get());
  EXPECT_FALSE(HBRef<IQXFSNode>(app_->lookupChild(QXFS_NODE_ROOT, "Backup")));
  auto listed = driveInfoServices();
  // The demo services appear in the document as Kexaro Cloud, Photos Drive and Backup, so the
  // renamed one is the third entry.
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[2], std::make_pair(std::string("6b786364-0000-4000-8000-000000000003"),
                                      std::string("Old Backups")));
  // An unchanged service leaves the root's time alone.
  int64_t modified = HBRef<IQXFSNode>(app_->getRootNode())->getModifiedTime();
  refresh();
  EXPECT_EQ(HBRef<IQXFSNode>(app_->getRootNode())->getModifiedTime(), modified);
}

TEST_F(QXFSSvcTest, OfflineAndForeignServicesAreNotShown) {
  START(
      "device\tnas-1\tNAS 1\n"
      "service\tnas-1\tsvc-off\tvqz:plugfs:ext4\t0\t0\t0\tSleeping Disk\n"
      "service\tnas-1\tsvc-prn\tvqz:printer\t1\t0\t0\tPrinter\n"
      "service\tnas-1\tsvc-pfx\tvqz:plugfsx\t1\t0\t0\tAlmost\n");
  startApp();
  if (HasFatalFailure()) return;
  Names shown = list(QXFS_NODE_ROOT);
  // svc-off is offline, and the printer's type lacks the "vqz:plugfs" prefix. "vqz:plugfsx" still
  // passes because the type check matches that prefix.
  EXPECT_EQ(shown, (Names{"Team Folders", "Kexaro Cloud", "Photos Drive", "Backup", "Almost"}))
      << "\"vqz:plugfsx\" begins with \"vqz:plugfs\"";
  EXPECT_TRUE(calls_.logged("Skipping Offline Service: 'Printer'"));
}

TEST_F(QXFSSvcTest, FilterRulesForOnlineStateAndDevices) {
  START("");
  // Single-device mode for den-pc, so shouldFilterService also rejects services of other devices.
  startApp(Mode("den-pc"));
  if (HasFatalFailure()) return;
  struct Case {
    const char *online;  // null: absent
    const char *device;
    const char *skip;
    bool filtered;
  } cases[] = {
      {"1", "den-pc", nullptr, false},
      {"T", "den-pc", nullptr, false},
      {"true", "den-pc", nullptr, false},
      {"0", "den-pc", nullptr, true},
      {"f", "den-pc", nullptr, true},
      {"false", "den-pc", nullptr, true},
      {"", "den-pc", nullptr, true},
      {nullptr, "den-pc", nullptr, true},
      {"1", "", nullptr, false},            // no device: kept
      {"1", "kxcloud-dev", nullptr, true},  // single-device mode: another device
      {"1", "den-pc", "den-pc,lab", true},
      {"1", "lab", "den-pc,lab", true},
      {"1", "pc", "den-pc,lab", true},       // a substring of the list
      {"1", "kxcloud-dev", "den-pc", true},  // still another device
  };
  // Reading of the table: online counts as set only for "1", "T" and "true"; any other value, an
  // empty value or no key filters the service. A service with an empty device id is kept. With a
  // skip list, a device is filtered when it is a substring of the list text, so "pc" matches
  // inside "den-pc,lab".
  for (const Case &c : cases) {
    HBRef<HBMap> map(new HBMap(nullptr, 512, 512, nullptr));
    if (c.online) map->setAtKey("online", c.online, 0);
    map->setAtKey("deviceid", c.device, 0);
    // The skip list is replaced for each case with 0 as the second argument, so no case inherits
    // the previous case's list.
    qxfssvc__setSkip(c.skip, 0);
    EXPECT_EQ(app_->shouldFilterService(map.get()), c.filtered)
        << "online " << (c.online ? c.online : "(none)") << " device " << c.device << " skip "
        << (c.skip ? c.skip : "(none)");
  }
}

TEST_F(QXFSSvcTest, SkippedDevicesIncludeEveryIdInTheText) {
  START(
      "device\tnas\tNAS\n"
      "device\tlab-nas\tLab NAS\n"
      "service\tnas\tsvc-nas\tvqz:plugfs:ext4\t1\t0\t0\tNAS Disk\n"
      "service\tlab-nas\tsvc-lab\tvqz:plugfs:ext4\t1\t0\t0\tLab Disk\n");
  // The skip list is set before startApp so the first refresh already applies it. Photos Drive and
  // Backup, which single-device mode shows under den-pc, are skipped as well.
  qxfssvc__setSkip("den-pc,lab-nas", 0);
  startApp();
  if (HasFatalFailure()) return;
  // "nas" occurs inside "lab-nas": skipped too.
  EXPECT_EQ(list(QXFS_NODE_ROOT), (Names{"Team Folders", "Kexaro Cloud"}));
}

TEST_F(QXFSSvcTest, SkipLocalAsksTheLocalAgentForItsDevice) {
  // The agent name mixes the process id with the low 16 bits of the fixture's address, so runs at
  // the same time use different agents.
  std::string agent = "kxsvc" + std::to_string(getpid()) + "-" +
                      std::to_string(reinterpret_cast<uintptr_t>(this) & 0xffff);
  // The cloud is started with an agent that reports den-pc as its device.
  START("", {"--agent", agent, "--agent-device", "den-pc"});
  qxfssvc__setAgentURL(("http://vqzl" + agent + "/svc/hbpctrl").c_str());
  // A null list with 1 as the second argument asks the agent for the local device. The agent URL
  // must be set before startApp, whose first refresh makes the request.
  qxfssvc__setSkip(nullptr, 1);
  startApp();
  if (HasFatalFailure()) return;
  EXPECT_EQ(list(QXFS_NODE_ROOT), (Names{"Team Folders", "Kexaro Cloud"}));
  ASSERT_TRUE(g_localDeviceID);
  EXPECT_STREQ(g_localDeviceID, "den-pc");
}

TEST_F(QXFSSvcTest, SingleDeviceModeShowsThatDeviceUnderItsName) {
  START("");
  startApp(Mode("den-pc"));
  if (HasFatalFailure()) return;
  HBRef<IQXFSNode> root(app_->getRootNode());
  char name[256];
  // The root takes the device's display name.
  EXPECT_STREQ(root->getName(name, sizeof name), "Den PC");
  EXPECT_EQ(list(QXFS_NODE_ROOT), (Names{"Photos Drive", "Backup"}));
  // No "Team Folders" in this mode, so no album is asked for.
  EXPECT_EQ(calls_.count("listAlbums"), 0);
}

TEST_F(QXFSSvcTest, SingleDeviceOfAnUnknownDeviceHasAnEmptyName) {
  START("");
  startApp(Mode("no-such-device"));
  if (HasFatalFailure()) return;
  char name[256];
  // An unknown device leaves both the root's name and its listing empty, and the failed lookup is
  // logged.
  EXPECT_STREQ(HBRef<IQXFSNode>(app_->getRootNode())->getName(name, sizeof name), "");
  EXPECT_TRUE(calls_.logged("getService RPC failed!  Make sure version up-to-date!"));
  EXPECT_EQ(list(QXFS_NODE_ROOT), Names{});
}

TEST_F(QXFSSvcTest, AlbumsWithARootAreShownAndRootlessOnesOnlyWhenAsked) {
  // The seeded album has an empty root field, so the first refresh ignores it and logs why.
  START("album\tal-bare\t1\t6b786364-0000-4000-8000-000000000001\t\tBare\n");
  startApp();
  if (HasFatalFailure()) return;
  EXPECT_EQ(list(QXFS_NODE_TEAM_FOLDERS), (Names{"Family Inbox", "Trip 2011"}));
  EXPECT_TRUE(calls_.logged("Ignoring album without root file: [al-bare] 'Bare'"));
  HBRef<IQXFSNode> trip(app_->lookupChild(QXFS_NODE_TEAM_FOLDERS, "Trip 2011"));
  ASSERT_TRUE(trip);
  // Returns "?" when the node has no perms attribute, so a missing attribute shows up as a failed
  // comparison rather than a crash.
  auto perms = [](IQXFSNode *node) {
    void *value = nullptr;
    if (node->getAttribute("perms", HBTYPE_IID_IHBSTR, &value) < 0) return std::string("?");
    return std::string(static_cast<IHBStr *>(value)->getString());
  };
  EXPECT_EQ(perms(trip.get()), "0");
  HBRef<IQXFSNode> inbox(app_->lookupChild(QXFS_NODE_TEAM_FOLDERS, "Family Inbox"));
  ASSERT_TRUE(inbox);
  EXPECT_EQ(perms(inbox.get()), "1");
  // The album's content is the shared folder's.
  HBRef<IQXFSOpenDirectory> dir(app_->openDirectory(trip.get()));
  ASSERT_TRUE(dir);
  app_->releaseOpenDirectory(dir->getDirectoryDescriptor());
  EXPECT_TRUE(HBRef<IQXFSNode>(app_->lookupChild(trip.get(), "Beach.jpg")));
  // The shared folder itself is not the drive's to delete or rename.
  EXPECT_EQ(app_->deleteNode(trip.get()), BRERROR_NOT_AUTHORIZED);
  EXPECT_EQ(app_->renameNode(trip.get(), "Mine Now"), BRERROR_NOT_AUTHORIZED);
  // The refusals happen before any request reaches the cloud.
  EXPECT_EQ(calls_.count("removeFile") + calls_.count("moveFile"), 0);

  // A refresh takes in new permissions and drops albums no longer shared.
  sql("UPDATE albums SET perms = '1' WHERE albumid = 'album-trip-2011'");
  sql("DELETE FROM albums WHERE albumid = 'album-family-inbox'");
  // Setting ignoreweirdalbums to "0" before the refresh lets that refresh add the root-less album.
  setProperty("ignoreweirdalbums", "0");
  refresh();
  // The node held from before the refresh shows the new permission, so the album keeps its node.
  EXPECT_EQ(perms(trip.get()), "1");
  EXPECT_EQ(list(QXFS_NODE_TEAM_FOLDERS), (Names{"Trip 2011", "Bare"}));
  EXPECT_FALSE(HBRef<IQXFSNode>(app_->lookupChild(QXFS_NODE_TEAM_FOLDERS, "Family Inbox")));
  EXPECT_TRUE(calls_.logged("Adding Root-less Album To 'Team Folders': [al-bare] 'Bare'"));
  // Shown, with nothing in it.
  HBRef<IQXFSNode> bare(app_->lookupChild(QXFS_NODE_TEAM_FOLDERS, "Bare"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(list(bare->getNodeID()), Names{});
}

TEST_F(QXFSSvcTest, AlbumNamesAreUniqueAmongAlbumsOnly) {
  START(
      "album\tal-2\t1\t6b786364-0000-4000-8000-000000000001\tDocuments\tTrip 2011\n"
      "album\tal-3\t1\t6b786364-0000-4000-8000-000000000001\tPhotos\tBackup\n");
  startApp();
  if (HasFatalFailure()) return;
  // Ordered by album id: al-2, al-3, album-family-inbox, album-trip-2011.
  EXPECT_EQ(list(QXFS_NODE_TEAM_FOLDERS),
            (Names{"Trip 2011", "Backup", "Family Inbox", "Trip 2011 1"}));
  EXPECT_EQ(serviceAt("Backup"), "6b786364-0000-4000-8000-000000000003");
}

TEST_F(QXFSSvcTest, JustSharesShowsTheAlbumsInTheRoot) {
  START("");
  // Shares mode: the albums fill the root and no service listing is requested.
  startApp(Mode(nullptr, nullptr, true));
  if (HasFatalFailure()) return;
  char name[256];
  EXPECT_STREQ(HBRef<IQXFSNode>(app_->getRootNode())->getName(name, sizeof name),
               "Kexaro Team Folders");
  EXPECT_EQ(list(QXFS_NODE_ROOT), (Names{"Family Inbox", "Trip 2011"}));
  EXPECT_EQ(calls_.count("listServices"), 0);
  QXFSStatFS figures;
  app_->statFS(&figures);
  // No service sets space figures in this mode, so statFS gives the same figures the space test
  // expects when no figure is set.
  EXPECT_EQ(figures.totalBlocks, 0x40000000u);
  EXPECT_EQ(figures.freeBlocks, 0x20000000u);
}

TEST_F(QXFSSvcTest, DirectModeRefreshesTheRootService) {
  START("");
  startApp(Mode(qxfstest::kDev, qxfstest::kSvc));
  if (HasFatalFailure()) return;
  EXPECT_TRUE(calls_.logged("Updating Service: [kxcloud-dev]"));
  char name[256];
  EXPECT_STREQ(HBRef<IQXFSNode>(app_->getRootNode())->getName(name, sizeof name), "Kexaro Cloud");
  QXFSStatFS figures;
  app_->statFS(&figures);
  // Worked number: 10 << 30 bytes over 4096-byte blocks gives 2621440 total blocks.
  EXPECT_EQ(figures.totalBlocks, (10ull << 30) / 4096);
  EXPECT_GT(figures.freeBlocks, 0u);
  EXPECT_LE(figures.freeBlocks, figures.totalBlocks);
}

TEST_F(QXFSSvcTest, SpaceSetsTheFiguresAndZeroFreeLeavesThem) {
  // Without demo data the account owns only the Full service, whose free space is zero.
  START(
      "account\tsolo@kexaro.test\tpw\tdemo-token\n"
      "service\tbox\tsvc-full\tvqz:plugfs:ext4\t1\t100\t100\tFull\n",
      {}, false);
  startApp();
  if (HasFatalFailure()) return;
  QXFSStatFS figures;
  app_->statFS(&figures);
  EXPECT_EQ(list(QXFS_NODE_ROOT), (Names{"Team Folders", "Full"}));
  EXPECT_EQ(figures.totalBlocks, 0x40000000u) << "\"0/100\" sets no figure";
  EXPECT_EQ(figures.freeBlocks, 0x20000000u);

  // Room is added on the same device with 40960 in the total column and the userid copied from
  // svc-full.
  sql("INSERT INTO services(deviceid, serviceid, userid, name, type, online, total, ctime) "
      "SELECT 'box', 'svc-room', userid, 'Room', 'vqz:plugfs:ext4', 1, 40960, 0 FROM services "
      "WHERE serviceid = 'svc-full'");
  refresh();
  app_->statFS(&figures);
  EXPECT_EQ(figures.blockSize, 4096u);
  // Worked number: 40960 bytes over 4096-byte blocks gives 10 blocks.
  EXPECT_EQ(figures.totalBlocks, 10u);
  EXPECT_EQ(figures.freeBlocks, 10u);
  EXPECT_EQ(figures.totalFiles, 2u * 1024000);
  EXPECT_EQ(figures.freeFiles, 2u * 512000);
}

TEST_F(QXFSSvcTest, AnAccountWithNothingSharedShowsOnlyTeamFolders) {
  START("account\tsolo@kexaro.test\tpw\tdemo-token\n", {}, false);
  startApp();
  if (HasFatalFailure()) return;
  EXPECT_EQ(list(QXFS_NODE_ROOT), Names{"Team Folders"});
  EXPECT_EQ(list(QXFS_NODE_TEAM_FOLDERS), Names{});
  // Empty replies are not treated as failed listings.
  EXPECT_FALSE(calls_.logged("listServices failed"));
  EXPECT_FALSE(calls_.logged("listAlbums failed"));
}

TEST_F(QXFSSvcTest, FailedListingsLeaveTheTreeAsItWas) {
  START("");
  startApp();
  if (HasFatalFailure()) return;
  Names services = list(QXFS_NODE_ROOT);
  Names albums = list(QXFS_NODE_TEAM_FOLDERS);
  std::string document = driveInfo();
  ASSERT_EQ(services.size(), 4u);
  ASSERT_EQ(albums.size(), 2u);
  sql("DELETE FROM tokens");  // every call now fails with 606
  refresh();
  // Each failed listing keeps the previous tree and document rather than emptying them.
  EXPECT_EQ(list(QXFS_NODE_ROOT), services);
  EXPECT_EQ(list(QXFS_NODE_TEAM_FOLDERS), albums);
  EXPECT_EQ(driveInfo(), document);
  EXPECT_TRUE(calls_.logged("listServices failed"));
  EXPECT_TRUE(calls_.logged("listAlbums failed"));
}

TEST_F(QXFSSvcTest, PacketRepliesGiveTheSameTree) {
  START("");
  Mode mode;
  // Points the API at the cloud's packet endpoint instead of its default one; both reply forms
  // must give the same tree.
  mode.api = cloud_->url() + "/svc/pktm/";
  startApp(mode);
  if (HasFatalFailure()) return;
  EXPECT_EQ(list(QXFS_NODE_ROOT),
            (Names{"Team Folders", "Kexaro Cloud", "Photos Drive", "Backup"}));
  EXPECT_EQ(list(QXFS_NODE_TEAM_FOLDERS), (Names{"Family Inbox", "Trip 2011"}));
}

TEST_F(QXFSSvcTest, DriveInformationListsEveryShownServiceAndStaysWellFormed) {
  // Names holding &, <, > and quotes must be escaped in the document and come back unchanged after
  // parsing. The two equal names also check that numbering reaches the document.
  START(
      "device\tnas-1\tNAS <1>\n"
      "service\tnas-1\tsvc-x1\tvqz:plugfs:ext4\t1\t0\t0\tTom & Jerry <Home>\n"
      "service\tnas-1\tsvc-x2\tvqz:plugfs:ext4\t1\t0\t0\tTom & Jerry <Home>\n"
      "service\tnas-1\tsvc-x3\tvqz:plugfs:ext4\t1\t0\t0\tIt's \"quoted\"\n");
  startApp();
  if (HasFatalFailure()) return;
  auto listed = driveInfoServices();
  std::vector<std::pair<std::string, std::string>> expected = {
      {qxfstest::kSvc, "Kexaro Cloud"},
      {qxfstest::kPhotosSvc, "Photos Drive"},
      {"6b786364-0000-4000-8000-000000000003", "Backup"},
      {"svc-x1", "Tom & Jerry <Home>"},
      {"svc-x2", "Tom & Jerry <Home> 1"},
      {"svc-x3", "It's \"quoted\""}};
  EXPECT_EQ(listed, expected);
  // It is found by name but never listed.
  EXPECT_TRUE(HBRef<IQXFSNode>(app_->lookupChild(QXFS_NODE_ROOT, kDrive)));
  for (const std::string &name : list(QXFS_NODE_ROOT)) EXPECT_NE(name, kDrive);
  HBRef<IQXFSNode> info(app_->getNodeByID(QXFS_NODE_DRIVE_INFO));
  // The info node's size is the current document length.
  EXPECT_EQ(info->getSize(), static_cast<int64_t>(driveInfo().size()));

  sql("DELETE FROM services WHERE serviceid = 'svc-x1'");
  refresh();
  // Index 3 is svc-x1. svc-x2 keeps its " 1" after the first holder of the name is gone.
  expected.erase(expected.begin() + 3);
  EXPECT_EQ(driveInfoServices(), expected);
}

TEST_F(QXFSSvcTest, SignInFormsOfTheDocument) {
  struct Case {
    const char *device;
    const char *service;
    bool token;
    bool justShares;
    const char *line;
  } cases[] = {
      {"d<1>", "s&1", false, false,
       "  <deviceid>d&lt;1&gt;</deviceid>\n  <serviceid>s&amp;1</serviceid>\n"},
      {"den-pc", nullptr, true, false, "  <deviceid>den-pc</deviceid>\n"},
      {"den-pc", nullptr, false, false, "  <multiservice></multiservice>\n"},
      {nullptr, nullptr, true, true, "  <shared>1</shared>\n"},
      {nullptr, nullptr, true, false, "  <multiservice></multiservice>\n"},
  };
  // Each case checks the document twice: before qxfs__driveInfoEnd it holds only the opening
  // lines, and after it the closing tag is added too. Device with service wins even without a
  // token; next comes device with token; otherwise shares when asked, else multiservice; values
  // are escaped.
  for (const Case &c : cases) {
    qxfs__driveInfoBegin(c.device, c.service, c.token, c.justShares);
    EXPECT_EQ(driveInfo(), std::string("<ZX4417Drive>\n  <version>4.5.5.14</version>\n") + c.line);
    qxfs__driveInfoEnd();
    EXPECT_EQ(driveInfo(), std::string("<ZX4417Drive>\n  <version>4.5.5.14</version>\n") + c.line +
                               "</ZX4417Drive>\n");
  }
}

TEST_F(QXFSSvcTest, DocumentStaysBoundedAndWhole) {
  // 255 ampersands escape to five bytes each, 1275 bytes per name, and the test expects some of
  // the 40 entries to be left out.
  std::string name(255, '&');
  for (int i = 0; i < 40; i++) {
    std::string svc = "svc-" + std::to_string(i);
    // Adding returns 0 even once the document is full; the overflow shows only in the log and the
    // shortened list.
    EXPECT_EQ(qxfs__driveInfoAddService("dev", svc.c_str(), name.c_str()), 0);
  }
  std::string doc = driveInfo();
  EXPECT_LT(doc.size(), static_cast<size_t>(QXFS_DRIVEINFO_SIZE));
  auto listed = driveInfoServices();
  EXPECT_GT(listed.size(), 0u);
  EXPECT_LT(listed.size(), 40u);
  // Each listed name is whole: an entry is left out rather than cut.
  for (auto &entry : listed) EXPECT_EQ(entry.second, name);
  EXPECT_TRUE(calls_.logged("Drive information full"));
  // Removing entries makes room again; unknown ids are refused.
  for (int i = 0; i < 38; i++)
    EXPECT_EQ(qxfs__driveInfoRemoveService("dev", ("svc-" + std::to_string(i)).c_str()), 0);
  EXPECT_EQ(driveInfoServices().size(), 2u);
  EXPECT_EQ(qxfs__driveInfoRemoveService("dev", "svc-0"), BRERROR_NO_ENTRY);
}

TEST(QXFSSvcText, XmlEscapingKeepsTheDocumentWellFormed) {
  struct Case {
    const char *in;
    int32_t size;
    const char *out;
  } cases[] = {
      {"plain", 64, "plain"},
      {"<a & 'b' \"c\">", 64, "&lt;a &amp; &apos;b&apos; &quot;c&quot;&gt;"},
      {"tab\tline\nbell\x07", 64, "tab\tline\nbell?"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7", 64,
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7"},
      {"bad \xc3 \xc0\xaf \xed\xa0\x80 \xff", 64, "bad ? ?? ??? ?"},
      {"ab&cd", 6, "ab"},         // an entity is never cut
      {"a\xe2\x82\xac", 3, "a"},  // nor a character
  };
  // The five XML specials become entities. Tab and newline stay; any other control byte becomes
  // "?". Well-formed UTF-8 passes through, and a malformed sequence gives one "?" per byte. With
  // size 6, "ab" plus "&amp;" would take 7 bytes, so output stops at "ab". With size 3, "a" plus a
  // three-byte character would take 4, so only "a" remains. The return value is the output length.
  for (const Case &c : cases) {
    char out[64];
    int32_t n = qxfs__xmlEscape(c.in, out, c.size);
    EXPECT_STREQ(out, c.out) << c.in;
    EXPECT_EQ(n, static_cast<int32_t>(strlen(c.out)));
  }
}

TEST(QXFSSvcText, ListedItemsComeInEveryReplyShapeAndOddShapesAreRefused) {
  auto map = [] { return HBRef<HBMap>(new HBMap(nullptr, 1024, 1024, nullptr)); };
  auto listOf = [&](int n) {
    HBRef<HBListIterator> list(new HBListIterator(nullptr, HBTYPE_IID_IHBOBJ, 0, "service"));
    for (int i = 0; i < n; i++) {
      HBRef<HBMap> item(map());
      item->setAtKey("serviceid", ("svc-" + std::to_string(i)).c_str(), 0);
      list->appendChild(static_cast<IHBMap *>(item.get()));
    }
    return list;
  };
  auto wrap = [&](const char *key, hbtype_t type, const void *value) {
    HBRef<HBMap> m(map());
    m->setAtKey(key, type, value, 0);
    return m;
  };
  HBRef<HBMap> one(map());
  one->setAtKey("serviceid", "svc-0", 0);
  HBRef<HBListIterator> two(listOf(2));
  HBRef<HBMap> innerList(wrap("service", HBTYPE_IID_IHBITER, static_cast<IHBIter *>(two.get())));
  HBRef<HBMap> innerOne(wrap("service", HBTYPE_IID_IHBMAP, static_cast<IHBMap *>(one.get())));
  HBRef<HBMap> innerOther(wrap("other", HBTYPE_IID_IHBMAP, static_cast<IHBMap *>(one.get())));
  HBRef<HBListIterator> three(listOf(3));
  // The outer key may hold a list, a map holding a list or a single map under the inner key, or an
  // empty element. Text, a map without the inner key and a missing outer key are refused.
  struct Case {
    const char *what;
    HBRef<HBMap> result;
    brerror_t rc;
    int maps;
  } cases[] = {
      {"a list", wrap("services", HBTYPE_IID_IHBITER, static_cast<IHBIter *>(three.get())), 0, 3},
      {"a map holding a list",
       wrap("services", HBTYPE_IID_IHBMAP, static_cast<IHBMap *>(innerList.get())), 0, 2},
      {"a map holding one",
       wrap("services", HBTYPE_IID_IHBMAP, static_cast<IHBMap *>(innerOne.get())), 0, 1},
      {"an empty element", wrap("services", HBTYPE_STRING, ""), 0, 0},
      {"text", wrap("services", HBTYPE_STRING, "junk"), BRERROR_FAULT, 0},
      {"a map of something else",
       wrap("services", HBTYPE_IID_IHBMAP, static_cast<IHBMap *>(innerOther.get())), BRERROR_FAULT,
       0},
      {"nothing", wrap("albums", HBTYPE_STRING, ""), BRERROR_NO_ENTRY, 0},
  };
  for (Case &c : cases) {
    HBRef<IHBIter> items;
    EXPECT_EQ(qxfssvc__listItems(c.result.get(), "services", "service", items.out()), c.rc)
        << c.what;
    int maps = 0;
    // The guard bounds the walk at 100 items. A failed call leaves items null, so the loop never
    // runs.
    for (int guard = 0; items && guard < 100; guard++) {
      hbtype_t type = HBTYPE_ANY;
      void *value = nullptr;
      if (items->getNext(&type, &value) < 0) break;
      HBRef<IHBObj> object(static_cast<IHBObj *>(value));
      HBRef<IHBMap> item;
      // Only items that expose IHBMap are counted.
      if (object && object->getifc(HBTYPE_IID_IHBMAP, reinterpret_cast<void **>(item.out())) >= 0)
        maps++;
    }
    EXPECT_EQ(maps, c.maps) << c.what;
  }
}

TEST(QXFSSvcText, FileURLIsDerivedFromAnApiPathOnly) {
  struct Case {
    const char *api;
    const char *files;  // null: none derived
  } cases[] = {
      {"http://h:8080/svc/api", "http://h:8080/svc/files"},
      {"https://h/svc/api/", "https://h/svc/files"},
      {"http://h/api", "http://h/files"},
      {"http://h/svc/apis", nullptr},
      {"http://api", nullptr},
      {"http://api/", nullptr},
      {"api", nullptr},
      {"", nullptr},
  };
  // A last path segment "api", with or without a trailing slash, becomes "files". "apis", a host
  // named api, a string without a scheme and an empty string derive nothing, and out is left
  // empty.
  for (const Case &c : cases) {
    char out[128];
    EXPECT_EQ(qxfssvc__deriveFileURL(c.api, out, sizeof out), c.files != nullptr) << c.api;
    EXPECT_STREQ(out, c.files ? c.files : "") << c.api;
  }
  // An 8-byte buffer cannot hold the derived URL, so the call returns false and leaves out empty.
  char tiny[8];
  EXPECT_FALSE(qxfssvc__deriveFileURL("http://h/svc/api", tiny, sizeof tiny));
  EXPECT_STREQ(tiny, "");
}

}  // namespace
