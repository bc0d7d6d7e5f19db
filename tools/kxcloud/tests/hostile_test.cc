// kxcloud against a hostile client: raw sockets sending what a well-behaved
// client never would, and checks that the service neither gives way nor
// loses anything.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <pugixml.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "kxcloud_fixture.h"

using namespace kxtest;

namespace {

// Used for raw requests, where the header is written out as is.
const std::string kCookie = "Cookie: valtoken=demo-token";

std::string file_path(const std::string &id) {
  return std::string("/svc/files/") + kDev + "/" + kSvc + "/" + id;
}

// The status of the first response on a raw connection, or 0 when the peer
// closed without one.
int status_of(const std::string &head) {
  // Yields 0 for a head that is too short or not HTTP/1.1. For example "HTTP/1.1 431 ..." yields
  // 431 from the three characters after "HTTP/1.1 ".
  if (head.compare(0, 9, "HTTP/1.1 ") != 0 || head.size() < 12) return 0;
  return std::stoi(head.substr(9, 3));
}

// Keys and values are placed into the XML without escaping, so the caller controls the exact bytes
// sent.
std::string soap_body(const std::string &method, const Pairs &args) {
  std::string b =
      "<?xml version=\"1.0\"?><soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/"
      "envelope/\"><soapenv:Body><" +
      method + ">";
  for (auto &a : args) b += "<" + a.first + ">" + a.second + "</" + a.first + ">";
  return b + "</" + method + "></soapenv:Body></soapenv:Envelope>";
}

// A packet map message with the given arguments (any bytes as keys).
std::string packet_body(const Pairs &args) {
  // Seven bits per byte, low bits first, with the high bit set while more bytes follow. For
  // example 300 becomes 0xAC 0x02.
  auto varint = [](std::string *o, uint64_t v) {
    while (v >= 0x80) {
      o->push_back(static_cast<char>((v & 0x7f) | 0x80));
      v >>= 7;
    }
    o->push_back(static_cast<char>(v));
  };
  // Each field is a tag varint, then a length varint, then the bytes. The tag of field f is (f <<
  // 3) | 4, so field 0 gives 4, field 1 gives 12 and field 2 gives 20.
  auto field = [&](std::string *o, uint32_t f, const std::string &b) {
    varint(o, static_cast<uint64_t>(f) << 3 | 4);
    varint(o, b.size());
    *o += b;
  };
  std::string m;
  // Field 0 names the message kind. Keys and values then take alternating fields from 1, so
  // {"valtoken", "demo-token"} becomes fields 1 and 2.
  field(&m, 0, "map");
  uint32_t f = 1;
  for (auto &a : args) {
    field(&m, f++, a.first);
    field(&m, f++, a.second);
  }
  return m;
}

class Hostile : public ::testing::Test {
 protected:
  explicit Hostile(std::vector<std::string> extra = {}) : cloud(std::move(extra)) {}
  // Creates a file and uploads `content`. Failures are expectations, so the test goes on and fails
  // later with an empty id.
  std::string make(const std::string &name, const std::string &content) {
    Flat r = soap(cloud.url + "/svc/api", "createFile",
                  svc_args({{"parentid", "0"}, {"filename", name}, {"type", "0"}}));
    EXPECT_TRUE(r.count("file.fileid")) << r["errorCode"];
    std::string id = r["file.fileid"];
    EXPECT_EQ(http("PUT", cloud.url + file_path(id), content, {kCookie}).status, 200);
    return id;
  }
  std::string content(const std::string &id) {
    return http("GET", cloud.url + file_path(id), "", {kCookie}).body;
  }
  Flat info(const std::string &id) {
    return soap(cloud.url + "/svc/api", "getFile", svc_args({{"fileid", id}}));
  }
  // Sends `request` on a new connection; the status of the answer.
  int raw(const std::string &request, bool *closed = nullptr) {
    RawConn c(cloud.port);
    EXPECT_TRUE(c.send(request));
    int status = status_of(c.read_until("\r\n\r\n"));
    if (closed) *closed = c.closed_by_peer();
    return status;
  }
  KxCloud cloud;
};

TEST_F(Hostile, SigninRedirectsOnlyToTheClientOrLoopback) {
  struct Case {
    const char *encoded;
    long status;
  } cases[] = {
      {"vqzauth%3A%2F%2Fpostauth", 200},
      {"vqzauth%3A%2F%2Fpostauth%2Fdone%3Fx%3D1", 200},
      {"http%3A%2F%2F127.0.0.1%3A8080%2Fcb", 200},
      {"https%3A%2F%2Flocalhost%2Fcb", 200},
      {"http%3A%2F%2F%5B%3A%3A1%5D%3A9%2F", 200},
      {"http%3A%2F%2F127.0.0.1%3A80%40evil.example%2Fcb", 400},
      {"vqzauth%3A%2F%2Fpostauth%40evil.example", 400},
      {"vqzauth%3A%2F%2Fpostauthevil.example", 400},
      {"vqzauth%3A%2F%2Fpostauth.evil.example%2F", 400},
      {"http%3A%2F%2F127.0.0.1.evil.example%2F", 400},
      {"http%3A%2F%2Flocalhost%5C%40evil.example%2F", 400},
      {"http%3A%2F%2Fuser%40localhost%2F", 400},
      {"http%3A%2F%2F127.0.0.1%0d%0aSet-Cookie%3A%20x%2F", 400},
      {"javascript%3Aalert(1)", 400},
      {"%2F%2F127.0.0.1%2F", 400},
  };
  // The return address is percent-encoded in the query. Accepted ones get the 200 sign-in page,
  // and refused ones get 400.
  for (auto &c : cases)
    EXPECT_EQ(http("GET", cloud.url + "/signin?return=" + c.encoded).status, c.status) << c.encoded;
  // The form's own post is held to the same rule.
  Response r = http("POST", cloud.url + "/signin",
                    "return=vqzauth%3A%2F%2Fpostauth%40evil.example&email=demo%40kexaro.test"
                    "&password=demo",
                    {"Content-Type: application/x-www-form-urlencoded"});
  // Even with valid credentials, a post carrying a refused return is answered 400.
  EXPECT_EQ(r.status, 400);
  // No Location header is sent, so no redirect is made to the refused address.
  EXPECT_TRUE(r.headers["location"].empty());
}

TEST_F(Hostile, OversizedHeadsAndBodiesAreRefusedBeforeAuthentication) {
  // The baseline for the memory check at the end of this test.
  long before = peak_rss_kib(cloud.pid);
  // One endless header line, and a head of too many fields.
  RawConn line(cloud.port);
  ASSERT_TRUE(line.send("GET /svc/files/x HTTP/1.1\r\nX-Long: "));
  std::string chunk(64 * 1024, 'a');
  // Sends up to 64 × 64 KiB of one header line, stopping early once the service has closed and a
  // send fails.
  for (int i = 0; i < 64 && line.send(chunk); ++i) {}
  EXPECT_EQ(status_of(line.read_until("\r\n\r\n")), 431);
  std::string many = "GET / HTTP/1.1\r\n";
  // 500 short header fields, each small but too many in total.
  for (int i = 0; i < 500; ++i) many += "X-" + std::to_string(i) + ": 1\r\n";
  EXPECT_EQ(raw(many + "\r\n"), 431);

  // RPC bodies are small: a large declared or chunked body is refused at
  // once, unread, before any token is looked at.
  bool closed = false;
  // A declared body of 268435456 bytes is refused from the head alone, and the connection is
  // closed unread.
  EXPECT_EQ(raw("POST /svc/api HTTP/1.1\r\nHost: x\r\nContent-Length: 268435456\r\n\r\n", &closed),
            413);
  EXPECT_TRUE(closed);
  RawConn chunked(cloud.port);
  ASSERT_TRUE(
      chunked.send("POST /svc/pktm/getUser HTTP/1.1\r\nHost: x\r\n"
                   "Transfer-Encoding: chunked\r\n\r\n"));
  // Each chunk declares 0x10000 = 65536 bytes; 40 of them make 2621440 bytes.
  std::string piece = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
  for (int i = 0; i < 40 && chunked.send(piece); ++i) {}
  EXPECT_EQ(status_of(chunked.read_until("\r\n\r\n")), 413);

  // An upload without a valid token is answered before its body.
  EXPECT_EQ(raw("PUT " + file_path("4") +
                    " HTTP/1.1\r\nHost: x\r\nCookie: valtoken=bad\r\nContent-Length: "
                    "1073741824\r\n\r\n",
                &closed),
            401);
  // The unauthenticated upload's 1073741824 declared bytes are never read.
  EXPECT_TRUE(closed);

  // 64 MiB pushed at the RPC endpoint without a token stays outside memory.
  RawConn flood(cloud.port);
  // Declares 67108864 bytes and then sends them in 1 MiB writes, for as long as the service keeps
  // reading.
  ASSERT_TRUE(flood.send("POST /svc/api HTTP/1.1\r\nHost: x\r\nContent-Length: 67108864\r\n\r\n"));
  std::string mib(1 << 20, 'z');
  for (int i = 0; i < 64 && flood.send(mib); ++i) {}
  long after = peak_rss_kib(cloud.pid);
  // Peak memory may grow by less than 32 MiB while the 64 MiB is pushed.
  EXPECT_LT(after - before, 32 * 1024) << "peak memory grew from " << before << " KiB";
  // The service still answers.
  EXPECT_EQ(soap(cloud.url + "/svc/api", "getUser", {{"valtoken", "demo-token"}})["user.email"],
            "demo@kexaro.test");
}

class SlowClients : public Hostile {
 protected:
  // Heads must be complete within 1000 ms.
  SlowClients() : Hostile({"--head-timeout-ms", "1000"}) {}
};

TEST_F(SlowClients, HalfSentHeadsTimeOutAndHoldNoWorker) {
  // A head trickling in a byte at a time is cut off at its deadline.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(cloud.port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  auto start = std::chrono::steady_clock::now();
  // The head is 224 bytes. Sent one byte per 100 ms poll, it would take about 22 s. The 1000 ms
  // deadline cuts it off after about 10 bytes, well inside the 8 s allowed below.
  std::string trickle = "GET / HTTP/1.1\r\nX-Slow: " + std::string(200, 'a');
  std::string answer;
  for (char ch : trickle) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // kill the test.
    if (send(fd, &ch, 1, MSG_NOSIGNAL) != 1) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) break;  // answered: stop sending
  }
  char buf[512];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  close(fd);
  EXPECT_EQ(status_of(answer), 408) << answer;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));

  // Many half-sent heads at once do not keep a new client waiting.
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 400; ++i) {
    held.push_back(std::make_unique<RawConn>(cloud.port));
    held.back()->send("POST /svc/api HTTP/1.1\r\nHost: x\r\nContent-Le");
  }
  EXPECT_EQ(soap(cloud.url + "/svc/api", "getUser", {{"valtoken", "demo-token"}})["user.email"],
            "demo@kexaro.test");
}

TEST_F(SlowClients, StoppingDoesNotWaitForClients) {
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 50; ++i) {
    held.push_back(std::make_unique<RawConn>(cloud.port));
    held.back()->send("GET / HTTP/1.1\r\nHost: x\r\n");
  }
  // A body that never finishes, holding a worker in the upload handler.
  std::string id = make("held.bin", "x");
  RawConn upload(cloud.port);
  // Declares 1000 bytes but sends only 3, so the handler is left waiting for the rest.
  upload.send("PUT " + file_path(id) + " HTTP/1.1\r\nHost: x\r\n" + kCookie +
              "\r\nContent-Length: 1000\r\n\r\nabc");
  ASSERT_EQ(info(id)["file.fileid"], id);  // the upload is under way
  auto start = std::chrono::steady_clock::now();
  kill(cloud.pid, SIGTERM);
  int status = 0;
  pid_t done = 0;
  // Polls for the exit every 20 ms, for up to 20 s. A poll on no descriptors serves as the sleep.
  while ((done = waitpid(cloud.pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
    pollfd none{-1, 0, 0};
    poll(&none, 0, 20);
  }
  EXPECT_EQ(done, cloud.pid);
  // The service has to exit within 3 s even with 50 idle heads and a stalled upload open.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  cloud.pid = -1;
}

// Runs `fn` in a child process as the user "nobody"; its exit code.
int as_nobody(const std::function<int()> &fn) {
  pid_t p = fork();
  if (p == 0) {
    // The group is dropped first, because after setuid the process could no longer change it. The
    // child exits with 99 if either call fails.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(99);
    // _exit skips the parent's exit handlers and test teardown in the forked child.
    _exit(fn());
  }
  int status = 0;
  waitpid(p, &status, 0);
  // A child ended by a signal gives 98.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
}

class Owner : public Hostile {
 protected:
  // The agent name carries this process id, so parallel runs get separate socket paths.
  Owner()
      : Hostile({"--owner", "demo@kexaro.test", "--agent",
                 "kxcloud-owner-" + std::to_string(getpid())}) {}
};

TEST_F(Owner, OwnerTokenGoesOnlyToTheOwner) {
  // Switching to another user in as_nobody requires root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  std::string request =
      "POST /svc/pktm/getOwnerAuth HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: ";
  std::string anonymous = packet_body({});
  std::string signed_in = packet_body({{"valtoken", "demo-token"}});
  // Exit codes: 0 a token came, 1 refused, 2 no answer.
  auto ask = [&](const std::string &body) {
    // The body is captured by value because the closure runs after ask has returned, and in a
    // forked child.
    return [&, body] {
      RawConn c(cloud.port);
      if (!c.send(request + std::to_string(body.size()) + "\r\n\r\n" + body)) return 2;
      std::string r = c.read_until("valtoken");
      // read_until stops at the token or when the connection ends. A token gives 0, a 500 gives 1,
      // and anything else gives 2.
      return r.find("valtoken") != std::string::npos ? 0 : status_of(r) == 500 ? 1 : 2;
    };
  };
  EXPECT_EQ(as_nobody(ask(anonymous)), 1) << "another user of this machine";
  EXPECT_EQ(as_nobody(ask(signed_in)), 0) << "a caller signed in as the owner";
  EXPECT_EQ(ask(anonymous)(), 0) << "a process of the service's own user";
  // The agent's socket answers its own user only.
  std::string sock = "/tmp/kxcloud-owner-" + std::to_string(getpid());
  struct stat st;
  ASSERT_EQ(stat(sock.c_str(), &st), 0);
  // The socket has no group or other permission bits, so only its own user can reach it.
  EXPECT_EQ(st.st_mode & 0077, 0u);
  // The last argument sends this request over the agent's Unix socket instead of TCP.
  Response r = http("POST", "http://vqzlvqzhbplug/svc/hbpctrl", soap_body("getOwnerAuth", {}),
                    {"SoapAction: getOwnerAuth"}, sock);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<valtoken"), std::string::npos) << r.body;
}

TEST_F(Hostile, PropertyKeysAndNamesKeepRepliesWellFormed) {
  Pairs base = svc_args({{"parentid", "0"}, {"type", "0"}});
  struct Case {
    std::string key, value, code;
  } cases[] = {
      {"x><fileid>999</fileid><y", "1", "822"},
      {"thumbnail", "tn", "822"},
      {"fileid", "999", "822"},
      {"pending", "0", "822"},
      {"1abc", "1", "822"},
      {"xmlns", "1", "822"},
      {"a:b", "1", "822"},
      {"a b", "1", "822"},
      {"EXIF-Model", std::string("Cam\x01", 4), "822"},
      {"EXIF-Model", "Cam 1", ""},
      {"vqz-UniqueAlbumID", "abc.1_2", ""},
  };
  int n = 0;
  for (auto &c : cases) {
    Pairs a = base;
    // Each case uses its own name, p0, p1 and so on, so name clashes cannot cause a refusal.
    std::string name("p");
    name += std::to_string(n++);
    a.push_back({"filename", name});
    a.push_back({c.key, c.value});
    Flat r = packet(cloud.url, "createFile", a);
    EXPECT_EQ(r["errorCode"], c.code) << c.key;
    if (c.code.empty()) {
      EXPECT_EQ(r["file." + c.key], c.value);
    }
  }
  // Control characters in a file name are refused with the same code as bad properties.
  for (std::string bad : {std::string("tab\tname"), std::string("bell\x07"), std::string("nl\n"),
                          std::string("del\x7f")}) {
    Pairs a = base;
    a.push_back({"filename", bad});
    EXPECT_EQ(packet(cloud.url, "createFile", a)["errorCode"], "822") << bad;
  }
  // Every listing still parses as XML 1.0, with no planted elements.
  Response list = http("POST", cloud.url + "/svc/api",
                       soap_body("listFiles", svc_args({{"parentid", "0"}, {"maxcount", "1000"}})),
                       {"SoapAction: listFiles"});
  pugi::xml_document doc;
  // The listing must still parse as XML after all the refused creates.
  EXPECT_TRUE(doc.load_string(list.body.c_str())) << list.body;
  // ">999<" would appear only if a planted fileid element had got into a reply.
  EXPECT_EQ(list.body.find(">999<"), std::string::npos);
}

TEST_F(Hostile, ContentLengthMustBePlainDecimal) {
  std::string id = make("framed.bin", "0123456789");
  // Each of these is refused as a length: a sign, a suffix, hex, a negative, a list, a value past
  // 64 bits, and an empty value.
  for (const char *bad : {"+5", "5abc", "0x5", "-1", " 5 5", "99999999999999999999", "5, 6", ""}) {
    bool closed = false;
    EXPECT_EQ(raw("PUT " + file_path(id) + " HTTP/1.1\r\nHost: x\r\n" + kCookie +
                      "\r\nContent-Length: " + bad + "\r\n\r\nhello",
                  &closed),
              400)
        << "'" << bad << "'";
    // Once the body's length cannot be known, the connection's framing is lost, so it is closed.
    EXPECT_TRUE(closed) << bad;
    EXPECT_EQ(content(id), "0123456789") << bad;
  }
  // Two lengths, or a length beside chunked framing, are how requests are smuggled.
  EXPECT_EQ(raw("PUT " + file_path(id) + " HTTP/1.1\r\nHost: x\r\n" + kCookie +
                "\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!"),
            400);
  // A length beside chunked framing is refused outright, not resolved in favour of either one.
  EXPECT_EQ(raw("POST /svc/api HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
                "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"),
            400);
  EXPECT_EQ(content(id), "0123456789");
  // Leading zeros are plain decimal.
  EXPECT_EQ(raw("PUT " + file_path(id) + " HTTP/1.1\r\nHost: x\r\n" + kCookie +
                "\r\nContent-Length: 0000000000000000005\r\n\r\nhello"),
            200);
  // "0000000000000000005" is read as 5, so exactly "hello" replaces the content.
  EXPECT_EQ(content(id), "hello");
  EXPECT_EQ(info(id)["file.size"], "5");
}

TEST_F(Hostile, MalformedRangesAreIgnoredAndUnsatisfiableOnesSaySo) {
  std::string id = make("ranges.bin", "0123456789");
  // Ranges that cannot be parsed are ignored, and the whole content comes with 200 and no
  // Content-Range.
  for (const char *r : {"bytes=abc", "bytes=5-3", "bytes=", "bits=0-1", "bytes=--1", "bytes=1-2-3",
                        "bytes=+1-2", "bytes=0x1-2", "bytes=99999999999999999999-"}) {
    Response g = http("GET", cloud.url + file_path(id), "", {kCookie, std::string("Range: ") + r});
    EXPECT_EQ(g.status, 200) << r;
    EXPECT_EQ(g.body, "0123456789") << r << " " << g.curl;
    EXPECT_TRUE(g.headers["content-range"].empty()) << r;
  }
  // These ranges parse but select nothing in 10 bytes: a start at 10, a zero-length suffix, and a
  // start at 1000.
  for (const char *r : {"bytes=10-", "bytes=-0", "bytes=1000-2000"}) {
    Response g = http("GET", cloud.url + file_path(id), "", {kCookie, std::string("Range: ") + r});
    EXPECT_EQ(g.status, 416) << r;
    EXPECT_EQ(g.headers["content-range"], "bytes */10") << r;
  }
  // A write whose place cannot be read changes nothing.
  Response w = http("PUT", cloud.url + file_path(id), "XY", {kCookie, "Range: bytes=abc"});
  // A write whose offset cannot be parsed is refused with 416 instead of being treated as a
  // replacement.
  EXPECT_EQ(w.status, 416);
  EXPECT_EQ(w.headers["content-range"], "bytes */10");
  EXPECT_EQ(content(id), "0123456789");
}

TEST_F(Hostile, RangedWritesRacingReplacementsKeepSizeAndQuotaTrue) {
  std::string id = make("race.bin", "");
  // Takes the number before '/' in service.space. The check below expects it to shrink by exactly
  // the bytes the file holds.
  auto free_space = [&] {
    Flat s = soap(cloud.url + "/svc/api", "getService", svc_args({}));
    return std::stoll(s["service.space"].substr(0, s["service.space"].find('/')));
  };
  long long free_before = free_space();
  // Each round races a replacement of 1000 + 37 × round bytes against 3000 bytes written at offset
  // 500 × round. In round 4, for example, the result is 1148 or 5000 bytes depending on which
  // lands last.
  for (int round = 0; round < 20; ++round) {
    std::string whole(1000 + round * 37, 'w');
    std::thread a([&] { http("PUT", cloud.url + file_path(id), whole, {kCookie}); });
    std::thread b([&] {
      http("PUT", cloud.url + file_path(id), std::string(3000, 'r'),
           {kCookie, "Range: bytes=" + std::to_string(500 * round) + "-"});
    });
    a.join();
    b.join();
    std::string bytes = content(id);
    // Whatever order won, the recorded size must match the bytes actually stored.
    ASSERT_EQ(info(id)["file.size"], std::to_string(bytes.size())) << "round " << round;
    // The charged space must match the stored bytes too, with no charge left over from the write
    // that lost.
    ASSERT_EQ(free_before - free_space(), static_cast<long long>(bytes.size()))
        << "round " << round;
  }
}

TEST_F(Hostile, LeftoverUploadsAreCleanedAtStart) {
  std::string id = make("left.bin", "old");
  std::string tmp = cloud.data + "/blobs/tmp/1-" + id + "-0.1.1";
  std::string old_style = cloud.data + "/blobs/1/" + id + ".upload.1";
  cloud.stop();
  // Leftover partial uploads are planted while the service is stopped, one in the temporary folder
  // and one beside the content.
  std::ofstream(tmp) << "half";
  std::ofstream(old_style) << "half";
  cloud.start();
  EXPECT_FALSE(std::filesystem::exists(tmp));
  EXPECT_FALSE(std::filesystem::exists(old_style));
  // An upload after the cleanup still works and replaces the content.
  EXPECT_EQ(http("PUT", cloud.url + file_path(id), "new", {kCookie}).status, 200);
  EXPECT_EQ(content(id), "new");
}

TEST_F(Hostile, RepeatedFailedSignInsAreSlowedDown) {
  std::string api = cloud.url + "/svc/api";
  // Six failed sign-ins in a row, counting from 0 to 5.
  for (int i = 0; i <= 5; ++i)
    EXPECT_EQ(
        soap(api, "loginUser", {{"email", "demo@kexaro.test"}, {"password", "x"}})["errorCode"],
        "606");
  // Locked now: even the right password waits, and the form says so.
  EXPECT_EQ(
      soap(api, "loginUser", {{"email", "demo@kexaro.test"}, {"password", "demo"}})["errorCode"],
      "825");
  Response form = http("POST", cloud.url + "/signin",
                       "return=vqzauth%3A%2F%2Fpostauth&email=DEMO%40kexaro.test&password=demo",
                       {"Content-Type: application/x-www-form-urlencoded"});
  // The form is held to the same lock even with the address spelled in capitals, and it answers
  // 429 with a Retry-After.
  EXPECT_EQ(form.status, 429);
  EXPECT_FALSE(form.headers["retry-after"].empty());
  // Other accounts are not locked by this one (the address allows more).
  EXPECT_EQ(
      soap(api, "loginUser", {{"email", "other@kexaro.test"}, {"password", "x"}})["errorCode"],
      "606");
}

TEST_F(Hostile, PipelinedAndKeptAliveRequestsAreAnsweredInOrder) {
  std::string id = make("pipe.bin", "0123456789");
  std::string get = "GET " + file_path(id) + " HTTP/1.1\r\nHost: x\r\n" + kCookie + "\r\n";
  RawConn c(cloud.port);
  // Two requests in one write.
  ASSERT_TRUE(c.send(get + "Range: bytes=0-1\r\n\r\n" + get + "Range: bytes=8-\r\n\r\n"));
  // The first response ends with its body "01". Reading up to that point keeps the second response
  // unread on the connection.
  std::string first = c.read_until("01");
  EXPECT_EQ(status_of(first), 206) << first;
  std::string second = c.read_until("89");
  EXPECT_EQ(status_of(second), 206) << second;
  // The same connection, idle for a moment (back with the front), then a
  // request whose head arrives in pieces.
  pollfd none{-1, 0, 0};
  // A 50 ms pause with no descriptors leaves the connection idle between requests.
  poll(&none, 0, 50);
  // The first 10 bytes are "GET /svc/f". The rest of the head follows after another pause.
  ASSERT_TRUE(c.send(get.substr(0, 10)));
  poll(&none, 0, 50);
  ASSERT_TRUE(c.send(get.substr(10) + "\r\n"));
  std::string third = c.read_until("0123456789");
  EXPECT_EQ(status_of(third), 200) << third;
}

TEST_F(Hostile, PageNumbersThatOverflowAreOutOfRange) {
  // The largest int64 page offset times 1000, values of 20 digits, negatives and "1e3" must each
  // be refused with 601 instead of wrapping around.
  for (Pairs p : {Pairs{{"pageoffset", "9223372036854775807"}, {"maxcount", "1000"}},
                  Pairs{{"pageoffset", "99999999999999999999"}}, Pairs{{"pageoffset", "-1"}},
                  Pairs{{"offset", "-1"}}, Pairs{{"offset", "1e3"}},
                  Pairs{{"maxcount", "99999999999999999999"}}}) {
    Pairs a = svc_args({{"parentid", "0"}});
    a.insert(a.end(), p.begin(), p.end());
    EXPECT_EQ(soap(cloud.url + "/svc/api", "listFiles", a)["errorCode"], "601") << p[0].second;
  }
  // An ordinary page of two entries still lists normally.
  EXPECT_EQ(soap(cloud.url + "/svc/api", "listFiles",
                 svc_args({{"parentid", "0"}, {"pageoffset", "1"}, {"maxcount", "2"}}))["count"],
            "2");
}

}  // namespace
