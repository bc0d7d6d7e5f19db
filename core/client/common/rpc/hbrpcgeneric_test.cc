/*
 * Runs HBRPCGeneric end to end against a local cloud process, once for each encoding the suite is
 * instantiated with (a SOAP path and a packet path). Each test calls start(), which launches the
 * cloud with the test's extra flags, makes a connection pool and an RPC object on the cloud URL
 * plus the encoding's path, and installs the list type table; TearDown drops both references. The
 * call() helper puts the demo token, and optionally the device and service ids, in front of the
 * test's arguments and goes through syncOpN. results() flattens the result map into dotted keys
 * such as "files[0].name", so a test can look up nested values.
 */
#include "rpc/hbrpcgeneric.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "data/hbmap.h"
#include "testing/hbrpc_testing.h"
#include "testing/kx_cloud.h"
#include "testing/kxtool_testing.h"

using hbrpctest::Flat;
using hbrpctest::LogCapture;

namespace {

constexpr const char *kDev = "kxcloud-dev";
constexpr const char *kSvc = "6b786364-0000-4000-8000-000000000001";
constexpr const char *kOfflineDev = "attic-laptop";
constexpr const char *kOfflineSvc = "6b786364-0000-4000-8000-000000000004";
// Names whose values come back as lists, so their entries are read as indexed items
// ("services[3].serviceid"). The table ends with a null name, and it is static because useTypeList
// keeps the pointer for later calls.
const HBSoapType_s kTypes[] = {{"files", HBSOAP_TYPE_LIST},
                               {"services", HBSOAP_TYPE_LIST},
                               {"albums", HBSOAP_TYPE_LIST},
                               {nullptr, 0}};

// The name becomes the test name suffix; the path is appended to the cloud URL and selects the
// encoding ("/pktm/" packets, SOAP otherwise).
struct Encoding {
  const char *name;
  const char *path;
};

class HBRPCGenericTest : public ::testing::TestWithParam<Encoding> {
 protected:
  // The device agent listens on a local socket named after the process.
  void start(std::vector<std::string> extra = {}) {
    // The random suffix keeps two starts in one process from sharing an agent name.
    agent_ = "hbrpc" + std::to_string(getpid()) + "_" + std::to_string(rand() % 100000);
    extra.insert(extra.begin(), {"--owner", "demo@kexaro.test", "--agent", agent_});
    cloud_ = std::make_unique<kxtest::KxCloudProcess>(extra);
    // This can skip the test or fail it fatally, which is why every test checks IsSkipped() and
    // HasFatalFailure() right after start().
    KX_START_KXCLOUD(*cloud_);
    pool_ = new HBHTTPConnPool(-1, 64);
    // The pool given here is the one whose idleCount the reuse tests read.
    rpc_ = new HBRPCGeneric((cloud_->url() + GetParam().path).c_str(), pool_);
    rpc_->useTypeList(kTypes);
  }
  // Either pointer is still null when start() was skipped or failed before it got that far.
  void TearDown() override {
    if (rpc_) rpc_->dnref();
    if (pool_) pool_->dnref();
  }

  // A call with the token, device and service of the demo cloud first.
  brerror_t call(const char *method, std::vector<std::pair<std::string, std::string>> more,
                 bool service = true) {
    std::vector<std::pair<std::string, std::string>> all = {{"valtoken", "demo-token"}};
    if (service) {
      all.push_back({"deviceid", kDev});
      all.push_back({"serviceid", kSvc});
    }
    all.insert(all.end(), more.begin(), more.end());
    std::vector<HBSoapArg_s> args;
    for (auto &[k, v] : all) args.push_back({k.c_str(), v.c_str(), HBTYPE_STRING});
    return rpc_->syncOpN(method, static_cast<int>(args.size()), args.data());
  }
  // getAllOutputArgs returns the object's own map with one added reference, which is dropped once
  // the map is flattened.
  Flat results() {
    HBMap *map = rpc_->getAllOutputArgs();
    Flat flat = hbrpctest::flatten(map);
    map->dnref();
    return flat;
  }
  // A fault is BRERROR_FAULT together with a code, and the reply's "errorDescription" stays
  // readable in the result map.
  void expectFault(brerror_t rc, int code, const char *what) {
    EXPECT_EQ(rc, BRERROR_FAULT) << what;
    EXPECT_EQ(rpc_->getLastErrorCode(), code) << what;
    EXPECT_NE(rpc_->getArgumentByName("errorDescription"), nullptr) << what;
  }

  std::unique_ptr<kxtest::KxCloudProcess> cloud_;
  std::string agent_;
  HBHTTPConnPool *pool_ = nullptr;
  HBRPCGeneric *rpc_ = nullptr;
};

TEST_P(HBRPCGenericTest, EveryMethodOfTheApiSucceedsAndFails) {
  // The failure flag is set up so that the first getOwnerAuth faults with HBERRCODE_NO_SUCH_DEVICE
  // and the next one succeeds.
  start({"--fail", "getOwnerAuth:1:801"});
  if (IsSkipped() || HasFatalFailure()) return;

  // syncOp takes name/value text pairs and stops at the nullptr sentinel.
  EXPECT_EQ(rpc_->syncOp("loginUser", "email", "demo@kexaro.test", "password", "demo", nullptr), 0);
  EXPECT_NE(rpc_->getArgumentByName("valtoken"), nullptr);
  expectFault(rpc_->syncOp("loginUser", "email", "demo@kexaro.test", "password", "x", nullptr),
              HBERRCODE_NOT_AUTHORIZED, "loginUser");

  EXPECT_EQ(call("getUser", {}, false), 0);
  // HBRef takes over the new reference that getArgumentMap returns.
  HBRef<IHBMap> user(rpc_->getArgumentMap("user"));
  EXPECT_TRUE(user);
  EXPECT_EQ(rpc_->syncOp("getUser", "valtoken", "bogus", nullptr), BRERROR_FAULT);

  // Sent with no arguments, this is the injected failure; the identical call below then succeeds.
  expectFault(rpc_->syncOp("getOwnerAuth", nullptr), HBERRCODE_NO_SUCH_DEVICE, "getOwnerAuth");
  EXPECT_EQ(rpc_->syncOp("getOwnerAuth", nullptr), 0);
  EXPECT_NE(rpc_->getArgumentByName("valtoken"), nullptr);

  EXPECT_EQ(call("listServices", {}, false), 0);
  Flat services = results();
  // "services" is in kTypes, so the fourth entry is reached by index; show() prints the whole
  // flattened map when the lookup fails.
  EXPECT_EQ(services.at("services[3].serviceid"), kOfflineSvc) << hbrpctest::show(services);
  EXPECT_EQ(rpc_->syncOp("listServices", "valtoken", "bogus", nullptr), BRERROR_FAULT);

  EXPECT_EQ(call("getService", {}), 0);
  HBRef<IHBMap> service(rpc_->getArgumentMap("service"));
  ASSERT_TRUE(service);
  EXPECT_STREQ(IHBMap__getStringAtKey(service.get(), "name"), "Kexaro Cloud");
  expectFault(rpc_->syncOp("getService", "valtoken", "demo-token", "deviceid", kDev, "serviceid",
                           "nope", nullptr),
              HBERRCODE_NO_SUCH_SERVICE, "getService");

  EXPECT_EQ(call("getDevice", {{"deviceid", kDev}}, false), 0);
  EXPECT_TRUE(HBRef<IHBMap>(rpc_->getArgumentMap("device")));
  // getDevice takes its device id from `more`, so the fixed service ids are left out.
  EXPECT_EQ(call("getDevice", {{"deviceid", "nope"}}, false), BRERROR_FAULT);

  // Argument order is free: the token need not come first.
  EXPECT_EQ(rpc_->syncOp("listAlbums", "shared", "1", "valtoken", "demo-token", nullptr), 0);
  Flat albums = results();
  EXPECT_TRUE(albums.count("albums[1].name")) << hbrpctest::show(albums);
  EXPECT_EQ(albums.at("albums[0].name") + "|" + albums.at("albums[1].name"),
            "Family Inbox|Trip 2011");
  EXPECT_EQ(rpc_->syncOp("listAlbums", "shared", "1", "valtoken", "bogus", nullptr), BRERROR_FAULT);

  EXPECT_EQ(call("getFile", {{"fileid", "0"}}), 0);
  EXPECT_EQ(results().at("file.name"), ".");
  EXPECT_EQ(call("getFile", {{"parentid", "0"}, {"filename", "Documents"}}), 0);
  std::string documents = results().at("file.fileid");
  // A slash in the name gives a fault whose code the test only requires to be positive.
  EXPECT_EQ(call("getFile", {{"parentid", "0"}, {"filename", "Nope/x"}}), BRERROR_FAULT);
  EXPECT_GT(rpc_->getLastErrorCode(), 0);

  EXPECT_EQ(call("listFiles", {{"parentid", "0"},
                               {"sortcrit", "name"},
                               {"offset", "0"},
                               {"maxcount", "50"},
                               {"showhidden", "0"},
                               {"omitcount", "0"}}),
            0);
  // The count arrives as text and is parsed by getArgumentUInt32.
  EXPECT_EQ(rpc_->getArgumentUInt32("count"), 4u);
  HBRef<IHBIter> files(rpc_->getArgumentIterator("files"));
  EXPECT_TRUE(files);
  EXPECT_EQ(results().at("files[0].name"), "Documents");
  EXPECT_EQ(call("listFiles", {{"parentid", "424242"}}), BRERROR_FAULT);

  EXPECT_EQ(call("createFile", {{"parentid", "0"}, {"filename", "New Folder"}, {"type", "1"}}), 0);
  std::string folder = results().at("file.fileid");
  // Creating the same name twice under the same parent faults with HBERRCODE_FILE_EXISTS.
  expectFault(call("createFile", {{"parentid", "0"}, {"filename", "New Folder"}, {"type", "1"}}),
              HBERRCODE_FILE_EXISTS, "createFile");
  // Extra fields such as "EXIF-Model" travel as plain text arguments and come back in the created
  // file's map.
  EXPECT_EQ(call("createFile", {{"parentid", folder},
                                {"filename", "a.jpg"},
                                {"type", "0"},
                                {"origin", "import"},
                                {"size", "100"},
                                {"ctime", "1300000000000"},
                                {"mtime", "1300000000000"},
                                {"mimetype", "image/jpeg"},
                                {"streamtype", "0"},
                                {"origtime", "1300000000000"},
                                {"EXIF-Model", "Cam 1"}}),
            0);
  Flat created = results();
  std::string file = created.at("file.fileid");
  EXPECT_EQ(created.at("file.EXIF-Model"), "Cam 1") << hbrpctest::show(created);

  EXPECT_EQ(call("updateFile", {{"fileid", file}, {"mtime", "1400000000000"}}), 0);
  EXPECT_EQ(call("updateFile", {{"fileid", "424242"}, {"mtime", "1"}}), BRERROR_FAULT);

  EXPECT_EQ(call("moveFile", {{"fileid", file}, {"parentid", documents}, {"filename", "b.jpg"}}),
            0);
  EXPECT_EQ(results().at("file.name"), "b.jpg");
  // Moving the new folder onto the existing name "Documents" at parent 0 is refused as an existing
  // file.
  expectFault(call("moveFile", {{"fileid", folder}, {"parentid", "0"}, {"filename", "Documents"}}),
              HBERRCODE_FILE_EXISTS, "moveFile");

  EXPECT_EQ(call("removeFile", {{"fileid", folder}, {"recurse", "0"}}), 0);
  expectFault(call("removeFile", {{"fileid", "0"}, {"recurse", "1"}}), HBERRCODE_PERMISSION_DENIED,
              "removeFile");

  EXPECT_EQ(call("statFS", {}), 0);
  for (const char *key : {"bsize", "namelen", "blocks", "bfree", "files", "ffree"}) {
    EXPECT_NE(rpc_->getArgumentByName(key), nullptr) << key;
  }
  EXPECT_GT(rpc_->getArgumentUInt32("bsize"), 0u);
  // The offline device and service pair makes the storage query fault instead of answering.
  expectFault(rpc_->syncOp("statFS", "valtoken", "demo-token", "deviceid", kOfflineDev, "serviceid",
                           kOfflineSvc, nullptr),
              HBERRCODE_STORAGE_OFFLINE, "statFS");
}

TEST_P(HBRPCGenericTest, LocalDeviceAgentAnswersGetStatus) {
  start();
  if (IsSkipped() || HasFatalFailure()) return;
  // The agent is reached directly, without a pool, on a host name built from the agent name; the
  // path matches the encoding under test.
  std::string url = "http://vqzl" + agent_ + "/svc/hbpctrl";
  if (std::string(GetParam().path).find("pktm") != std::string::npos) {
    url = "http://vqzl" + agent_ + "/svc/pktm/";
  }
  HBRPCGeneric *agent = new HBRPCGeneric(url.c_str(), nullptr);
  EXPECT_EQ(agent->syncOp("getStatus", nullptr), 0);
  EXPECT_STREQ(agent->getArgumentByName("deviceid"), "den-pc");
  agent->dnref();
}

TEST_P(HBRPCGenericTest, ServerErrorWithQXErrorIsAFaultWithItsCode) {
  // The injected failure is returned with a "QXError" body, so it becomes a fault carrying that
  // code.
  start({"--fail", "getFile:1:817"});
  if (IsSkipped() || HasFatalFailure()) return;
  EXPECT_EQ(call("getFile", {{"fileid", "0"}}), BRERROR_FAULT);
  EXPECT_EQ(rpc_->getLastErrorCode(), HBERRCODE_NO_SPACE);
  char text[512];
  int32_t n = rpc_->produceFaultMessage(text, sizeof text, " [getFile]");
  // The return value is the length of the text written, so with a large enough buffer it equals
  // strlen.
  EXPECT_EQ(n, static_cast<int32_t>(strlen(text)));
  EXPECT_NE(strstr(text, "<errorCode>817</errorCode>"), nullptr) << text;
  // The extra text is appended inside the error context element.
  EXPECT_NE(strstr(text, " [getFile]</errorContext>"), nullptr) << text;
  EXPECT_EQ(strstr(text, "Unknown Error"), nullptr) << text;
}

TEST_P(HBRPCGenericTest, NotFoundIsAFaultWithCode400AndUnknownError) {
  std::string path = GetParam().path;
  if (path.find("pktm") != std::string::npos) {
    // The packet path is skipped because the cloud answers it under any prefix, so no 404 can be
    // provoked.
    GTEST_SKIP() << "kxcloud answers every path holding /pktm/, so it has no 404 to give";
  }
  start();
  if (IsSkipped() || HasFatalFailure()) return;
  // The first object is dropped and replaced; TearDown then drops the replacement.
  rpc_->dnref();
  rpc_ = new HBRPCGeneric((cloud_->url() + "/nowhere" + path).c_str(), pool_);
  LogCapture log;
  EXPECT_EQ(rpc_->syncOp("getFile", "valtoken", "demo-token", nullptr), BRERROR_FAULT);
  // An HTTP failure status without an "errorCode" in the reply is reported as
  // HBERRCODE_CLIENT_ERROR, shown as code 400 with "Unknown Error" in the fault text.
  EXPECT_EQ(rpc_->getLastErrorCode(), HBERRCODE_CLIENT_ERROR);
  char text[512];
  EXPECT_GT(rpc_->produceFaultMessage(text, sizeof text, nullptr), 0);
  EXPECT_NE(strstr(text, "<errorCode>400</errorCode>"), nullptr);
  EXPECT_NE(strstr(text, "<errorDescription>Unknown Error</errorDescription>"), nullptr);
  EXPECT_TRUE(log.has("Client level error [404] -- Likely just a 404..."));
}

TEST_P(HBRPCGenericTest, RefusedConnectionReturnsTheTransportError) {
  // A port that was just free and has no listener.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  // Binding to port 0 lets the kernel choose an unused loopback port, which getsockname reads
  // back; closing the socket leaves the port with no listener, so the connection is refused.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &length), 0);
  close(fd);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + GetParam().path;
  // Both ways are tried: with no pool, where the transport opens its own connection, and with a
  // fresh pool. No cloud is started.
  for (IHBHTTPConnPool *pool : {static_cast<IHBHTTPConnPool *>(nullptr),
                                static_cast<IHBHTTPConnPool *>(new HBHTTPConnPool(-1, 4))}) {
    HBRPCGeneric *rpc = new HBRPCGeneric(url.c_str(), pool);
    brerror_t rc = rpc->syncOp("getFile", "fileid", "0", nullptr);
    EXPECT_LT(rc, 0);
    EXPECT_NE(rc, BRERROR_FAULT);
    // A transport error is not a fault: there is no error code, and no fault message is produced.
    EXPECT_EQ(rpc->getLastErrorCode(), -1);
    char text[64];
    EXPECT_EQ(rpc->produceFaultMessage(text, sizeof text, nullptr), BRERROR_UNSPECIFIED);
    rpc->dnref();
    if (pool) pool->dnref();
  }
}

// The result map is emptied at the start of each call, so no values from an earlier call remain.
TEST_P(HBRPCGenericTest, SecondCallReplacesTheFirstCallsResults) {
  start();
  if (IsSkipped() || HasFatalFailure()) return;
  EXPECT_EQ(call("getFile", {{"fileid", "0"}}), 0);
  EXPECT_TRUE(results().count("file.fileid"));
  expectFault(call("getService", {{"deviceid", kDev}, {"serviceid", "x"}}, false),
              HBERRCODE_NO_SUCH_SERVICE, "getService");
  Flat second = results();
  EXPECT_FALSE(second.count("file.fileid"));
  EXPECT_TRUE(second.count("errorCode"));
  EXPECT_EQ(call("getService", {}), 0);
  EXPECT_EQ(rpc_->getLastErrorCode(), -1);
  EXPECT_FALSE(results().count("errorCode"));
  // Without a fault, no buffer is touched, so a null buffer of size 0 is accepted.
  EXPECT_EQ(rpc_->produceFaultMessage(nullptr, 0, nullptr), BRERROR_UNSPECIFIED);
}

TEST_P(HBRPCGenericTest, CallsReuseOnePooledConnectionOrTheirOwn) {
  start();
  if (IsSkipped() || HasFatalFailure()) return;
  for (int i = 0; i < 3; i++) EXPECT_EQ(call("getFile", {{"fileid", "0"}}), 0);
  // Three calls leaving one idle connection means each pooled call gave back the connection it
  // borrowed and the next call took it again.
  EXPECT_EQ(pool_->idleCount(), 1u);

  // Without a pool, the object keeps its own connection between calls and leaves the pool
  // untouched, so its idle count stays at one.
  HBRPCGeneric *own = new HBRPCGeneric((cloud_->url() + GetParam().path).c_str(), nullptr);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(own->syncOp("getFile", "valtoken", "demo-token", "deviceid", kDev, "serviceid", kSvc,
                          "fileid", "0", nullptr),
              0);
  }
  own->dnref();
  EXPECT_EQ(pool_->idleCount(), 1u);
}

TEST_P(HBRPCGenericTest, ReplyCutShortIsAnErrorNotASuccess) {
  // The flag makes the cloud cut the reply short, so the 2xx reply cannot be read to its end; the
  // read error is returned in place of the status and no fault is recorded.
  start({"--drop-after", "300"});
  if (IsSkipped() || HasFatalFailure()) return;
  brerror_t rc = call("listFiles", {{"parentid", "0"}});
  EXPECT_LT(rc, 0);
  EXPECT_NE(rc, BRERROR_FAULT);
  EXPECT_EQ(rpc_->getLastErrorCode(), -1);
}

TEST_P(HBRPCGenericTest, GettersCheckTheKindOfValue) {
  start();
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_EQ(call("getFile", {{"fileid", "0"}}), 0);
  LogCapture log;
  // "file" holds a map, so the text getter logs the kind it found and returns null.
  EXPECT_EQ(rpc_->getArgumentByName("file"), nullptr);
  EXPECT_TRUE(log.has("RPC::getArgmentByName('file') wasn't a string: 0x10000001!"));
  EXPECT_EQ(rpc_->getArgumentIterator("file"), nullptr);
  EXPECT_TRUE(log.has("RPC::getArgmentIterator('file') wasn't an iterator"));
  EXPECT_EQ(rpc_->getArgumentByName("absent"), nullptr);
  EXPECT_EQ(rpc_->getArgumentUInt32("absent"), 0u);

  HBRef<IHBMap> file(rpc_->getArgumentMap("file"));
  ASSERT_TRUE(file);
  // Texts are read as numbers in any C notation.
  HBMap *map = rpc_->getAllOutputArgs();
  map->setAtKey("hex", "0x1F", 0);
  map->setAtKey("oct", "017", 0);
  map->dnref();
  EXPECT_EQ(rpc_->getArgumentUInt32("hex"), 31u);
  EXPECT_EQ(rpc_->getArgumentUInt32("oct"), 15u);
}

TEST_P(HBRPCGenericTest, ProcessPoolHandsOutWorkingRPCObjects) {
  start();
  if (IsSkipped() || HasFatalFailure()) return;
  std::string url = cloud_->url() + GetParam().path;
  LogCapture log;
  HBRPCGeneric *bare = nullptr;
  // With no process pool registered, getRPC logs that fact and still returns an object that opens
  // its own connections.
  HBHTTPConnPool__setInstance(nullptr);
  ASSERT_EQ(HBHTTPConnPool__getRPC(url.c_str(), &bare), 0);
  EXPECT_TRUE(log.has("No Connection Pool Implementation Registered!"));
  EXPECT_EQ(bare->syncOp("getUser", "valtoken", "demo-token", nullptr), 0);
  bare->dnref();

  HBHTTPConnPool__setInstance(pool_);
  HBRPCGeneric *pooled = nullptr;
  ASSERT_EQ(HBHTTPConnPool__getRPC(url.c_str(), &pooled), 0);
  EXPECT_EQ(pooled->syncOp("getUser", "valtoken", "demo-token", nullptr), 0);
  // The pooled object borrowed from pool_ and gave the connection back.
  EXPECT_EQ(pool_->idleCount(), 1u);
  pooled->dnref();
  // The process pool is cleared again so that no later test sees it.
  HBHTTPConnPool__setInstance(nullptr);
}

// The lambda turns each encoding's name into the instance name ("Soap", "Packet").
INSTANTIATE_TEST_SUITE_P(Encodings, HBRPCGenericTest,
                         ::testing::Values(Encoding{"Soap", "/svc/api"},
                                           Encoding{"Packet", "/svc/pktm/"}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
