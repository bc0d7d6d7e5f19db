// The HTTP stream against a real kxcloud on loopback, with its fault
// switches standing in for servers that ignore ranges, refuse uploads or
// drop connections.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "net/hbhttpstream.h"

namespace {

// Device and service ids used both as SOAP arguments in newFile and in the content path it builds,
// so a created file and the URL of its data agree.
constexpr const char *kDev = "kxcloud-dev";
constexpr const char *kSvc = "6b786364-0000-4000-8000-000000000001";
// The one extra header passed to each stream the fixture opens; its token is the one newFile sends
// as the valtoken argument.
const HBHTTPHeader kCookie[] = {{"Cookie", "valtoken=demo-token"}};

// Each byte depends on its absolute position from+i through a multiply and a shift, so a range
// written or read at the wrong offset compares unequal.
std::string pattern(size_t n, size_t from = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((from + i) * 2654435761u >> 13);
  return s;
}

// A kxcloud in a data folder of its own (kept across restarts), on a free
// loopback port.
class KxCloud {
 public:
  KxCloud() {
    char folder[] = "/tmp/hbhttpstream_test.XXXXXX";
    if (mkdtemp(folder)) data_ = folder;
  }
  ~KxCloud() {
    stop();
    if (!data_.empty()) std::system(("rm -rf '" + data_ + "'").c_str());
  }
  bool start(std::vector<std::string> extra = {}) {
    stop();
    if (data_.empty() || access(KXCLOUD_BIN, X_OK) != 0) return false;
    std::vector<std::string> args = {KXCLOUD_BIN,   "--data", data_, "--listen",
                                     "127.0.0.1:0", "--seed", "demo"};
    args.insert(args.end(), extra.begin(), extra.end());
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid_ = fork();
    // In the child, stdout becomes the pipe's write end; _exit(127) keeps a failed execv from
    // returning into the test process's own code and destructors.
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      std::vector<char *> argv;
      for (auto &a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    // With the parent's write end closed, the read loop below sees end-of-file if the service
    // exits before printing a line, and base stays empty.
    close(fds[1]);
    base.clear();
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') base += c;
    close(fds[0]);
    return base.rfind("http://", 0) == 0;
  }
  void stop() {
    if (pid_ <= 0) return;
    // A service still busy with a dropped connection gets five seconds.
    kill(pid_, SIGTERM);
    // Polls 500 times at 10 ms; after that SIGKILL and a blocking waitpid, so the child is reaped
    // before pid_ is reset.
    for (int i = 0; i < 500 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) usleep(10000);
    if (waitpid(pid_, nullptr, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

  std::string base;

 private:
  pid_t pid_ = -1;
  std::string data_;
};

// One SOAP call through the client's own HTTP layer; the reply text.
std::string soap(const std::string &base, const std::string &method, const std::string &args) {
  // The arguments are pasted into the envelope unescaped, so callers pass only values without XML
  // markup; an empty reply stands for any failure, including a status other than 200.
  std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><soapenv:Envelope "
      "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body><" +
      method + ">" + args + "</" + method + "></soapenv:Body></soapenv:Envelope>";
  HBRef<IHBURL> url;
  if (HBURL__newFromString(url.out(), (base + "/svc/api").c_str()) < 0) return "";
  BRHTTPConnection *conn = nullptr;
  // A connection of its own, not from a pool; it is destroyed after the one request.
  if (BRHTTPConnection__new(&conn, "http", url->getHostname(), url->getPort(), 0, 5000, 5000,
                            5000) < 0) {
    return "";
  }
  BRHTTPRequest *req = nullptr;
  std::string reply;
  if (BRHTTPConnection__newRequest(conn, &req, "POST", "/svc/api", nullptr) == 0) {
    std::string length = std::to_string(body.size());
    BRHTTPRequest__addRequestHeader(req, "SoapAction", method.c_str());
    BRHTTPRequest__addRequestHeader(req, "Content-Type", "text/xml");
    BRHTTPRequest__addRequestHeader(req, "Content-Length", length.c_str());
    BRHTTPRequest__writeRequestBody(req, body.data(), static_cast<int32_t>(body.size()));
    if (BRHTTPRequest__receiveResponseHeader(req, nullptr, 0, nullptr, 0) == 200) {
      char buf[4096];
      brerror_t n;
      while ((n = BRHTTPRequest__receiveResponseBody(req, buf, sizeof buf)) > 0) {
        reply.append(buf, static_cast<size_t>(n));
      }
    }
    BRHTTPRequest__destroy(req);
  }
  BRHTTPConnection__destroy(conn);
  return reply;
}

std::string arg(const char *name, const std::string &value) {
  return std::string("<") + name + " xsi:type=\"xsd:string\">" + value + "</" + name + ">";
}

class HBHTTPStreamKxcloudTest : public ::testing::Test {
 protected:
  // With CI set, a missing service binary fails the test; elsewhere the test is skipped.
  void SetUp() override {
    if (!cloud_.start()) {
      if (getenv("CI")) FAIL() << "kxcloud is not available at " << KXCLOUD_BIN;
      GTEST_SKIP() << "kxcloud is not available at " << KXCLOUD_BIN;
    }
    pool_.reset(new HBHTTPConnPool(-1, 8));
  }
  void TearDown() override {
    // The stream is released before the pool shuts down, so requests it still holds end and their
    // connections go back to the pool first.
    stream_.reset();
    if (pool_) pool_->shutdown();
  }

  // A new empty file in the root of the demo cloud; its content URL.
  std::string newFile(const char *name) {
    std::string reply =
        soap(cloud_.base, "createFile",
             arg("valtoken", "demo-token") + arg("deviceid", kDev) + arg("serviceid", kSvc) +
                 arg("parentid", "0") + arg("filename", name) + arg("type", "0"));
    // The id is the text between the '>' that ends the fileid tag and the next '<'; if either is
    // missing the failure is recorded and an empty path comes back.
    size_t at = reply.find("<fileid");
    at = at == std::string::npos ? at : reply.find('>', at);
    EXPECT_NE(at, std::string::npos) << reply;
    if (at == std::string::npos) return "";
    std::string id = reply.substr(at + 1, reply.find('<', at) - at - 1);
    return std::string("/svc/files/") + kDev + "/" + kSvc + "/" + id;
  }
  void open(const std::string &path, uint32_t hints, uint32_t openFlags = 0) {
    ASSERT_EQ(HBHTTPStream__new(stream_.out(), pool_.get(), (cloud_.base + path).c_str(), openFlags,
                                hints, kCookie, 1),
              0);
  }
  // The whole file read back through a fresh stream.
  std::string readAll(const std::string &path) {
    // A separate stream with the LINEAR hint, so the file comes from one held GET in successive
    // reads; the angle-bracket markers make a failure show in the compared text.
    HBRef<IHBHTTPStream> reader;
    if (HBHTTPStream__new(reader.out(), pool_.get(), (cloud_.base + path).c_str(), 0,
                          HBHTTPSTREAM_HINT_LINEAR, kCookie, 1) < 0) {
      return "<no stream>";
    }
    std::string all;
    char buf[65536];
    brerror_t n;
    while ((n = reader->read(buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
    if (n < 0) return "<read error " + std::to_string(n) + ">";
    return all;
  }
  // pwrite may accept fewer bytes than asked, so the loop goes on from the count it accepted; a
  // result of 0 becomes BRERROR_IO so the loop cannot spin forever.
  brerror_t writeAll(const std::string &data, int32_t block, int64_t at = 0) {
    for (size_t done = 0; done < data.size();) {
      int32_t n = static_cast<int32_t>(std::min<size_t>(block, data.size() - done));
      brerror_t rc = stream_->pwrite(data.data() + done, n, at + static_cast<int64_t>(done));
      if (rc <= 0) return rc < 0 ? rc : BRERROR_IO;
      done += static_cast<size_t>(rc);
    }
    return 0;
  }

  KxCloud cloud_;
  HBRef<IHBHTTPConnPool> pool_;
  HBRef<IHBHTTPStream> stream_;
};

// 1 MiB written as sixteen adjacent 64 KiB writes, confirmed by sync and read back through a
// second stream before this stream reads it.
TEST_F(HBHTTPStreamKxcloudTest, WritesGoUpInOnePutAndReadsComeBackAlike) {
  const std::string path = newFile("round.bin");
  const std::string data = pattern(1 << 20);
  open(path, HBHTTPSTREAM_HINT_LINEAR | HBHTTPSTREAM_HINT_RETRY);
  ASSERT_EQ(writeAll(data, 65536), 0);
  ASSERT_EQ(stream_->sync(), 0);
  EXPECT_EQ(readAll(path), data);

  // Adjacent linear reads, then an exact range and the end of the file.
  char buf[4096];
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(stream_->pread(buf, sizeof buf, i * 4096), 4096);
    EXPECT_EQ(std::string(buf, sizeof buf), data.substr(i * 4096, 4096));
  }
  // Without hints each read asks for its exact range: 10 bytes at 100, then the 6 left at size -
  // 6, then 0 at the end.
  stream_->setHintFlags(0);
  ASSERT_EQ(stream_->pread(buf, 10, 100), 10);
  EXPECT_EQ(std::string(buf, 10), data.substr(100, 10));
  ASSERT_EQ(stream_->pread(buf, sizeof buf, static_cast<int64_t>(data.size()) - 6), 6);
  EXPECT_EQ(stream_->pread(buf, sizeof buf, static_cast<int64_t>(data.size())), 0);
  EXPECT_EQ(stream_->close(), 0);
}

// The third write at offset 10 lies behind the held PUT's end at 20, so it starts another upload;
// the stored file keeps bytes 0-9 and 14-19 of the pattern.
TEST_F(HBHTTPStreamKxcloudTest, AnEarlierWriteAfterALaterOneLandsInPlace) {
  const std::string path = newFile("patch.bin");
  open(path, HBHTTPSTREAM_HINT_LINEAR);
  std::string expected = pattern(20);
  ASSERT_EQ(stream_->pwrite(expected.data(), 10, 0), 10);
  ASSERT_EQ(stream_->pwrite(expected.data() + 10, 10, 10), 10);
  ASSERT_EQ(stream_->pwrite("0123", 4, 10), 4);
  expected.replace(10, 4, "0123");
  // A read over pending writes sees them.
  char buf[32];
  ASSERT_EQ(stream_->pread(buf, sizeof buf, 0), 20);
  EXPECT_EQ(std::string(buf, 20), expected);
  EXPECT_EQ(stream_->close(), 0);
  EXPECT_EQ(readAll(path), expected);
}

// A held GET has bytes in flight that predate a later write over them: the
// write must end it, or the next adjacent read would hand out stale bytes.
TEST_F(HBHTTPStreamKxcloudTest, AReadAfterAWriteSeesTheWriteNotTheHeldResponse) {
  const std::string path = newFile("stale.bin");
  std::string expected = pattern(1 << 20);
  open(path, HBHTTPSTREAM_HINT_LINEAR);
  ASSERT_EQ(writeAll(expected, 65536), 0);
  ASSERT_EQ(stream_->sync(), 0);
  char buf[8192];
  ASSERT_EQ(stream_->pread(buf, 4096, 0), 4096);
  ASSERT_EQ(stream_->pwrite("ZZZZ", 4, 8192), 4);
  ASSERT_EQ(stream_->sync(), 0);
  expected.replace(8192, 4, "ZZZZ");
  // The range 4096..12287 covers the four bytes written at 8192, so a stale held response would
  // show here as the old pattern.
  ASSERT_EQ(stream_->pread(buf, sizeof buf, 4096), 8192);
  EXPECT_EQ(std::string(buf, sizeof buf), expected.substr(4096, 8192));
  EXPECT_EQ(stream_->close(), 0);
}

TEST_F(HBHTTPStreamKxcloudTest, TruncationReplacesTheOldContent) {
  const std::string path = newFile("trunc.bin");
  open(path, HBHTTPSTREAM_HINT_LINEAR);
  ASSERT_EQ(writeAll(pattern(5000), 1000), 0);
  ASSERT_EQ(stream_->close(), 0);
  open(path, HBHTTPSTREAM_HINT_LINEAR, HBSTREAM_TRUNCATE);
  ASSERT_EQ(writeAll("short", 5), 0);
  ASSERT_EQ(stream_->close(), 0);
  EXPECT_EQ(readAll(path), "short");
}

TEST_F(HBHTTPStreamKxcloudTest, AServerIgnoringRangesIsReadByDiscarding) {
  const std::string path = newFile("norange.bin");
  const std::string data = pattern(100000);
  open(path, HBHTTPSTREAM_HINT_LINEAR);
  ASSERT_EQ(writeAll(data, 8192), 0);
  ASSERT_EQ(stream_->close(), 0);
  // The stream and pooled connections are let go before the restart, so the reopened stream talks
  // to the new process started with --ignore-range.
  stream_.reset();
  pool_->shutdown();
  ASSERT_TRUE(cloud_.start({"--ignore-range"}));
  // No hints: the read asks for bytes 54321-54420, the server sends the whole file, and the stream
  // discards its first 54321 bytes.
  open(path, 0);
  char buf[100];
  ASSERT_EQ(stream_->pread(buf, sizeof buf, 54321), 100);
  EXPECT_EQ(std::string(buf, 100), data.substr(54321, 100));
  EXPECT_TRUE(static_cast<HBHTTPStream *>(stream_.get())->stateFlags() &
              HBHTTPSTREAM_STATE_NORANGE);
  EXPECT_EQ(stream_->pwrite("x", 1, 0), BRERROR_UNSUPPORTED);
}

TEST_F(HBHTTPStreamKxcloudTest, RefusedUploadsFailThenFailForGood) {
  const std::string path = newFile("refused.bin");
  pool_->shutdown();
  ASSERT_TRUE(cloud_.start({"--refuse-uploads", "403"}));
  open(path, HBHTTPSTREAM_HINT_LINEAR | HBHTTPSTREAM_HINT_RETRY);
  // The first PUT is refused and returns BRERROR_UNSUPPORTED even with RETRY; the next write
  // returns the uploads-refused code, and close returns 0, as no write was accepted.
  EXPECT_EQ(stream_->pwrite("abc", 3, 0), BRERROR_UNSUPPORTED);
  EXPECT_EQ(stream_->pwrite("abc", 3, 0), HBHTTPSTREAM_ERROR_UPLOADS_REFUSED);
  EXPECT_EQ(stream_->close(), 0);
}

// With connections dropped part-way through answers, an upload either
// arrives whole and identical or its writer is told: never a silent loss.
TEST_F(HBHTTPStreamKxcloudTest, DroppedConnectionsNeverLoseAcceptedWritesSilently) {
  const std::string data = pattern(300000, 7);
  struct Case {
    const char *dropAfter;
    bool mustSucceed;
  } cases[] = {{"10", false}, {"30", false}, {"200", false}, {"100000000", true}};
  for (const Case &c : cases) {
    pool_->shutdown();
    // Each case creates its file on a service without faults, then restarts it with the drop
    // switch, so the SOAP call itself is never dropped.
    ASSERT_TRUE(cloud_.start());
    const std::string path = newFile((std::string("drop") + c.dropAfter).c_str());
    pool_->shutdown();
    ASSERT_TRUE(cloud_.start({"--drop-after", c.dropAfter}));
    open(path, HBHTTPSTREAM_HINT_LINEAR | HBHTTPSTREAM_HINT_RETRY);
    struct NoWait {
      static void sleep(int64_t, void *) {}
    };
    // Retry waits are skipped, so up to ten doubling retries cost no real time.
    static_cast<HBHTTPStream *>(stream_.get())->setSleepFunction(NoWait::sleep, nullptr);
    // Any error from the writes, sync or close counts as the loss being reported, since accepted
    // writes are only confirmed by sync or close.
    bool failed = writeAll(data, 16384) < 0;
    failed |= stream_->sync() < 0;
    failed |= stream_->close() < 0;
    stream_.reset();
    pool_->shutdown();
    ASSERT_TRUE(cloud_.start());
    std::string stored = readAll(path);
    if (c.mustSucceed) {
      EXPECT_FALSE(failed) << c.dropAfter;
    }
    EXPECT_TRUE(failed || stored == data)
        << "drop after " << c.dropAfter << ": " << stored.size() << " bytes stored, no error";
  }
}

}  // namespace
