/*
 * Unit tests of HBHTTPStream against ScriptServer, a loopback server that plays one script per
 * accepted connection. Each script step reads the request head, sends prepared bytes, reads a
 * count of bytes, waits for the client to close, or closes at once, and received(i) returns what
 * the client sent on connection i. Opened without a pool, every request arrives on a connection of
 * its own, so accepted() and the order of the received texts show how many requests the stream
 * made and in which order. Retry waits are recorded in Waits through setSleepFunction instead of
 * slept. The pipe tests reach preadToPipe through the IHBPipeReadable interface of the same
 * stream.
 */
#include "net/hbhttpstream.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/brhttp_testing.h"

using brhttp_testing::closeNow;
using brhttp_testing::readBytes;
using brhttp_testing::readHead;
using brhttp_testing::ScriptServer;
using brhttp_testing::send;
using brhttp_testing::waitEof;

namespace {

// The interim answer that lets a PUT body flow after Expect: 100-Continue, and a final 200 with an
// empty body.
const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
const char kPutDone[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

// Letters 'a' to 'w' repeating every 23 bytes; 4096 is 2 more than a multiple of 23, so
// equal-sized blocks at different offsets differ, and pattern(n, from) is the slice of a longer
// pattern that starts at from.
std::string pattern(size_t n, size_t from = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (from + i) % 23);
  return s;
}

// A 206 whose Content-Range ends at first + size - 1: ok206("abc", 0, 3) carries bytes 0-2/3.
std::string ok206(const std::string &body, long long first, long long total) {
  return "HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nContent-Range: bytes " + std::to_string(first) + "-" +
         std::to_string(first + static_cast<long long>(body.size()) - 1) + "/" +
         std::to_string(total) + "\r\n\r\n" + body;
}

// Searches again from one past each hit, so overlapping occurrences count too.
size_t count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The body of one chunked request as the server saw it.
std::string dechunk(const std::string &request) {
  // Skips the head, then reads hex size lines; a 0-size chunk or a missing line ends the body, and
  // a chunk cut short by the client contributes only the bytes that came. A body of "3", CRLF,
  // "XYZ", CRLF, "0" gives XYZ.
  size_t at = request.find("\r\n\r\n");
  if (at == std::string::npos) return "";
  at += 4;
  std::string body;
  while (at < request.size()) {
    size_t eol = request.find("\r\n", at);
    if (eol == std::string::npos) break;
    size_t n = std::stoul(request.substr(at, eol - at), nullptr, 16);
    if (n == 0) break;
    body += request.substr(eol + 2, n);
    // Steps over the chunk's data and the CRLF after it.
    at = eol + 2 + n + 2;
  }
  return body;
}

struct Waits {
  std::vector<int64_t> ms;
  // The sleep hook: appends each wait, in milliseconds, to the Waits passed as `user`.
  static void record(int64_t ms, void *user) { static_cast<Waits *>(user)->ms.push_back(ms); }
};

class HBHTTPStreamTest : public ::testing::Test {
 protected:
  // A stream on the scripted server; no pool unless `pool` is given, so
  // that every request comes on a connection (and script) of its own.
  void open(ScriptServer &server, uint32_t hints, uint32_t openFlags = 0,
            IHBHTTPConnPool *pool = nullptr) {
    std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/svc/files/d/s/7";
    HBHTTPHeader headers[] = {{"Cookie", "valtoken=secret-token"}};
    ASSERT_EQ(HBHTTPStream__new(stream_.out(), pool, url.c_str(), openFlags, hints, headers, 1), 0);
    // Set on every stream this fixture opens, so no test sleeps through a retry and every wait can
    // be checked.
    impl()->setSleepFunction(Waits::record, &waits_);
  }
  HBHTTPStream *impl() { return static_cast<HBHTTPStream *>(stream_.get()); }
  brerror_t write(const std::string &data, int64_t offset) {
    return stream_->pwrite(data.data(), static_cast<int32_t>(data.size()), offset);
  }

  HBRef<IHBHTTPStream> stream_;
  Waits waits_;
};

// With LINEAR at offset 0 the GET carries no Range, and its 200 body of 12288 bytes serves all
// three reads.
TEST_F(HBHTTPStreamTest, LinearHintReadsAdjacentBlocksFromOneGetWithoutRange) {
  const std::string file = pattern(3 * 4096);
  ScriptServer server(
      {{readHead(), send("HTTP/1.1 200 OK\r\nContent-Length: 12288\r\n\r\n" + file)}});
  open(server, HBHTTPSTREAM_HINT_LINEAR);
  char buf[4096];
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(stream_->pread(buf, sizeof buf, i * 4096), 4096) << i;
    EXPECT_EQ(std::string(buf, sizeof buf), file.substr(i * 4096, 4096)) << i;
  }
  // The end of the held body is the end of the file: no new request.
  EXPECT_EQ(stream_->pread(buf, sizeof buf, 3 * 4096), 0);
  EXPECT_EQ(stream_->close(), 0);
  stream_.reset();
  server.waitFinished(1);
  EXPECT_EQ(server.accepted(), 1u);
  const std::string seen = server.received(0);
  EXPECT_EQ(count(seen, "GET /svc/files/d/s/7 HTTP/1.1\r\n"), 1u);
  EXPECT_EQ(seen.find("Range:"), std::string::npos);
  EXPECT_NE(seen.find("Cookie: valtoken=secret-token\r\n"), std::string::npos);
}

// Parallel readers (a kernel's read-ahead) may ask for the next block before
// the one behind it: the held GET carries on, and the skipped bytes answer
// the read behind.
TEST_F(HBHTTPStreamTest, AReadThatOvertakesKeepsTheGetAndTheSkippedBytesServeTheOneBehind) {
  const std::string file = pattern(4 * 4096);
  ScriptServer server(
      {{readHead(), send("HTTP/1.1 200 OK\r\nContent-Length: 16384\r\n\r\n" + file)}});
  open(server, HBHTTPSTREAM_HINT_LINEAR);
  char buf[4096];
  ASSERT_EQ(stream_->pread(buf, sizeof buf, 0), 4096);
  // Overtakes by 8192 bytes, within HBHTTPSTREAM_STASH_MAX, so bytes 4096..12287 are kept while
  // the GET goes on to 12288.
  ASSERT_EQ(stream_->pread(buf, sizeof buf, 3 * 4096), 4096);
  EXPECT_EQ(std::string(buf, sizeof buf), file.substr(3 * 4096));
  ASSERT_EQ(stream_->pread(buf, sizeof buf, 4096), 4096);
  EXPECT_EQ(std::string(buf, sizeof buf), file.substr(4096, 4096));
  // A read straddling the end of the kept bytes gets what was kept.
  ASSERT_EQ(stream_->pread(buf, sizeof buf, 2 * 4096 + 100), 4096 - 100);
  EXPECT_EQ(std::string(buf, 4096 - 100), file.substr(2 * 4096 + 100, 4096 - 100));
  EXPECT_EQ(stream_->close(), 0);
  stream_.reset();
  server.waitFinished(1);
  // One connection: every read, the ones behind included, came from the single GET.
  EXPECT_EQ(server.accepted(), 1u);
}

TEST_F(HBHTTPStreamTest, AWriteDropsTheBytesAReadSkipped) {
  const std::string file = pattern(3 * 4096);
  // `middle` is the file's second block; the third script answers with it, its first three bytes
  // replaced by the write.
  const std::string middle = pattern(4096, 4096);
  ScriptServer server(
      {{readHead(), send("HTTP/1.1 200 OK\r\nContent-Length: 12288\r\n\r\n" + file)},
       {readHead(), send(kContinue), send(kPutDone), waitEof()},
       {readHead(), send(ok206("XYZ" + middle.substr(3), 4096, 12288))}});
  open(server, HBHTTPSTREAM_HINT_LINEAR);
  char buf[4096];
  ASSERT_EQ(stream_->pread(buf, sizeof buf, 0), 4096);
  // Skips 4096..8191, which are kept for a read behind.
  ASSERT_EQ(stream_->pread(buf, sizeof buf, 2 * 4096), 4096);
  // The end of the body closes the GET's connection before the PUT's.
  ASSERT_EQ(stream_->pread(buf, sizeof buf, 3 * 4096), 0);
  // A write over the kept bytes; it goes up on the second connection.
  EXPECT_EQ(write("XYZ", 4096), 3);
  // Not the kept bytes from before the write: the file as it is now.
  ASSERT_EQ(stream_->pread(buf, sizeof buf, 4096), 4096);
  EXPECT_EQ(std::string(buf, 3), "XYZ");
  stream_.reset();
  server.waitFinished(3);
  // The read after the write asked the server again, from 4096 to the end.
  EXPECT_NE(server.received(2).find("Range: bytes=4096-\r\n"), std::string::npos);
}

TEST_F(HBHTTPStreamTest, LinearHintAsksFromTheOffsetToTheEnd) {
  const std::string tail = pattern(100, 5000);
  ScriptServer server({{readHead(), send(ok206(tail, 5000, 5100))}});
  open(server, HBHTTPSTREAM_HINT_LINEAR);
  char buf[64];
  // The LINEAR read at 5000 asks from 5000 to the end; the read at 5064 is adjacent and takes the
  // 36 bytes left in the same 206.
  ASSERT_EQ(stream_->pread(buf, sizeof buf, 5000), 64);
  EXPECT_EQ(std::string(buf, 64), tail.substr(0, 64));
  ASSERT_EQ(stream_->pread(buf, sizeof buf, 5064), 36);
  EXPECT_EQ(std::string(buf, 36), tail.substr(64));
  stream_.reset();
  server.waitFinished(1);
  EXPECT_NE(server.received(0).find("Range: bytes=5000-\r\n"), std::string::npos);
}

TEST_F(HBHTTPStreamTest, WithoutTheHintAReadAsksForItsExactRange) {
  const std::string part = pattern(10, 100);
  ScriptServer server({{readHead(), send(ok206(part, 100, 1000))}});
  open(server, 0);
  char buf[10];
  ASSERT_EQ(stream_->pread(buf, sizeof buf, 100), 10);
  EXPECT_EQ(std::string(buf, 10), part);
  stream_.reset();
  server.waitFinished(1);
  // Bytes 100 to 109 inclusive: the 10 bytes of the buffer.
  EXPECT_NE(server.received(0).find("Range: bytes=100-109\r\n"), std::string::npos);
}

TEST_F(HBHTTPStreamTest, StatusesOfARangedGet) {
  struct Case {
    const char *what;
    std::string answer;
    brerror_t expected;
  } cases[] = {
      {"past the end",
       "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */50\r\n"
       "Content-Length: 0\r\n\r\n",
       0},
      {"missing", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", BRERROR_IO},
      {"another range", ok206("0123456789", 90, 1000), BRERROR_IO},
      {"garbled range",
       "HTTP/1.1 206 Partial\r\nContent-Range: bytes 100-x/9\r\n"
       "Content-Length: 10\r\n\r\n0123456789",
       BRERROR_IO},
  };
  // A 416 past the end reads as 0 bytes; a 404, a 206 that starts at 90 instead of 100, and an
  // unparsable Content-Range are all BRERROR_IO.
  for (const Case &c : cases) {
    ScriptServer server({{readHead(), send(c.answer)}});
    open(server, 0);
    char buf[10];
    EXPECT_EQ(stream_->pread(buf, sizeof buf, 100), c.expected) << c.what;
    // Released before the next case, whose server and stream are new.
    stream_.reset();
  }
}

TEST_F(HBHTTPStreamTest, AServerWithoutRangesIsReadByDiscardingAndRefusesUploads) {
  const std::string file = pattern(20000);
  ScriptServer server(
      {{readHead(), send("HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n" + file)}});
  open(server, 0);
  char buf[10];
  // Without hints the read asks for 12345..12354; the 200 carries the whole file, so its first
  // 12345 bytes are read and dropped.
  ASSERT_EQ(stream_->pread(buf, sizeof buf, 12345), 10);
  EXPECT_EQ(std::string(buf, 10), file.substr(12345, 10));
  EXPECT_TRUE(impl()->stateFlags() & HBHTTPSTREAM_STATE_NORANGE);
  EXPECT_EQ(write("x", 0), BRERROR_UNSUPPORTED);
  // The held whole-file response goes on serving adjacent reads.
  ASSERT_EQ(stream_->pread(buf, sizeof buf, 12355), 10);
  EXPECT_EQ(std::string(buf, 10), file.substr(12355, 10));
  stream_.reset();
  // One connection: the refused write opened none, and the second read went on in the held
  // response.
  EXPECT_EQ(server.accepted(), 1u);
}

TEST_F(HBHTTPStreamTest, AWriteBehindTheHeldPutCompletesItAndStartsAnotherRange) {
  // Each answer comes early; the server reads the whole request until the
  // client closes, so the script needs no framing arithmetic.
  ScriptServer server({{readHead(), send(kContinue), send(kPutDone), waitEof()},
                       {readHead(), send(kContinue), send(kPutDone), waitEof()}});
  open(server, HBHTTPSTREAM_HINT_LINEAR);
  // The second write starts at 10, the held PUT's end, and joins it; the third starts at 10 again,
  // behind the end at 20, so the first PUT is completed and a second begins with Range bytes=10-.
  EXPECT_EQ(write(pattern(10), 0), 10);
  EXPECT_EQ(write(pattern(10, 10), 10), 10);
  EXPECT_EQ(write("XYZ", 10), 3);
  EXPECT_EQ(stream_->sync(), 0);
  stream_.reset();
  server.waitFinished(2);
  const std::string first = server.received(0), second = server.received(1);
  EXPECT_NE(first.find("PUT /svc/files/d/s/7 HTTP/1.1\r\n"), std::string::npos);
  EXPECT_NE(first.find("Range: bytes=0-\r\n"), std::string::npos);
  EXPECT_NE(first.find("Expect: 100-Continue\r\n"), std::string::npos);
  EXPECT_NE(first.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_EQ(dechunk(first), pattern(20));
  EXPECT_NE(second.find("Range: bytes=10-\r\n"), std::string::npos);
  EXPECT_EQ(dechunk(second), "XYZ");
}

TEST_F(HBHTTPStreamTest, TruncationReplacesTheFileOnceThenWritesRanges) {
  ScriptServer server({{readHead(), send(kContinue), send(kPutDone), waitEof()},
                       {readHead(), send(kContinue), send(kPutDone), waitEof()},
                       {readHead(), send(kContinue), send(kPutDone), waitEof()}});
  open(server, HBHTTPSTREAM_HINT_LINEAR, HBSTREAM_TRUNCATE);
  // Truncation at a later offset: an empty replacing PUT, then the range.
  EXPECT_EQ(write("abc", 5), 3);
  // Offset 0 is behind the held PUT's end at 8, so a third PUT begins.
  EXPECT_EQ(write("de", 0), 2);
  EXPECT_EQ(stream_->close(), 0);
  stream_.reset();
  server.waitFinished(3);
  EXPECT_EQ(server.received(0).find("Range:"), std::string::npos);
  EXPECT_EQ(dechunk(server.received(0)), "");
  EXPECT_NE(server.received(1).find("Range: bytes=5-\r\n"), std::string::npos);
  EXPECT_NE(server.received(2).find("Range: bytes=0-\r\n"), std::string::npos);
}

TEST_F(HBHTTPStreamTest, TruncationAtOffsetZeroSendsNoRange) {
  ScriptServer server({{readHead(), send(kContinue), send(kPutDone), waitEof()}});
  open(server, HBHTTPSTREAM_HINT_LINEAR, HBSTREAM_TRUNCATE);
  // At offset 0 the replacing PUT itself carries the data.
  EXPECT_EQ(write("hello", 0), 5);
  EXPECT_EQ(stream_->close(), 0);
  stream_.reset();
  server.waitFinished(1);
  EXPECT_EQ(server.received(0).find("Range:"), std::string::npos);
  EXPECT_EQ(dechunk(server.received(0)), "hello");
}

TEST_F(HBHTTPStreamTest, RetriedWritesWaitHalfASecondThenDoubling) {
  // Two servers that never answer the head, then one that accepts.
  HBRef<IHBHTTPConnPool> pool(new HBHTTPConnPool(200, 4));
  ScriptServer server({{readHead(), waitEof()},
                       {readHead(), waitEof()},
                       {readHead(), send(kContinue), send(kPutDone), waitEof()}});
  open(server, HBHTTPSTREAM_HINT_LINEAR | HBHTTPSTREAM_HINT_RETRY, 0, pool.get());
  EXPECT_EQ(write("payload", 0), 7);
  // Two failures, two waits: 500 ms before the first retry, doubled to 1000 before the second,
  // which succeeds on the third connection.
  EXPECT_EQ(waits_.ms, (std::vector<int64_t>{500, 1000}));
  EXPECT_EQ(stream_->close(), 0);
  stream_.reset();
  pool->shutdown();
  server.waitFinished(3);
  EXPECT_EQ(dechunk(server.received(2)), "payload");
}

TEST_F(HBHTTPStreamTest, WithoutTheRetryHintATimeOutIsReturnedAtOnce) {
  HBRef<IHBHTTPConnPool> pool(new HBHTTPConnPool(200, 4));
  ScriptServer server({{readHead(), waitEof()}});
  open(server, HBHTTPSTREAM_HINT_LINEAR, 0, pool.get());
  // Without RETRY the first time-out is the result, and nothing is waited.
  EXPECT_EQ(write("payload", 0), BRERROR_TIMED_OUT);
  EXPECT_TRUE(waits_.ms.empty());
  stream_.reset();
  pool->shutdown();
}

TEST_F(HBHTTPStreamTest, ARefusedUploadFailsThenEveryLaterWriteFails) {
  ScriptServer server({{readHead(),
                        send("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: "
                             "close\r\n\r\n"),
                        closeNow()}});
  open(server, HBHTTPSTREAM_HINT_LINEAR | HBHTTPSTREAM_HINT_RETRY);
  // The head is answered 403 instead of 100: BRERROR_UNSUPPORTED, despite RETRY.
  EXPECT_EQ(write("abc", 0), BRERROR_UNSUPPORTED);
  EXPECT_TRUE(impl()->stateFlags() & HBHTTPSTREAM_STATE_UPLOADS_REFUSED);
  // From here on every write fails at once with the uploads-refused code, at any offset, with no
  // wait and no new connection.
  EXPECT_EQ(write("abc", 0), HBHTTPSTREAM_ERROR_UPLOADS_REFUSED);
  EXPECT_EQ(write("def", 3), HBHTTPSTREAM_ERROR_UPLOADS_REFUSED);
  EXPECT_TRUE(waits_.ms.empty());
  stream_.reset();
  EXPECT_EQ(server.accepted(), 1u);
}

// A PUT that breaks after it accepted several writes: the server reads two
// of them and closes. Whether the third write or the final answer meets the
// break, the whole range is sent again from its start.
TEST_F(HBHTTPStreamTest, ABrokenPutIsSentAgainWholeFromTheSpool) {
  const std::string data = pattern(3000);
  // Two chunks of 1000 bytes: "3e8\r\n" + 1000 + "\r\n".
  ScriptServer server({{readHead(), send(kContinue), readBytes(2 * 1007), closeNow()},
                       {readHead(), send(kContinue), send(kPutDone), waitEof()}});
  open(server, HBHTTPSTREAM_HINT_LINEAR | HBHTTPSTREAM_HINT_RETRY);
  EXPECT_EQ(write(data.substr(0, 1000), 0), 1000);
  EXPECT_EQ(write(data.substr(1000, 1000), 1000), 1000);
  // Waits until the first script is done, so the server has closed before the third write.
  server.waitFinished(1);
  // 1000 whether the break is met here or by the final answer at sync.
  EXPECT_EQ(write(data.substr(2000), 2000), 1000);
  EXPECT_EQ(stream_->sync(), 0);
  stream_.reset();
  server.waitFinished(2);
  EXPECT_NE(server.received(1).find("Range: bytes=0-\r\n"), std::string::npos);
  // The second PUT starts at 0 again and carries all 3000 bytes.
  EXPECT_EQ(dechunk(server.received(1)), data);
}

TEST_F(HBHTTPStreamTest, ABrokenPutWithoutSpoolIsReportedBySync) {
  ScriptServer server({{readHead(), send(kContinue), readBytes(2 * 1007), closeNow()}});
  open(server, HBHTTPSTREAM_HINT_LINEAR);
  // No bytes are kept, so the broken PUT cannot be sent again; the script has no second connection
  // either.
  impl()->setSpoolLimit(0);
  const std::string data = pattern(3000);
  EXPECT_EQ(write(data.substr(0, 1000), 0), 1000);
  EXPECT_EQ(write(data.substr(1000, 1000), 1000), 1000);
  server.waitFinished(1);
  // The third write may still fit the socket's buffer; either it or the
  // final answer fails, and sync owns up to the loss.
  write(data.substr(2000), 2000);
  EXPECT_LT(stream_->sync(), 0);
  // Reported once; nothing is pending any more.
  EXPECT_EQ(stream_->sync(), 0);
  stream_.reset();
}

TEST_F(HBHTTPStreamTest, AFullSpoolIsConfirmedBeforeItOverflows) {
  ScriptServer server({{readHead(), send(kContinue), send(kPutDone), waitEof()},
                       {readHead(), send(kContinue), send(kPutDone), waitEof()}});
  open(server, HBHTTPSTREAM_HINT_LINEAR);
  // 1500 holds the first 1000 bytes but not the next 1000 as well, so the first PUT is completed
  // before the second write, and that write starts a PUT of its own at 1000.
  impl()->setSpoolLimit(1500);
  const std::string data = pattern(2000);
  EXPECT_EQ(write(data.substr(0, 1000), 0), 1000);
  EXPECT_EQ(write(data.substr(1000), 1000), 1000);
  EXPECT_EQ(stream_->close(), 0);
  stream_.reset();
  server.waitFinished(2);
  EXPECT_EQ(dechunk(server.received(0)), data.substr(0, 1000));
  EXPECT_NE(server.received(1).find("Range: bytes=1000-\r\n"), std::string::npos);
  EXPECT_EQ(dechunk(server.received(1)), data.substr(1000));
}

TEST_F(HBHTTPStreamTest, ARefusalAtTheEndOfAPutSurfacesAtSync) {
  ScriptServer server(
      {{readHead(), send(kContinue),
        send("HTTP/1.1 507 Insufficient Storage\r\nContent-Length: 0\r\n\r\n"), waitEof()}});
  open(server, HBHTTPSTREAM_HINT_LINEAR | HBHTTPSTREAM_HINT_RETRY);
  // The 100 came, so the write is accepted; the 507 final answer is only read by sync.
  EXPECT_EQ(write("abc", 0), 3);
  EXPECT_EQ(stream_->sync(), BRERROR_IO);
  stream_.reset();
}

TEST_F(HBHTTPStreamTest, AReadOverPendingWritesCompletesThePutFirst) {
  ScriptServer server({{readHead(), send(kContinue), send(kPutDone), waitEof()},
                       {readHead(), send(ok206("abc", 0, 3))}});
  // No hints; the read covers the pending write at 0, so the PUT is completed before the GET goes
  // out on the second connection.
  open(server, 0);
  EXPECT_EQ(write("abc", 0), 3);
  char buf[3];
  // The PUT's connection must be closed (no pool) before the GET's.
  EXPECT_EQ(stream_->pread(buf, sizeof buf, 0), 3);
  stream_.reset();
  server.waitFinished(1);
  // received(0) is the PUT: it came first and carried abc.
  EXPECT_EQ(dechunk(server.received(0)), "abc");
}

TEST_F(HBHTTPStreamTest, SeekOrigins) {
  ScriptServer server(ScriptServer::idle(0));
  open(server, 0);
  EXPECT_EQ(stream_->seek(10, HBSEEK_SET), 10);
  EXPECT_EQ(stream_->seek(5, HBSEEK_CUR), 15);
  // 15 - 20 is -5, which becomes 0.
  EXPECT_EQ(stream_->seek(-20, HBSEEK_CUR), 0);
  EXPECT_EQ(stream_->seek(0, HBSEEK_END), BRERROR_UNSUPPORTED);
  // 7 is no known origin.
  EXPECT_EQ(stream_->seek(0, 7), BRERROR_INVALID_ARGUMENT);
}

// ---- Reads into a pipe ----------------------------------------------------------

// A non-blocking pipe of the system's default size (64 KiB), as a reader
// that sends the bytes on would hold it.
class TestPipe {
 public:
  // O_NONBLOCK lets drain stop once the pipe is empty and makes a full pipe refuse more bytes
  // instead of blocking the splice.
  TestPipe() { ok_ = pipe2(fds_, O_NONBLOCK | O_CLOEXEC) == 0; }
  ~TestPipe() {
    if (!ok_) return;
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  bool ok() const { return ok_; }
  int in() const { return fds_[1]; }
  // Everything the pipe holds.
  std::string drain() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
  bool ok_ = false;
};

class HBHTTPStreamPipeTest : public HBHTTPStreamTest {
 protected:
  void openPiped(ScriptServer &server, uint32_t hints) {
    open(server, hints);
    ASSERT_TRUE(pipe_.ok());
    // The pipe reads go through this second interface of the same stream, so they share its held
    // GET.
    ASSERT_EQ(stream_->getifc(HBTYPE_IID_IHBPIPEREADABLE, reinterpret_cast<void **>(piped_.out())),
              0);
  }
  brerror_t pipeRead(int32_t size, int64_t offset) {
    return piped_->preadToPipe(pipe_.in(), size, offset);
  }
  // pread may return fewer bytes than asked; the loop goes on at the next offset and stops on 0 or
  // an error, returning only what it got.
  std::string preadAll(int64_t offset, size_t size) {
    std::string out(size, '\0');
    size_t got = 0;
    while (got < size) {
      brerror_t n = stream_->pread(out.data() + got, static_cast<int32_t>(size - got),
                                   offset + static_cast<int64_t>(got));
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    out.resize(got);
    return out;
  }

  TestPipe pipe_;
  HBRef<IHBPipeReadable> piped_;
};

// The body's first bytes came with the head and are written into the pipe,
// the rest is spliced from the socket; reads into memory take turns with
// them on the one held GET, and every offset stays exact up to and past the
// end of the file.
TEST_F(HBHTTPStreamPipeTest, PipedReadsGiveTheBytesAndShareTheHeldGetWithPread) {
  const std::string file = pattern(5 * 4096 + 123);
  // 5 * 4096 + 123 = 20603 bytes.
  const int64_t size = static_cast<int64_t>(file.size());
  ScriptServer server(
      {{readHead(),
        send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + file)},
       {readHead(), send("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n")}});
  openPiped(server, HBHTTPSTREAM_HINT_LINEAR);
  struct Step {
    int64_t offset;
    int32_t size;
    bool piped;
    int64_t expected;
  } steps[] = {
      {0, 1, true, 1},
      {1, 4999, true, 4999},
      {5000, 3, false, 3},
      {5003, 7001, true, 7001},
      {12004, 9000, true, size - 12004},  // across the end: what is left
      {size, 10, true, 0},                // past the end, asked again
  };
  // The held GET serves 0..12003 in turn to pipe and memory reads; at 12004 the read asks for 9000
  // but 8599 are left; the last step asks at 20603, and a new GET from there is answered 416,
  // which reads as 0.
  for (const Step &step : steps) {
    SCOPED_TRACE(step.offset);
    if (step.piped) {
      EXPECT_EQ(pipeRead(step.size, step.offset), step.expected);
      EXPECT_EQ(pipe_.drain(),
                file.substr(static_cast<size_t>(step.offset), static_cast<size_t>(step.expected)));
    } else {
      EXPECT_EQ(preadAll(step.offset, static_cast<size_t>(step.size)),
                file.substr(static_cast<size_t>(step.offset), static_cast<size_t>(step.size)));
    }
  }
  stream_.reset();
  server.waitFinished(2);
  // The second request asked from the file's size.
  EXPECT_NE(server.received(1).find("Range: bytes=" + std::to_string(size) + "-\r\n"),
            std::string::npos);
}

// A pipe that is full stops the splice without losing a byte: the read
// into memory carries on exactly where the pipe's bytes end.
TEST_F(HBHTTPStreamPipeTest, AFullPipeTakesWhatFitsAndPreadCarriesOnExactly) {
  // Far more than the pipe's slots hold, however large the socket's pieces.
  const std::string file = pattern(8 * 1024 * 1024 + 7);
  ScriptServer server({{readHead(), send("HTTP/1.1 200 OK\r\nContent-Length: " +
                                         std::to_string(file.size()) + "\r\n\r\n" + file)}});
  openPiped(server, HBHTTPSTREAM_HINT_LINEAR);
  int64_t at = 0;
  brerror_t n;
  while ((n = pipeRead(static_cast<int32_t>(file.size() - at), at)) > 0) at += n;
  // Each piped read takes what the pipe still holds room for, until a full pipe returns
  // BRERROR_NO_SPACE with `at` on the first byte not moved.
  ASSERT_EQ(n, BRERROR_NO_SPACE) << "at " << at;
  // The pipe's bytes followed by a pread from `at` give the file exactly: no byte lost or doubled
  // at the boundary.
  EXPECT_EQ(pipe_.drain() + preadAll(at, file.size() - static_cast<size_t>(at)), file);
  stream_.reset();
  // One connection: pread went on in the same response.
  EXPECT_EQ(server.accepted(), 1u);
}

// Bodies that cannot go into a pipe uncopied are left whole to pread: a
// chunked one, and a read without the linear hint (which asks for exactly
// its range into memory).
TEST_F(HBHTTPStreamPipeTest, ChunkedBodiesAndExactRangesAreLeftToPread) {
  const std::string file = pattern(9000);
  {
    // Chunked framing: an 8000-byte chunk, then a 1000-byte one.
    ScriptServer server({{readHead(), send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                           "1f40\r\n" +
                                           file.substr(0, 8000) + "\r\n3e8\r\n" +
                                           file.substr(8000) + "\r\n0\r\n\r\n")}});
    openPiped(server, HBHTTPSTREAM_HINT_LINEAR);
    // Refused with nothing moved, and the held response stays usable: pread then reads all 9000
    // bytes on the same connection.
    EXPECT_EQ(pipeRead(9000, 0), BRERROR_UNSUPPORTED);
    EXPECT_EQ(pipe_.drain(), "");
    EXPECT_EQ(preadAll(0, 9000), file);
    stream_.reset();
    EXPECT_EQ(server.accepted(), 1u);
  }
  {
    ScriptServer server({{readHead(), send(ok206(file.substr(100, 10), 100, 9000))}});
    openPiped(server, 0);
    // Without LINEAR the piped read is refused, and the pread asks for exactly 100..109.
    EXPECT_EQ(pipeRead(10, 100), BRERROR_UNSUPPORTED);
    EXPECT_EQ(preadAll(100, 10), file.substr(100, 10));
    stream_.reset();
    EXPECT_EQ(server.accepted(), 1u);
  }
}

// A response cut short hands over the bytes that came; asking again for the
// rest meets the failure, never bytes that were not sent.
TEST_F(HBHTTPStreamPipeTest, APipedReadCutShortGivesTheBytesThatCameThenTheError) {
  const std::string file = pattern(8192);
  ScriptServer server(
      {{readHead(), send("HTTP/1.1 200 OK\r\nContent-Length: 8192\r\n\r\n" + file.substr(0, 3000)),
        closeNow()},
       {readHead(), closeNow()}});
  openPiped(server, HBHTTPSTREAM_HINT_LINEAR);
  // The 3000 bytes that came before the close.
  EXPECT_EQ(pipeRead(8192, 0), 3000);
  EXPECT_EQ(pipe_.drain(), file.substr(0, 3000));
  // The rest, asked from 3000, needs a new GET whose connection closes at once: a negative result,
  // with no bytes in the pipe.
  EXPECT_LT(pipeRead(8192 - 3000, 3000), 0);
  EXPECT_EQ(pipe_.drain(), "");
  stream_.reset();
  server.waitFinished(2);
}

TEST(HBHTTPStreamNew, RefusesHeadersThatWouldSplitTheRequest) {
  HBRef<IHBHTTPStream> stream;
  HBHTTPHeader bad[] = {{"Cookie", "valtoken=x\r\nX-Evil: 1"}};
  // Hint 1 is LINEAR; a CR LF in a value would end the header line early, so creation is refused.
  EXPECT_EQ(HBHTTPStream__new(stream.out(), nullptr, "http://127.0.0.1:1/f", 0, 1, bad, 1),
            BRERROR_INVALID_ARGUMENT);
  HBHTTPHeader badName[] = {{"X\nY", "v"}};
  // An LF in the name is refused too.
  EXPECT_EQ(HBHTTPStream__new(stream.out(), nullptr, "http://127.0.0.1:1/f", 0, 1, badName, 1),
            BRERROR_INVALID_ARGUMENT);
  // A URL text that does not parse gives BRERROR_UNSPECIFIED.
  EXPECT_EQ(HBHTTPStream__new(stream.out(), nullptr, "not a url", 0, 1, nullptr, 0),
            BRERROR_UNSPECIFIED);
}

TEST(HBHTTPStreamNew, ADecodedPathIsEncodedAgainInTheRequestLine) {
  ScriptServer server({{readHead(), send("HTTP/1.1 416 No\r\nContent-Length: 0\r\n\r\n")}});
  std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  HBRef<IHBHTTPStream> stream;
  // The URL parser already refuses escapes that decode to line breaks.
  EXPECT_EQ(
      HBHTTPStream__new(stream.out(), nullptr, (base + "/a%0D%0AX:1").c_str(), 0, 0, nullptr, 0),
      BRERROR_UNSPECIFIED);
  // %20 and %25 go out encoded, while %3A is written as the colon it decodes to.
  std::string url = base + "/a%20b%3AX:%25";
  ASSERT_EQ(HBHTTPStream__new(stream.out(), nullptr, url.c_str(), 0, 0, nullptr, 0), 0);
  char buf[4];
  // The 416 makes the read return 0; only the request line matters here.
  EXPECT_EQ(stream->pread(buf, sizeof buf, 0), 0);
  stream.reset();
  server.waitFinished(1);
  EXPECT_EQ(server.received(0).rfind("GET /a%20b:X:%25 HTTP/1.1\r\n", 0), 0u) << server.received(0);
}

// Adds a header of its own to every request and remembers what it saw.
class HeaderNotify final : public IHBHTTPStreamNotify {
 public:
  // Counts references; the last dnref deletes the object, so the test's HBRef and the stream's
  // reference each keep it alive.
  int32_t upref() override { return refs_.retain(); }
  int32_t dnref() override {
    int32_t left = refs_.release();
    if (left == 0) delete this;
    return left;
  }
  // Offers no further interfaces.
  brerror_t getifc(hbtype_t, void **) override { return BRERROR_NO_ENTRY; }
  void requestCreated(BRHTTPConnection *, BRHTTPRequest *req, const char *method, const char *path,
                      const char *protocol) override {
    seen += std::string(method) + " " + path + " " + protocol + ";";
    // Added before the stream puts on its own extra headers.
    BRHTTPRequest__addRequestHeader(req, "X-Client-Type", "drive");
  }
  std::string seen;

 private:
  HBRefCount refs_;
};

TEST(HBHTTPStreamNew, TheNotificationObjectHearsOfEveryRequest) {
  ScriptServer server({{readHead(), send(ok206("abc", 0, 3))},
                       {readHead(), send(kContinue), send(kPutDone), waitEof()}});
  HBRef<IHBURL> url;
  ASSERT_EQ(HBURL__newFromString(
                url.out(), ("http://127.0.0.1:" + std::to_string(server.port()) + "/f").c_str()),
            0);
  HBRef<HeaderNotify> notify(new HeaderNotify);
  HBRef<IHBHTTPStream> stream;
  // The factory that takes a URL object and a notification object instead of headers.
  ASSERT_EQ(HBHTTPStream__new(stream.out(), nullptr, url.get(), 0, 0, notify.get()), 0);
  char buf[3];
  EXPECT_EQ(stream->pread(buf, sizeof buf, 0), 3);
  EXPECT_EQ(stream->pwrite("xyz", 3, 3), 3);
  EXPECT_EQ(stream->close(), 0);
  stream.reset();
  server.waitFinished(2);
  // One GET for the read and one PUT for the write, each seen with its method, path and protocol.
  EXPECT_EQ(notify->seen, "GET /f HTTP/1.1;PUT /f HTTP/1.1;");
  EXPECT_NE(server.received(0).find("X-Client-Type: drive\r\n"), std::string::npos);
  EXPECT_NE(server.received(1).find("X-Client-Type: drive\r\n"), std::string::npos);
}

TEST(HBHTTPStreamContentRange, Parsing) {
  // Accepted: an upper-case unit, extra spaces, a trailing space and numbers up to INT64_MAX - 1;
  // refused: LAST before FIRST, LAST equal to TOTAL, no first byte, a minus sign, 20 digits,
  // another unit, trailing text and no space after the unit.
  struct Case {
    const char *text;
    brerror_t rc;
    int64_t first, last, total;
  } cases[] = {
      {"bytes 0-9/10", 0, 0, 9, 10},
      {"bytes 100-109/*", 0, 100, 109, -1},
      {"BYTES  5-5/6 ", 0, 5, 5, 6},
      {"bytes 9223372036854775806-9223372036854775806/*", 0, INT64_MAX - 1, INT64_MAX - 1, -1},
      {"bytes 9-0/10", BRERROR_INVALID_ARGUMENT, 0, 0, 0},
      {"bytes 0-10/10", BRERROR_INVALID_ARGUMENT, 0, 0, 0},
      {"bytes */10", BRERROR_INVALID_ARGUMENT, 0, 0, 0},
      {"bytes -1-5/10", BRERROR_INVALID_ARGUMENT, 0, 0, 0},
      {"bytes 0-99999999999999999999/*", BRERROR_INVALID_ARGUMENT, 0, 0, 0},
      {"items 0-1/2", BRERROR_INVALID_ARGUMENT, 0, 0, 0},
      {"bytes 0-1/2x", BRERROR_INVALID_ARGUMENT, 0, 0, 0},
      {"bytes0-1/2", BRERROR_INVALID_ARGUMENT, 0, 0, 0},
      {"", BRERROR_INVALID_ARGUMENT, 0, 0, 0},
  };
  for (const Case &c : cases) {
    // The -7 starting values are compared only for cases that must parse.
    int64_t first = -7, last = -7, total = -7;
    EXPECT_EQ(HBHTTPStream__parseContentRange(c.text, &first, &last, &total), c.rc) << c.text;
    if (c.rc == 0) {
      EXPECT_EQ(first, c.first) << c.text;
      EXPECT_EQ(last, c.last) << c.text;
      EXPECT_EQ(total, c.total) << c.text;
    }
  }
}

}  // namespace
