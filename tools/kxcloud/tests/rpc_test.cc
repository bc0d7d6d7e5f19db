// The RPC interface of kxcloud, spoken as SOAP and as packets.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "kxcloud_fixture.h"

using namespace kxtest;

namespace {

// Fixture shared by the TEST_F cases. gtest builds a new fixture object for each test, so each
// test gets its own default-constructed KxCloud in `cloud`. Files created in one test are
// therefore not seen by another.
class Rpc : public ::testing::Test {
 protected:
  // The SOAP endpoint of this instance. listServices and listAlbums are expected to echo this
  // exact string back as their apiurl fields.
  std::string api() const { return cloud.url + "/svc/api"; }
  // Sends SOAP method m to this instance's endpoint. When status is non-null, it receives the HTTP
  // status, so callers can tell a 200 reply from a 500 fault. The reply is a flattened map with
  // keys such as "file.fileid", "services.#" and "services.0.name".
  Flat call(const std::string &m, const Pairs &a, long *status = nullptr) {
    return soap(api(), m, a, status);
  }
  // Creates an entry through createFile. Type "1" makes a folder and "0" a file, as the later
  // getFile checks show. On failure it records a non-fatal expectation that names the entry and
  // the errorCode, then still returns whatever r holds under "file.fileid", so the test carries
  // on.
  std::string create(const std::string &parent, const std::string &name, const char *type,
                     Pairs more = {}) {
    Pairs a = {{"parentid", parent}, {"filename", name}, {"type", type}};
    // Extra pairs go after the three required ones. A key repeated in `more` therefore follows the
    // base arguments, and the server uses the first occurrence.
    a.insert(a.end(), more.begin(), more.end());
    Flat r = call("createFile", svc_args(a));
    EXPECT_TRUE(r.count("file.fileid")) << name << " not created: " << r["errorCode"];
    return r["file.fileid"];
  }
  KxCloud cloud;
};

// A token from loginUser must work for getUser on the same account. A bad password must fail as a
// SOAP fault, not as an empty success.
TEST_F(Rpc, LoginUserIssuesAWorkingTokenAndRefusesAWrongPassword) {
  Flat ok = call("loginUser", {{"email", "demo@kexaro.test"}, {"password", "demo"}});
  ASSERT_FALSE(ok["valtoken"].empty());
  Flat user = call("getUser", {{"valtoken", ok["valtoken"]}});
  EXPECT_EQ(user["user.email"], "demo@kexaro.test");

  long status = 0;
  // Both a wrong password and an empty one must come back as HTTP 500, with errorCode 606 and the
  // text "Not authorized".
  for (auto pw : {"wrong", ""}) {
    Flat bad = call("loginUser", {{"email", "demo@kexaro.test"}, {"password", pw}}, &status);
    EXPECT_EQ(status, 500);
    EXPECT_EQ(bad["errorCode"], "606");
    EXPECT_EQ(bad["errorDescription"], "Not authorized");
  }
}

// Every listed method is called with a fileid of "1" and an explicit invalid token. Each one must
// fail with 500/606, so none of them skips the token check.
TEST_F(Rpc, EveryMethodChecksTheToken) {
  for (auto m : {"getUser", "listServices", "getService", "getDevice", "listAlbums", "getFile",
                 "listFiles", "createFile", "updateFile", "removeFile", "moveFile", "statFS"}) {
    long status = 0;
    Flat r = call(m, svc_args({{"fileid", "1"}}, "not-a-token"), &status);
    EXPECT_EQ(status, 500) << m;
    EXPECT_EQ(r["errorCode"], "606") << m;
  }
  // An unknown method with the default token gives 602 rather than 606. Dispatch failure is
  // reported separately from authentication.
  Flat r = call("noSuchMethod", svc_args({}));
  EXPECT_EQ(r["errorCode"], "602");
}

// The demo account exposes four services. The first is this instance's own cloud service, with API
// and file URLs pointing back at `cloud.url`. The others have different types, and the fourth is
// offline.
TEST_F(Rpc, ServicesDevicesAndAlbumsDescribeTheDemoAccount) {
  Flat s = call("listServices", {{"valtoken", "demo-token"}});
  ASSERT_EQ(s["services.#"], "4");
  EXPECT_EQ(s["services.0.name"], "Kexaro Cloud");
  EXPECT_EQ(s["services.0.type"], "vqz:plugfs:cloud");
  EXPECT_EQ(s["services.0.apiurl"], api());
  EXPECT_EQ(s["services.0.fileurl"], cloud.url + "/svc/files");
  EXPECT_EQ(s["services.1.type"], "vqz:plugfs:ntfs");
  EXPECT_EQ(s["services.2.type"], "vqz:plugfs:hfs");
  EXPECT_EQ(s["services.3.online"], "0");
  // The part of "space" after the first '/' must be 10737418240. statFS later divides this same
  // figure by its block size.
  const std::string &space = s["services.0.space"];
  EXPECT_EQ(space.substr(space.find('/') + 1), "10737418240");

  // svc_args without extra pairs addresses the kSvc service on the kDev device. An unknown
  // serviceid gives 802, and an unknown deviceid on getDevice gives 801.
  Flat one = call("getService", svc_args({}));
  EXPECT_EQ(one["service.serviceid"], kSvc);
  EXPECT_EQ(one["service.online"], "1");
  EXPECT_EQ(call("getService", {{"valtoken", "demo-token"}, {"deviceid", kDev}, {"serviceid", "x"}})
                ["errorCode"],
            "802");
  EXPECT_EQ(call("getDevice", {{"valtoken", "demo-token"}, {"deviceid", "den-pc"}})["device.name"],
            "Den PC");
  EXPECT_EQ(call("getDevice", {{"valtoken", "demo-token"}, {"deviceid", "nope"}})["errorCode"],
            "801");

  // Two shared albums are listed. Their order is not asserted, so perms are collected by name
  // before checking. Every album root must be a folder (type "1") on the cloud service, with a
  // non-empty fileid.
  Flat al = call("listAlbums", {{"shared", "1"}, {"valtoken", "demo-token"}});
  ASSERT_EQ(al["albums.#"], "2");
  std::map<std::string, std::string> perms;
  for (int i = 0; i < 2; ++i) {
    std::string p = "albums." + std::to_string(i) + ".";
    perms[al[p + "name"]] = al[p + "perms"];
    EXPECT_EQ(al[p + "root.serviceid"], kSvc);
    EXPECT_EQ(al[p + "root.apiurl"], api());
    EXPECT_EQ(al[p + "root.type"], "1");
    EXPECT_FALSE(al[p + "root.fileid"].empty());
  }
  EXPECT_EQ(perms["Trip 2011"], "0");
  EXPECT_EQ(perms["Family Inbox"], "1");
}

// getOwnerAuth needs no credentials, but it only works on an instance started with --owner. The
// fixture's plain instance answers 801. A second instance runs alongside it for the positive case.
TEST_F(Rpc, OwnerTokenOnlyWhenStartedWithAnOwner) {
  EXPECT_EQ(call("getOwnerAuth", {})["errorCode"], "801");
  KxCloud owned({"--owner", "demo@kexaro.test"});
  Flat r = soap(owned.url + "/svc/api", "getOwnerAuth", {});
  ASSERT_FALSE(r["valtoken"].empty());
  EXPECT_EQ(soap(owned.url + "/svc/api", "getUser", {{"valtoken", r["valtoken"]}})["user.email"],
            "demo@kexaro.test");
}

// Covers the file lifecycle: create a nested folder/file tree, read it back, reject bad names and
// sizes, move, then remove recursively.
TEST_F(Rpc, CreateGetMoveAndRemoveFiles) {
  std::string dir = create("0", "Trips", "1");
  std::string sub = create(dir, "Rome 2020", "1");
  // "ctime" is passed twice. The check at 120 shows the first value, "1600000000000", is stored.
  // "origin" and "EXIF-Model" are arbitrary extra properties that getFile returns unchanged.
  std::string f = create(sub, "Colosseum.jpg", "0",
                         {{"mimetype", "image/jpeg"}, {"mtime", "1600000000123"},
                          {"ctime", "1600000000000"}, {"origin", "laptop"},
                          {"EXIF-Model", "Camera X"}, {"ctime", "1"}});
  Flat got = call("getFile", svc_args({{"fileid", f}}));
  EXPECT_EQ(got["file.name"], "Colosseum.jpg");
  EXPECT_EQ(got["file.filename"], "Colosseum.jpg");
  EXPECT_EQ(got["file.parentid"], sub);
  EXPECT_EQ(got["file.type"], "0");
  // No content was uploaded, so size is "0".
  EXPECT_EQ(got["file.size"], "0");
  EXPECT_EQ(got["file.mtime"], "1600000000123");
  EXPECT_EQ(got["file.ctime"], "1600000000000") << "the first of a repeated argument counts";
  EXPECT_EQ(got["file.mimetype"], "image/jpeg");
  EXPECT_EQ(got["file.deviceid"], kDev);
  EXPECT_EQ(got["file.serviceid"], kSvc);
  EXPECT_EQ(got["file.origin"], "laptop");
  EXPECT_EQ(got["file.EXIF-Model"], "Camera X");

  // A filename holding '/' is resolved as a path relative to parentid. An empty parentid behaves
  // like the root "0". A bare filename with no parentid still finds the nested file.
  EXPECT_EQ(call("getFile", svc_args({{"parentid", "0"}, {"filename", "Trips/Rome 2020/Colosseum.jpg"}}))
                ["file.fileid"], f);
  EXPECT_EQ(call("getFile", svc_args({{"parentid", ""}, {"filename", "Trips"}}))["file.fileid"], dir);
  EXPECT_EQ(call("getFile", svc_args({{"filename", "Colosseum.jpg"}}))["file.fileid"], f);
  // Fileid "0" is the root, and it reports as a folder.
  EXPECT_EQ(call("getFile", svc_args({{"fileid", "0"}}))["file.type"], "1");
  // A missing name under an existing parent gives 809. An unknown fileid gives 804; the packet
  // test pairs 804 with the text "No such file".
  EXPECT_EQ(call("getFile", svc_args({{"parentid", dir}, {"filename", "nope"}}))["errorCode"], "809");
  EXPECT_EQ(call("getFile", svc_args({{"fileid", "999999"}}))["errorCode"], "804");

  // Each bad name is created in `sub`. A name already used there gives 808, 256 bytes give 812,
  // and a slash, "..", an empty name or invalid UTF-8 bytes give 822.
  struct { std::string name, code; } bad[] = {
      {"Colosseum.jpg", "808"}, {std::string(256, 'n'), "812"}, {"a/b", "822"},
      {"..", "822"},            {"", "822"},                    {"\xff\xfe", "822"}};
  for (auto &b : bad) {
    Flat r = call("createFile", svc_args({{"parentid", sub}, {"filename", b.name}, {"type", "0"}}));
    EXPECT_EQ(r["errorCode"], b.code) << b.name;
  }
  // A 255-byte name is accepted, so 255 is the largest allowed length. This matches the namelen
  // that statFS reports.
  EXPECT_FALSE(call("createFile", svc_args({{"parentid", sub}, {"filename", std::string(255, 'n')},
                                             {"type", "0"}}))
                   .count("errorCode"));
  // A declared size of 20000000000 exceeds the service total of 10737418240, giving 817.
  EXPECT_EQ(call("createFile", svc_args({{"parentid", sub}, {"filename", "huge"}, {"type", "0"},
                                          {"size", "20000000000"}}))["errorCode"],
            "817");

  std::string other = create(sub, "Forum.jpg", "0");
  // moveFile onto a name already taken in the target folder gives 808.
  EXPECT_EQ(call("moveFile", svc_args({{"fileid", other}, {"parentid", sub}, {"filename", "Colosseum.jpg"}}))
                ["errorCode"], "808");
  // Moving `dir` into `sub`, its own child, gives 600.
  EXPECT_EQ(call("moveFile", svc_args({{"fileid", dir}, {"parentid", sub}, {"filename", "x"}}))
                ["errorCode"], "600");
  // Moving with a new filename both reparents and renames in one call.
  Flat moved = call("moveFile", svc_args({{"fileid", other}, {"parentid", dir}, {"filename", "Forum 2.jpg"}}));
  EXPECT_EQ(moved["file.parentid"], dir);
  EXPECT_EQ(moved["file.name"], "Forum 2.jpg");

  // A non-empty folder is not removed without recurse (814). With recurse=1 the whole subtree
  // goes, including `other`, which now sits in `dir`.
  EXPECT_EQ(call("removeFile", svc_args({{"fileid", dir}, {"recurse", "0"}}))["errorCode"], "814");
  long status = 0;
  call("removeFile", svc_args({{"fileid", dir}, {"recurse", "1"}}), &status);
  EXPECT_EQ(status, 200);
  for (auto id : {dir, sub, f, other})
    EXPECT_EQ(call("getFile", svc_args({{"fileid", id}}))["errorCode"], "804");
  // The root folder itself cannot be removed (805).
  EXPECT_EQ(call("removeFile", svc_args({{"fileid", "0"}, {"recurse", "1"}}))["errorCode"], "805");
}

// With no parentid, an image is filed under Photos/<year>/<month>/. The year and month come from
// the millisecond origtime value.
TEST_F(Rpc, FilesWithoutAFolderArePlacedByKindAndDate) {
  Flat r = call("createFile", svc_args({{"filename", "beach.jpg"}, {"type", "0"},
                                        {"mimetype", "image/jpeg"}, {"origtime", "1299500000000"}}));
  ASSERT_TRUE(r.count("file.fileid"));
  Flat placed = call("getFile", svc_args({{"parentid", "0"}, {"filename", "Photos/2011/03/beach.jpg"}}));
  EXPECT_EQ(placed["file.fileid"], r["file.fileid"]);
}

// Six entries are created out of order. ".hidden" is left out by default, so only five count.
// Every page uses maxcount 2.
TEST_F(Rpc, ListFilesPagesSortsAndHides) {
  std::string dir = create("0", "List", "1");
  for (auto n : {"c", "a", "e", "b", "d", ".hidden"}) create(dir, n, "0");
  Pairs base = {{"parentid", dir}, {"maxcount", "2"}};
  auto page = [&](Pairs more) {
    Pairs a = base;
    a.insert(a.end(), more.begin(), more.end());
    return call("listFiles", svc_args(a));
  };
  // omitcount=1 suppresses "total". Names come back sorted, so the first page is "a", "b".
  Flat p0 = page({{"offset", "0"}, {"omitcount", "1"}});
  EXPECT_EQ(p0["count"], "2");
  EXPECT_FALSE(p0.count("total"));
  EXPECT_EQ(p0["files.0.name"], "a");
  EXPECT_EQ(p0["files.1.name"], "b");
  // pageoffset counts pages: 2 × maxcount 2 = item 4, which leaves only "e" of the five.
  Flat p2 = page({{"pageoffset", "2"}});
  EXPECT_EQ(p2["count"], "1");
  EXPECT_EQ(p2["total"], "5");
  EXPECT_EQ(p2["files.0.name"], "e");
  // An offset equal to the total yields an empty page rather than an error.
  Flat end = page({{"offset", "5"}});
  EXPECT_EQ(end["count"], "0");
  EXPECT_EQ(end["files.#"], "0");
  // With showhidden, ".hidden" sorts first because '.' precedes the letters.
  Flat hidden = page({{"offset", "0"}, {"showhidden", "1"}});
  EXPECT_EQ(hidden["files.0.name"], ".hidden");
  // A leading '-' on sortcrit reverses the order, so "e" comes first.
  Flat desc = page({{"offset", "0"}, {"sortcrit", "-name"}});
  EXPECT_EQ(desc["files.0.name"], "e");
  EXPECT_EQ(call("listFiles", svc_args({{"parentid", "424242"}}))["errorCode"], "804");
  // A maxcount of 0 is refused with 601.
  EXPECT_EQ(call("listFiles", svc_args({{"parentid", dir}, {"maxcount", "0"}}))["errorCode"], "601");
}

// updateFile changes times and size in place and returns the updated record.
TEST_F(Rpc, UpdateFileSetsTimesAndSize) {
  std::string f = create("0", "notes.txt", "0");
  Flat r = call("updateFile", svc_args({{"fileid", f}, {"mtime", "1234"}, {"ctime", "99"}}));
  EXPECT_EQ(r["file.mtime"], "1234");
  EXPECT_EQ(r["file.ctime"], "99");
  // Growing to 10 bytes fills the file with zero bytes. This is checked by downloading it from
  // /svc/files/<device>/<service>/<fileid>, with the token sent as a cookie.
  EXPECT_EQ(call("updateFile", svc_args({{"fileid", f}, {"fsize", "10"}}))["file.size"], "10");
  Response body = http("GET", cloud.url + "/svc/files/" + kDev + "/" + kSvc + "/" + f, "",
                       {"Cookie: valtoken=demo-token;"});
  EXPECT_EQ(body.body, std::string(10, '\0'));
  // Shrinking is allowed as well.
  EXPECT_EQ(call("updateFile", svc_args({{"fileid", f}, {"fsize", "3"}}))["file.size"], "3");
  // Growing past the service space gives 817. A non-numeric mtime gives 600, as does an fsize on
  // the root folder.
  EXPECT_EQ(call("updateFile", svc_args({{"fileid", f}, {"fsize", "20000000000"}}))["errorCode"], "817");
  EXPECT_EQ(call("updateFile", svc_args({{"fileid", f}, {"mtime", "soon"}}))["errorCode"], "600");
  EXPECT_EQ(call("updateFile", svc_args({{"fileid", "0"}, {"fsize", "1"}}))["errorCode"], "600");
}

// blocks is the service total divided by bsize: 10737418240 / 4096 = 2621440. bfree must be lower
// because the demo data already uses space.
TEST_F(Rpc, StatFSReportsTheServiceSpace) {
  Flat r = call("statFS", svc_args({}));
  EXPECT_EQ(r["bsize"], "4096");
  EXPECT_EQ(r["namelen"], "255");
  EXPECT_EQ(r["blocks"], std::to_string(10737418240LL / 4096));
  EXPECT_LT(std::stoll(r["bfree"]), std::stoll(r["blocks"]));
  // statFS on an offline service gives 807.
  Flat off = call("statFS", {{"valtoken", "demo-token"}, {"deviceid", kOfflineDev},
                             {"serviceid", kOfflineSvc}});
  EXPECT_EQ(off["errorCode"], "807");
}

// The binary packet encoding must accept the same methods and arguments as SOAP. It also reports
// failures the same way, as HTTP 500 with the same errorCode and errorDescription.
TEST_F(Rpc, PacketEncodingCarriesTheSameMethods) {
  long status = 0;
  Flat r = packet(cloud.url, "getFile",
                  svc_args({{"parentid", "0"}, {"filename", "Documents/Welcome.txt"}}), &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(r["file.name"], "Welcome.txt");
  Flat l = packet(cloud.url, "listServices", {{"valtoken", "demo-token"}});
  EXPECT_EQ(l["services.#"], "4");
  EXPECT_EQ(l["services.0.name"], "Kexaro Cloud");
  Flat bad = packet(cloud.url, "getFile", svc_args({{"fileid", "31337"}}), &status);
  EXPECT_EQ(status, 500);
  EXPECT_EQ(bad["errorCode"], "804");
  EXPECT_EQ(bad["errorDescription"], "No such file");
  // A malformed packet body posted to /svc/pktm/getFile must be refused with 500.
  Response garbage = http("POST", cloud.url + "/svc/pktm/getFile", "\x2d\xff\xff",
                          {"Content-Type: application/octet-stream"});
  EXPECT_EQ(garbage.status, 500);
}

// "--fail getFile:2:608" makes exactly the next two getFile calls fail with 608. The third
// succeeds. --service-version is reported as service.version by getService.
TEST(RpcFaults, FailSwitchFailsTheNextCallsAndVersionIsReported) {
  KxCloud cloud({"--fail", "getFile:2:608", "--service-version", "3.1.0.0"});
  std::string api = cloud.url + "/svc/api";
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(soap(api, "getFile", svc_args({{"fileid", "0"}}))["errorCode"], "608");
  EXPECT_EQ(soap(api, "getFile", svc_args({{"fileid", "0"}}))["file.fileid"], "0");
  EXPECT_EQ(soap(api, "getService", svc_args({}))["service.version"], "3.1.0.0");
}

// Each --seed-tree value is Name:folders:files. "Tree:3:120" gives three folders (the last is
// "d002"), each holding 120 empty files. "Flat:0:5" puts five files directly in Flat. Names are
// zero-padded, so the sorted listing is also numeric order.
TEST(RpcSeed, SeedTreeMakesFoldersOfEmptyFilesListedInNumericOrder) {
  KxCloud cloud({"--seed-tree", "Tree:3:120", "--seed-tree", "Flat:0:5"});
  std::string api = cloud.url + "/svc/api";
  Flat tree = soap(api, "getFile", svc_args({{"parentid", "0"}, {"filename", "Tree"}}));
  ASSERT_EQ(tree["file.type"], "1");
  Flat folders = soap(api, "listFiles", svc_args({{"parentid", tree["file.fileid"]}}));
  EXPECT_EQ(folders["total"], "3");
  EXPECT_EQ(folders["files.2.name"], "d002");
  // offset 100 with maxcount 50 on 120 files returns only 120 − 100 = 20 entries, "f000100"
  // through "f000119".
  Flat page = soap(api, "listFiles", svc_args({{"parentid", folders["files.1.fileid"]},
                                               {"offset", "100"}, {"maxcount", "50"}}));
  EXPECT_EQ(page["total"], "120");
  EXPECT_EQ(page["count"], "20");
  EXPECT_EQ(page["files.0.name"], "f000100");
  EXPECT_EQ(page["files.19.name"], "f000119");
  EXPECT_EQ(page["files.19.size"], "0");
  Flat file = soap(api, "getFile", svc_args({{"parentid", "0"}, {"filename", "Flat/f000004"}}));
  EXPECT_EQ(file["file.type"], "0");
  // Seeded files are downloadable through the file URL, like the created ones.
  EXPECT_EQ(http("GET", cloud.url + "/svc/files/kxcloud-dev/" + std::string(kSvc) + "/" +
                            file["file.fileid"],
                 "", {"Cookie: valtoken=demo-token"})
                .status,
            200);
}

// Each spec is missing a field, has an empty name, has a non-numeric or negative count, or asks
// for 1001 folders. The binary must exit with status 2 for each one. WEXITSTATUS extracts that
// code from what std::system returns.
TEST(RpcSeed, SeedTreeRefusesAMalformedSpecification) {
  for (const char *spec : {"Tree", "Tree:1", ":1:1", "Tree:x:1", "Tree:1:-1", "Tree:1001:1"}) {
    std::string cmd = std::string(KXCLOUD_BIN) + " --data /nonexistent --seed demo --seed-tree '" +
                      spec + "' >/dev/null 2>&1";
    EXPECT_EQ(WEXITSTATUS(std::system(cmd.c_str())), 2) << spec;
  }
}

// The pid suffix gives each run its own socket path under /tmp. The request is sent over that
// socket, given as http's last argument, so the host in the URL is never resolved. getStatus must
// report the id passed with --agent-device.
TEST(RpcAgent, LocalAgentAnswersGetStatusOnItsSocket) {
  std::string name = "kxcloud-test-agent-" + std::to_string(getpid());
  KxCloud cloud({"--agent", name, "--agent-device", "den-pc"});
  std::string body =
      "<?xml version=\"1.0\"?><soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/"
      "envelope/\"><soapenv:Body><getStatus/></soapenv:Body></soapenv:Envelope>";
  Response r = http("POST", "http://vqzlvqzhbplug/svc/hbpctrl", body, {"SoapAction: getStatus"},
                    "/tmp/" + name);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<deviceid xsi:type=\"xsd:string\">den-pc</deviceid>"), std::string::npos)
      << r.body;
}

TEST(RpcTls, ServesHttpsWithTheGivenCertificate) {
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl tool";
  char tmpl[] = "/tmp/kxcloud_tls.XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " +
                    dir + "/key.pem -out " + dir + "/cert.pem >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  {
    KxCloud cloud({"--tls", dir + "/cert.pem", dir + "/key.pem"});
    ASSERT_EQ(cloud.url.compare(0, 8, "https://"), 0) << cloud.url;
    Flat r = soap(cloud.url + "/svc/api", "getUser", {{"valtoken", "demo-token"}});
    EXPECT_EQ(r["user.email"], "demo@kexaro.test");
  }
  std::filesystem::remove_all(dir);
}

// The sign-in page carries the decoded return URL in its form. A wrong password shows the form
// again with an error and status 200. A correct one redirects with 302.
TEST(Signin, FormRedirectsWithTheTokenOrShowsTheError) {
  KxCloud cloud;
  Response form = http("GET", cloud.url + "/signin?return=vqzauth%3A%2F%2Fpostauth");
  EXPECT_EQ(form.status, 200);
  EXPECT_NE(form.body.find("<form"), std::string::npos);
  EXPECT_NE(form.body.find("value=\"vqzauth://postauth\""), std::string::npos);

  std::string ct = "Content-Type: application/x-www-form-urlencoded";
  Response wrong = http("POST", cloud.url + "/signin",
                        "return=vqzauth%3A%2F%2Fpostauth&email=demo%40kexaro.test&password=nope", {ct});
  EXPECT_EQ(wrong.status, 200);
  EXPECT_NE(wrong.body.find("Wrong e-mail address or password."), std::string::npos);

  Response ok = http("POST", cloud.url + "/signin",
                     "return=vqzauth%3A%2F%2Fpostauth&email=demo%40kexaro.test&password=demo", {ct});
  EXPECT_EQ(ok.status, 302);
  const std::string &loc = ok.headers["location"];
  const std::string prefix = "vqzauth://postauth#access_token=";
  // The token is taken from between the "access_token=" fragment and "&expires_in=". It must then
  // work as a valtoken on the SOAP API.
  ASSERT_EQ(loc.compare(0, prefix.size(), prefix), 0) << loc;
  size_t amp = loc.find("&expires_in=");
  ASSERT_NE(amp, std::string::npos);
  std::string token = loc.substr(prefix.size(), amp - prefix.size());
  EXPECT_EQ(soap(cloud.url + "/svc/api", "getUser", {{"valtoken", token}})["user.email"],
            "demo@kexaro.test");

  // Return targets that are https, or an http host that only begins with "localhost", are refused
  // with 400. A bare prefix match on the host would not satisfy this.
  EXPECT_EQ(http("GET", cloud.url + "/signin?return=https%3A%2F%2Fevil.example%2F").status, 400);
  EXPECT_EQ(http("GET", cloud.url + "/signin?return=http%3A%2F%2Flocalhost.evil.example%2F").status, 400);
}

}  // namespace
