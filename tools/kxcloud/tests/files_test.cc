// The file endpoint of kxcloud: ranged reads and writes, 100 Continue,
// quota, authentication, persistence, concurrency and streamed uploads.
#include <cstdio>
#include <thread>

#include "kxcloud_fixture.h"

using namespace kxtest;

namespace {

// Nearly every request in this file signs in with this cookie. The auth test below shows the
// header and path forms of the same token.
const std::string kCookie = "Cookie: valtoken=demo-token;";

// Each test starts its own KxCloud. The constructor's extra arguments are command-line options
// that the subclasses below use to start it with a small quota, refused uploads or faults.
class Files : public ::testing::Test {
 protected:
  explicit Files(std::vector<std::string> extra = {}) : cloud(std::move(extra)) {}
  // Creates an empty pending file in the root folder with a fixed modified time of 1500000000000.
  // It returns the new id, or an empty string after a failed expectation.
  std::string make(const std::string &name) {
    Flat r = soap(cloud.url + "/svc/api", "createFile",
                  svc_args({{"parentid", "0"}, {"filename", name}, {"type", "0"},
                            {"mtime", "1500000000000"}}));
    EXPECT_TRUE(r.count("file.fileid")) << r["errorCode"];
    return r["file.fileid"];
  }
  // The content lives at /svc/files/<device>/<service>/<id>. A sub-resource such as "tn" adds one
  // more segment.
  std::string path(const std::string &id, const std::string &sub = "") {
    return std::string("/svc/files/") + kDev + "/" + kSvc + "/" + id + (sub.empty() ? "" : "/" + sub);
  }
  std::string url(const std::string &id, const std::string &sub = "") {
    return cloud.url + path(id, sub);
  }
  // `h` is taken by value, so adding the cookie never changes the caller's list.
  Response put(const std::string &id, const std::string &body, std::vector<std::string> h = {}) {
    h.push_back(kCookie);
    return http("PUT", url(id), body, h);
  }
  Flat info(const std::string &id) {
    return soap(cloud.url + "/svc/api", "getFile", svc_args({{"fileid", id}}));
  }
  KxCloud cloud;
};

TEST_F(Files, RangedReadsFollowTheServiceRules) {
  std::string id = make("ten.bin");
  ASSERT_EQ(put(id, "0123456789").status, 200);
  struct Case {
    const char *range;
    long status;
    std::string body, content_range;
  } cases[] = {
      {nullptr, 200, "0123456789", ""},
      {"bytes=0-3", 206, "0123", "bytes 0-3/10"},
      {"bytes=5-", 206, "56789", "bytes 5-9/10"},
      {"bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=10-", 416, "", "bytes */10"},
      {"bytes=100-200", 416, "", "bytes */10"},
      {"bytes=0-1,4-5", 200, "0123456789", ""},
  };
  for (auto &c : cases) {
    std::vector<std::string> h = {kCookie};
    if (c.range) h.push_back(std::string("Range: ") + c.range);
    Response r = http("GET", url(id), "", h);
    EXPECT_EQ(r.status, c.status) << (c.range ? c.range : "none");
    EXPECT_EQ(r.body, c.body) << (c.range ? c.range : "none");
    EXPECT_EQ(r.headers["content-range"], c.content_range) << (c.range ? c.range : "none");
  }
}

TEST_F(Files, RangedWritesLandAtTheirOffsetsAndExtendWithZeros) {
  std::string id = make("w.bin");
  EXPECT_EQ(put(id, "0123456789").status, 200);
  // The first upload of a pending file keeps the modified time given at creation.
  EXPECT_EQ(info(id)["file.mtime"], "1500000000000") << "the first upload keeps the created time";
  // Writes "abc" at offset 4 over "456"; the length stays at 10.
  EXPECT_EQ(put(id, "abc", {"Range: bytes=4-"}).status, 200);
  // Writing at 12 past the end of a 10-byte file fills bytes 10 and 11 with zeros, giving a size
  // of 14.
  EXPECT_EQ(put(id, "XY", {"Range: bytes=12-"}).status, 200);
  Response r = http("GET", url(id), "", {kCookie});
  // The explicit length of 14 is needed because the expected bytes contain NULs.
  EXPECT_EQ(r.body, std::string("0123abc789\0\0XY", 14));
  Flat f = info(id);
  EXPECT_EQ(f["file.size"], "14");
  EXPECT_NE(f["file.mtime"], "1500000000000") << "later writes move the modified time";

  EXPECT_EQ(put(id, "short").status, 200);  // no Range: replaces the content
  EXPECT_EQ(http("GET", url(id), "", {kCookie}).body, "short");
  EXPECT_EQ(info(id)["file.size"], "5");
  // An empty body without a Range truncates the file to 0.
  EXPECT_EQ(put(id, "").status, 200);
  EXPECT_EQ(info(id)["file.size"], "0");
  // On an empty file, even offset 0 is not below the size, so the range is unsatisfiable.
  EXPECT_EQ(http("GET", url(id), "", {kCookie, "Range: bytes=0-"}).status, 416);
}

TEST_F(Files, SubResourcesAreStoredBesideTheContent) {
  std::string id = make("pic.jpg");
  // There is no thumbnail yet, so 404.
  EXPECT_EQ(http("GET", url(id, "tn"), "", {kCookie}).status, 404);
  EXPECT_EQ(http("PUT", url(id, "tn"), "thumb", {kCookie}).status, 200);
  EXPECT_EQ(http("GET", url(id, "tn"), "", {kCookie}).body, "thumb");
  Flat f = info(id);
  // getFile reports the thumbnail and no preview. The content size stays 0 because sub-resource
  // sizes are recorded apart from the content.
  EXPECT_FALSE(f["file.thumbnail"].empty());
  EXPECT_FALSE(f.count("file.preview"));
  EXPECT_EQ(f["file.size"], "0");
}

TEST_F(Files, RequestsAuthenticateByCookieHeaderOrPathToken) {
  std::string id = make("auth.bin");
  ASSERT_EQ(put(id, "data").status, 200);
  // With no credentials at all the answer is 401, not 404.
  EXPECT_EQ(http("GET", url(id)).status, 401);
  // The token is found after another cookie, and a bad one is refused.
  EXPECT_EQ(http("GET", url(id), "", {"Cookie: other=1; valtoken=bad"}).status, 401);
  EXPECT_EQ(http("GET", url(id), "", {"X-QXVALTOKEN: demo-token"}).body, "data");
  // The token may also be the first path segment, before the device.
  EXPECT_EQ(http("GET", cloud.url + "/svc/files/demo-token/" + kDev + "/" + kSvc + "/" + id).body,
            "data");
  // A valid token with an unknown service id is answered 404.
  EXPECT_EQ(http("GET", cloud.url + "/svc/files/" + kDev + "/nope/" + id, "", {kCookie}).status, 404);
  // Id 0 is the root folder of every service. It has no content to read, so the request is a bad
  // one.
  EXPECT_EQ(http("GET", url("0"), "", {kCookie}).status, 400);
  // The service under kOfflineDev/kOfflineSvc answers 503 even for a valid token.
  EXPECT_EQ(http("GET", cloud.url + "/svc/files/" + kOfflineDev + "/" + kOfflineSvc + "/1", "",
                 {kCookie}).status, 503);
}

TEST_F(Files, ExpectContinueIsAnsweredBeforeTheBody) {
  std::string id = make("expect.bin");
  // A raw connection lets the test see the interim 100 response, which an HTTP library hides.
  RawConn c(cloud.port);
  // "100-Continue" in mixed case must be recognised. No body byte is sent until the interim answer
  // has arrived.
  ASSERT_TRUE(c.send("PUT " + path(id) + " HTTP/1.1\r\nHost: x\r\n" + kCookie +
                     "\r\nRange: bytes=0-\r\nExpect: 100-Continue\r\nTransfer-Encoding: chunked\r\n\r\n"));
  EXPECT_EQ(c.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  // One chunk of 5 bytes, then the zero-size chunk that ends the body.
  ASSERT_TRUE(c.send("5\r\nhello\r\n0\r\n\r\n"));
  std::string head = c.read_until("\r\n\r\n");
  EXPECT_EQ(head.compare(0, 15, "HTTP/1.1 200 OK"), 0) << head;
  EXPECT_EQ(http("GET", url(id), "", {kCookie}).body, "hello");
}

TEST_F(Files, UploadOverTheQuotaIsRefusedBeforeTheBody) {
  std::string id = make("big.bin");
  RawConn c(cloud.port);
  // 20000000000 bytes is far beyond the service's free space, so the answer must come from the
  // head alone.
  ASSERT_TRUE(c.send("PUT " + path(id) + " HTTP/1.1\r\nHost: x\r\n" + kCookie +
                     "\r\nExpect: 100-continue\r\nContent-Length: 20000000000\r\n\r\n"));
  std::string head = c.read_until("\r\n\r\n");
  EXPECT_EQ(head.compare(0, 12, "HTTP/1.1 507"), 0) << head;
  // The declared body was never read, so the connection cannot be reused and is closed.
  EXPECT_TRUE(c.closed_by_peer());
}

class SmallQuota : public Files {
 protected:
  // A quota of 2000000 bytes.
  SmallQuota() : Files({"--quota", "2000000"}) {}
};

TEST_F(SmallQuota, ChunkedUploadStopsAtTheQuotaAndKeepsTheOldContent) {
  std::string id = make("q.bin");
  ASSERT_EQ(put(id, "old").status, 200);
  std::string big(3000000, 'x');
  // With chunked framing the length is unknown up front, so the 3000000 bytes can only be stopped
  // part-way through the stream.
  Response r = put(id, big, {"Transfer-Encoding: chunked"});
  EXPECT_EQ(r.status, 507);
  // A refused whole replacement leaves the previous content as it was.
  EXPECT_EQ(http("GET", url(id), "", {kCookie}).body, "old");
  EXPECT_EQ(put(id, big, {"Range: bytes=0-", "Transfer-Encoding: chunked"}).status, 507);
  // Whatever part of the ranged write landed, the recorded size stays within the quota.
  EXPECT_LE(std::stoll(info(id)["file.size"]), 2000000);
  // The space freed by removing the file can be used again.
  soap(cloud.url + "/svc/api", "removeFile", svc_args({{"fileid", id}, {"recurse", "0"}}));
  std::string again = make("q2.bin");
  EXPECT_EQ(put(again, std::string(1000000, 'y')).status, 200);
}

class Refusing : public Files {
 protected:
  // The service is started to answer every upload with 403.
  Refusing() : Files({"--refuse-uploads", "403"}) {}
};

TEST_F(Refusing, UploadIsRefusedInsteadOfContinued) {
  std::string id = make("r.bin");
  RawConn c(cloud.port);
  ASSERT_TRUE(c.send("PUT " + path(id) + " HTTP/1.1\r\nHost: x\r\n" + kCookie +
                     "\r\nRange: bytes=0-\r\nExpect: 100-Continue\r\nTransfer-Encoding: chunked\r\n\r\n"));
  std::string head = c.read_until("\r\n\r\n");
  // Answered 403 in place of 100 Continue, and the connection is closed because the announced body
  // will never be read.
  EXPECT_EQ(head.compare(0, 12, "HTTP/1.1 403"), 0) << head;
  EXPECT_TRUE(c.closed_by_peer());
}

class Faulty : public Files {
 protected:
  // The service is started to ignore Range headers and to cut each response after 5000 bytes.
  Faulty() : Files({"--ignore-range", "--drop-after", "5000"}) {}
};

TEST_F(Faulty, IgnoredRangesAndDroppedConnections) {
  std::string id = make("f.bin");
  ASSERT_EQ(put(id, std::string(100000, 'z')).status, 200);
  Response r = http("GET", url(id), "", {kCookie, "Range: bytes=10-20"});
  // The head promised 100000 bytes, but the connection ends after fewer than 5000, which curl
  // reports as a partial file.
  EXPECT_EQ(r.curl, CURLE_PARTIAL_FILE);
  EXPECT_EQ(r.status, 200) << "the range is ignored";
  EXPECT_EQ(r.headers["content-length"], "100000");
  EXPECT_LT(r.body.size(), 5000u);
}

TEST_F(Files, DataAndMetadataSurviveARestart) {
  std::string id = make("keep.bin");
  ASSERT_EQ(put(id, "persistent bytes").status, 200);
  // Sets a modified time of 777 that must be read back after the restart.
  soap(cloud.url + "/svc/api", "updateFile", svc_args({{"fileid", id}, {"mtime", "777"}}));
  Flat login = soap(cloud.url + "/svc/api", "loginUser",
                    {{"email", "demo@kexaro.test"}, {"password", "demo"}});
  cloud.restart();
  Flat f = info(id);
  EXPECT_EQ(f["file.name"], "keep.bin");
  EXPECT_EQ(f["file.size"], "16");
  EXPECT_EQ(f["file.mtime"], "777");
  EXPECT_EQ(http("GET", url(id), "", {kCookie}).body, "persistent bytes");
  EXPECT_EQ(soap(cloud.url + "/svc/api", "getUser", {{"valtoken", login["valtoken"]}})["user.email"],
            "demo@kexaro.test");
  Flat s = soap(cloud.url + "/svc/api", "listServices", {{"valtoken", "demo-token"}});
  // A restart on the existing data folder must not add the first-start services a second time.
  EXPECT_EQ(s["services.#"], "4") << "the demo data is not seeded twice";
}

TEST_F(Files, ConcurrentWritersToDifferentFilesKeepTheirOwnBytes) {
  // 8 writers each write 16 pieces of 65536 bytes, so each file ends at 1048576 bytes.
  constexpr int kWriters = 8, kPieces = 16, kPiece = 64 * 1024;
  std::vector<std::string> ids;
  for (int i = 0; i < kWriters; ++i) {
    // Appended, not prepended: GCC 12 reports a false -Wrestrict overlap for
    // a literal put before a string at -O3.
    std::string name("c");
    name += std::to_string(i);
    ids.push_back(make(name));
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      // Pieces go up out of order, each a ranged PUT of its own.
      for (int p = kPieces - 1; p >= 0; --p) {
        std::string piece(kPiece, static_cast<char>('A' + i));
        // Every piece is filled with its writer's letter, and its first byte holds p % 10, so a
        // piece landing at the wrong offset or in another writer's file shows up.
        piece[0] = static_cast<char>('0' + p % 10);
        // The first PUT, for piece 15, goes to offset 983040. The file grows there with zeros in
        // front, which the later pieces then fill.
        Response r = put(ids[i], piece, {"Range: bytes=" + std::to_string(p * kPiece) + "-"});
        EXPECT_EQ(r.status, 200);
      }
      // A listing read at the same time puts store reads beside the size updates of the other
      // writers.
      soap(cloud.url + "/svc/api", "listFiles", svc_args({{"parentid", "0"}}));
    });
  }
  for (auto &t : threads) t.join();
  for (int i = 0; i < kWriters; ++i) {
    Response r = http("GET", url(ids[i]), "", {kCookie});
    ASSERT_EQ(r.body.size(), static_cast<size_t>(kPieces * kPiece));
    for (int p = 0; p < kPieces; ++p) {
      EXPECT_EQ(r.body[p * kPiece], static_cast<char>('0' + p % 10));
      EXPECT_EQ(r.body[p * kPiece + 1], static_cast<char>('A' + i));
      EXPECT_EQ(r.body[p * kPiece + kPiece - 1], static_cast<char>('A' + i));
    }
    EXPECT_EQ(info(ids[i])["file.size"], std::to_string(kPieces * kPiece));
  }
}

TEST_F(Files, AGibibyteChunkedUploadStreamsToDiskInSmallMemory) {
  // The upload is streamed by the curl command-line tool. Without it the test is skipped.
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no curl tool";
  std::string id = make("gib.bin");
  // Pipes 1073741824 zero bytes as a chunked body with Expect. -w prints only the three-digit
  // status, which fits `code`.
  std::string cmd = "head -c 1073741824 /dev/zero | curl -s -o /dev/null -w '%{http_code}' -T - "
                    "-H 'Transfer-Encoding: chunked' -H 'Expect: 100-continue' -b valtoken=demo-token '" +
                    url(id) + "'";
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char code[8] = "";
  ASSERT_NE(fgets(code, sizeof code, p), nullptr);
  pclose(p);
  EXPECT_STREQ(code, "200");
  EXPECT_EQ(info(id)["file.size"], "1073741824");
  // A peak resident size under 64 MiB for a 1 GiB upload shows the body went to disk in pieces
  // instead of being held in memory.
  long peak = peak_rss_kib(cloud.pid);
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 64 * 1024) << "peak resident memory in KiB";
  // The last four bytes must be zeros, so the whole gibibyte was written.
  Response tail = http("GET", url(id), "", {kCookie, "Range: bytes=-4"});
  EXPECT_EQ(tail.body, std::string(4, '\0'));
}

}  // namespace
