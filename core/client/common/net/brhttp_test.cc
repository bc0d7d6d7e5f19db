/*
 * Tests the HTTP client at three levels: the parser helpers and URL, user-agent and factory
 * functions called directly; whole requests against a scripted loopback TCP server; and request
 * and response framing through an in-memory transport whose writes can be cut short and whose
 * reads arrive in chosen pieces. The helpers connectTo, get and readBody carry a request from
 * connection to request head, response head and body. Each test destroys the request before its
 * connection, since destroying the request decides whether the connection stays open. Loopback
 * tests then wait for the server to finish before checking the bytes it received and how many
 * connections it accepted.
 */
#include "net/brhttp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/bropbound.h"
#include "base/brthread.h"

#include "net/brhttpparser.h"
#include "testing/brhttp_testing.h"
#include "testing/brlog_testing.h"

using namespace brhttp_testing;

namespace {

// Used as the connect and write time-out for every loopback connection; only the read time-out is
// ever shortened.
constexpr int32_t kTimeoutMs = 5000;

// Opens a plain connection with no flags to the script server on loopback; a test may pass a
// shorter read time-out to reach time-out paths quickly. A failed call is recorded by the EXPECT,
// and the test goes on with whatever pointer came back.
BRHTTPConnection *connectTo(const ScriptServer &server, int32_t readMs = kTimeoutMs) {
  BRHTTPConnection *conn = nullptr;
  EXPECT_EQ(BRHTTPConnection__new(&conn, "http", "127.0.0.1", server.port(), 0, kTimeoutMs, readMs,
                                  kTimeoutMs),
            0);
  return conn;
}

// Sends a GET for `path` and reads the response head; the status or error.
brerror_t get(BRHTTPConnection *conn, BRHTTPRequest **req, const char *path = "/",
              const char *method = "GET") {
  // Passing nullptr as the last argument adds no extra headers; the method may also be nullptr,
  // which the loopback tests show becomes GET.
  EXPECT_EQ(BRHTTPConnection__newRequest(conn, req, method, path, nullptr), 0);
  // Null buffers with zero sizes mean the caller does not want the protocol or reason copied out;
  // a positive result is the final status code and a negative one is an error.
  return BRHTTPRequest__receiveResponseHeader(*req, nullptr, 0, nullptr, 0);
}

// Reads until receiveResponseBody returns 0 for a finished body or a negative error; a 4000-byte
// body takes four calls with this 1000-byte buffer.
std::string readBody(BRHTTPRequest *req, brerror_t *last = nullptr) {
  std::string body;
  char buffer[1000];
  brerror_t n;
  while ((n = BRHTTPRequest__receiveResponseBody(req, buffer, sizeof buffer)) > 0) {
    body.append(buffer, static_cast<size_t>(n));
  }
  // The last result lets a caller tell a finished body (0) from a failure such as BRERROR_EOF
  // after partial data.
  if (last) *last = n;
  return body;
}

// Smallest complete response with a five-byte body; tests send it as a follow-up to prove the
// connection can still carry a request.
const char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";

// When parsing fails, `what` names the part that failed: "line" when no space follows the code,
// "code" when the code is not three digits, and "proto" when no protocol token comes before a
// space. Any protocol name is accepted, and an empty reason comes back as "" rather than null.
TEST(BRHTTPParserTest, StatusLines) {
  struct {
    const char *line;
    brerror_t result;
    const char *what;
    int code;
    const char *reason;
  } cases[] = {
      {"HTTP/1.1 200 OK", 0, nullptr, 200, "OK"},
      {"HTTP/1.1 404 ", 0, nullptr, 404, ""},
      {"ICY 200 Fine Thanks", 0, nullptr, 200, "Fine Thanks"},
      {"HTTP/1.1 200", BRERROR_INVALID_ARGUMENT, "line", 0, nullptr},
      {"HTTP/1.1 200OK", BRERROR_INVALID_ARGUMENT, "line", 0, nullptr},
      {"HTTP/1.1 OK", BRERROR_INVALID_ARGUMENT, "code", 0, nullptr},
      {"HTTP/1.1 2000 OK", BRERROR_INVALID_ARGUMENT, "code", 0, nullptr},
      {"HTTP/1.1", BRERROR_INVALID_ARGUMENT, "proto", 0, nullptr},
      {" 200 OK", BRERROR_INVALID_ARGUMENT, "proto", 0, nullptr},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.line);
    size_t protoLength = 0;
    int code = 0;
    const char *reason = nullptr;
    const char *what = nullptr;
    // protoLength is filled in but not checked here; only code and reason, or `what` on failure,
    // are compared.
    EXPECT_EQ(brhttpparser__parseStatusLine(c.line, &protoLength, &code, &reason, &what), c.result);
    if (c.result == 0) {
      EXPECT_EQ(code, c.code);
      EXPECT_STREQ(reason, c.reason);
    } else {
      EXPECT_STREQ(what, c.what);
    }
  }
}

TEST(BRHTTPParserTest, ChunkSizesAndLengths) {
  int64_t v = 0;
  // Everything after ';' is a chunk extension and is ignored; hex digits may be upper or lower
  // case, so "1aF" gives 0x1af = 431.
  EXPECT_EQ(brhttpparser__parseChunkSize("1aF;ext=1", &v), 0);
  EXPECT_EQ(v, 0x1af);
  // Leading zeros do not count toward the size limit: 25 digits still give 16.
  EXPECT_EQ(brhttpparser__parseChunkSize("0000000000000000000000010", &v), 0);
  EXPECT_EQ(v, 16);
  EXPECT_EQ(brhttpparser__parseChunkSize("8000000000000000", &v),
            BRERROR_INVALID_ARGUMENT);  // 2^63
  // Fifteen hex digits, 2^60 - 1, still fit, while sixteen digits starting with 8 do not fit a
  // signed 64-bit value.
  EXPECT_EQ(brhttpparser__parseChunkSize("fffffffffffffff", &v), 0);
  EXPECT_EQ(brhttpparser__parseChunkSize(";x", &v), BRERROR_INVALID_ARGUMENT);
  EXPECT_EQ(brhttpparser__parseChunkSize("", &v), BRERROR_INVALID_ARGUMENT);
  // Surrounding spaces are trimmed, but a sign, inner space, hex prefix or value too large is
  // refused; the list shows the largest int64 value is refused as well.
  EXPECT_EQ(brhttpparser__parseLength(" 42 ", &v), 0);
  EXPECT_EQ(v, 42);
  for (const char *bad : {"", "-1", "4 2", "0x10", "99999999999999999999", "9223372036854775807"}) {
    EXPECT_EQ(brhttpparser__parseLength(bad, &v), BRERROR_INVALID_ARGUMENT) << bad;
  }
}

// Fields are split into caller buffers; a missing port defaults by scheme (443 for https, 80 for
// http), an empty path becomes "/", and a URL without a user gives "".
TEST(BRHTTPTest, ParseUrlSplitsAndDefaults) {
  uint16_t port = 0;
  char scheme[8], host[32], path[32], user[16];
  ASSERT_EQ(BRHTTP__parseUrl("https://me@h.example:8443/a/b?c", &port, scheme, sizeof scheme, host,
                             sizeof host, path, sizeof path, user, sizeof user),
            0);
  EXPECT_STREQ(scheme, "https");
  EXPECT_STREQ(user, "me");
  EXPECT_STREQ(host, "h.example");
  EXPECT_EQ(port, 8443);
  EXPECT_STREQ(path, "/a/b?c");
  ASSERT_EQ(BRHTTP__parseUrl("https://h", &port, scheme, sizeof scheme, host, sizeof host, path,
                             sizeof path, user, sizeof user),
            0);
  EXPECT_EQ(port, 443);
  EXPECT_STREQ(path, "/");
  EXPECT_STREQ(user, "");
  // The user buffer may be nullptr with size 0 when the caller has no use for it.
  ASSERT_EQ(BRHTTP__parseUrl("http://h/x", &port, scheme, sizeof scheme, host, sizeof host, path,
                             sizeof path, nullptr, 0),
            0);
  EXPECT_EQ(port, 80);
  // A string with no scheme, and a port too large for 16 bits, both give -6.
  EXPECT_EQ(BRHTTP__parseUrl("h/x", &port, scheme, sizeof scheme, host, sizeof host, path,
                             sizeof path, nullptr, 0),
            -6);
  EXPECT_EQ(BRHTTP__parseUrl("http://h:123456789012/", &port, scheme, sizeof scheme, host,
                             sizeof host, path, sizeof path, nullptr, 0),
            -6);
}

TEST(BRHTTPTest, UserAgentAndFactorySlots) {
  char agent[64];
  // nullptr resets the agent to its base string; getUserAgent returns the length without the
  // terminator.
  BRHTTP__setDefaultUserAgent(nullptr);
  EXPECT_EQ(BRHTTP__getUserAgent(agent, sizeof agent), 15);
  EXPECT_STREQ(agent, "QXHTTP/4.5.5.14");
  // The suffix is appended exactly as given, leading space included: 15 + 9 = 24 characters.
  BRHTTP__setDefaultUserAgent(" DRIVEAPP");
  EXPECT_EQ(BRHTTP__getUserAgent(agent, sizeof agent), 24);
  EXPECT_STREQ(agent, "QXHTTP/4.5.5.14 DRIVEAPP");
  // Reset so later tests see the base agent in the requests they send.
  BRHTTP__setDefaultUserAgent(nullptr);

  // One more slot than the registry holds, zero-initialized; entries are told apart only by their
  // addresses.
  BRHTTPLowConnFactory factories[BRHTTP_MAX_FACTORIES + 1] = {};
  for (int i = 0; i < BRHTTP_MAX_FACTORIES; ++i) {
    EXPECT_EQ(BRHTTP__addLowConnFactory(&factories[i]), 0);
  }
  // With every slot taken the extra factory is refused, and removing one frees a slot for it.
  EXPECT_EQ(BRHTTP__addLowConnFactory(&factories[BRHTTP_MAX_FACTORIES]), BRERROR_NO_SPACE);
  EXPECT_EQ(BRHTTP__removeLowConnFactory(&factories[3]), 0);
  // A second removal of the same pointer finds nothing, so the registry holds no duplicates of it.
  EXPECT_EQ(BRHTTP__removeLowConnFactory(&factories[3]), BRERROR_NO_ENTRY);
  EXPECT_EQ(BRHTTP__addLowConnFactory(&factories[BRHTTP_MAX_FACTORIES]), 0);
  // Removes every factory still registered (index 3 is already gone), so the registry is empty for
  // the in-memory tests that add their own.
  for (int i = 0; i <= BRHTTP_MAX_FACTORIES; ++i) {
    if (i != 3) {
      EXPECT_EQ(BRHTTP__removeLowConnFactory(&factories[i]), 0);
    }
  }
}

TEST(BRHTTPLoopbackTest, SendsHostAndAgentAndReadsABody) {
  ScriptServer server({{readHead(), send(kOk)}});
  BRHTTPConnection *conn = connectTo(server);
  BRHTTPRequest *req = nullptr;
  char proto[16], reason[16];
  // A nullptr method becomes GET, as the received request line shows.
  ASSERT_EQ(BRHTTPConnection__newRequest(conn, &req, nullptr, "/p?q", nullptr), 0);
  ASSERT_EQ(BRHTTPRequest__addRequestHeader(req, "X-One", "1"), 0);
  EXPECT_EQ(BRHTTPRequest__receiveResponseHeader(req, proto, sizeof proto, reason, sizeof reason),
            200);
  EXPECT_STREQ(proto, "HTTP/1.1");
  EXPECT_STREQ(reason, "OK");
  // Header lookup ignores case; a header that is absent gives nullptr.
  EXPECT_STREQ(BRHTTPRequest__getResponseHeader(req, "content-LENGTH"), "5");
  EXPECT_EQ(BRHTTPRequest__getResponseHeader(req, "X-Missing"), nullptr);
  EXPECT_EQ(readBody(req), "hello");
  // Reading the last body byte moves the request to DONE.
  EXPECT_EQ(BRHTTPRequest__getState(req), BRHTTP_STATE_DONE);
  BRHTTPRequest__destroy(req);
  BRHTTPConnection__destroy(conn);
  // Waiting for the server's single script to finish makes sure received(0) holds the whole
  // request head.
  server.waitFinished(1);
  // Caller headers come first, then Host with the port and User-Agent are added, then the blank
  // line.
  EXPECT_EQ(server.received(0),
            "GET /p?q HTTP/1.1\r\nX-One: 1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                "\r\nUser-Agent: QXHTTP/4.5.5.14\r\n\r\n");
}

// Each broken line must log exactly one error line naming the failed part and quoting the line;
// "garbage" has no space, so it fails on "proto".
TEST(BRHTTPLoopbackTest, BrokenStatusLinesAreRefused) {
  struct {
    const char *head;
    const char *log;
  } cases[] = {
      {"HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", "line 'HTTP/1.1 200'"},
      {"garbage\r\n\r\n", "proto 'garbage'"},
      {"HTTP/1.1 abc OK\r\n\r\n", "code 'HTTP/1.1 abc OK'"},
      {"HTTP/1.1 99999 OK\r\n\r\n", "code 'HTTP/1.1 99999 OK'"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.head);
    ScriptServer server({{readHead(), send(c.head)}});
    BRHTTPConnection *conn = connectTo(server);
    BRHTTPRequest *req = nullptr;
    // Capture starts after the connection is made, so only lines logged by the request are
    // compared.
    BRLogCapture log(BRLOG_ERROR);
    EXPECT_EQ(get(conn, &req), BRERROR_INVALID_ARGUMENT);
    EXPECT_EQ(log.lines,
              std::vector<std::string>{
                  std::string("BRHTTP|1|receiveResponseHeader -- Failed to parse status ") + c.log +
                  "!\n"});
    // A refused head puts the request in ERROR; asking for the status afterwards gives
    // BRERROR_FAULT, and the connection has been closed.
    EXPECT_EQ(BRHTTPRequest__getState(req), BRHTTP_STATE_ERROR);
    EXPECT_EQ(BRHTTPRequest__getResponseStatus(req, nullptr, 0, nullptr, 0), BRERROR_FAULT);
    BRHTTPRequest__destroy(req);
    EXPECT_FALSE(BRHTTPConnection__isConnected(conn));
    BRHTTPConnection__destroy(conn);
  }
}

// The 100 and 102 answers are read and dropped; headers sent in an interim answer, such as X, are
// not kept on the final response.
TEST(BRHTTPLoopbackTest, InterimResponsesAreSkipped) {
  ScriptServer server(
      {{readHead(), send("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\nX: y\r\n\r\n"),
        send("HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok")}});
  BRHTTPConnection *conn = connectTo(server);
  BRHTTPRequest *req = nullptr;
  EXPECT_EQ(get(conn, &req), 201);
  EXPECT_EQ(BRHTTPRequest__getResponseHeader(req, "X"), nullptr);
  EXPECT_EQ(readBody(req), "ok");
  BRHTTPRequest__destroy(req);
  BRHTTPConnection__destroy(conn);
}

TEST(BRHTTPLoopbackTest, InterimResponsesAreBoundedInNumberAndTime) {
  std::string interim = "HTTP/1.1 102 Processing\r\n\r\n";
  std::string many;
  // Exactly BRHTTP_MAX_INTERIM_RESPONSES interim answers in a row end the request with
  // BRERROR_TOO_MANY, even though a final answer follows.
  for (int i = 0; i < BRHTTP_MAX_INTERIM_RESPONSES; ++i) many += interim;
  {
    ScriptServer server({{readHead(), send(many), send(kOk)}});
    BRHTTPConnection *conn = connectTo(server);
    BRHTTPRequest *req = nullptr;
    EXPECT_EQ(get(conn, &req), BRERROR_TOO_MANY);
    BRHTTPRequest__destroy(req);
    BRHTTPConnection__destroy(conn);
  }
  {
    // Each interim answer arrives well inside the 300 ms read time-out, but
    // together they pass it: the request ends instead of waiting on.
    std::vector<Step> drip{readHead()};
    // One fewer than the limit, so the count alone never ends the request; only the elapsed time
    // can.
    for (int i = 0; i < BRHTTP_MAX_INTERIM_RESPONSES - 1; ++i) {
      drip.push_back(send(interim));
      drip.push_back(pause(150));
    }
    drip.push_back(send(kOk));
    ScriptServer server({drip});
    // A 300 ms read time-out against pauses of 150 ms each.
    BRHTTPConnection *conn = connectTo(server, 300);
    BRHTTPRequest *req = nullptr;
    EXPECT_EQ(get(conn, &req), BRERROR_TIMED_OUT);
    BRHTTPRequest__destroy(req);
    BRHTTPConnection__destroy(conn);
  }
}

TEST(BRHTTPLoopbackTest, LineBreaksNeverReachTheRequest) {
  ScriptServer server({{readHead(), send(kOk)}});
  BRHTTPConnection *conn = connectTo(server);
  BRHTTPRequest *req = nullptr;
  // CR or LF anywhere in the path is refused, whether as a pair or alone.
  for (const char *path : {"/a\r\nX-Injected: 1", "/a\nb", "/a\rb"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(BRHTTPConnection__newRequest(conn, &req, "GET", path, nullptr),
              BRERROR_INVALID_ARGUMENT);
  }
  // The method is checked for line breaks the same way.
  EXPECT_EQ(BRHTTPConnection__newRequest(conn, &req, "GET\r\n", "/", nullptr),
            BRERROR_INVALID_ARGUMENT);
  ASSERT_EQ(BRHTTPConnection__newRequest(conn, &req, "GET", "/ok", nullptr), 0);
  // Names and values with line breaks are refused, and so is a name containing ':', which would
  // end the name early.
  EXPECT_EQ(BRHTTPRequest__addRequestHeader(req, "Cookie", "t=1\r\nX-Injected: 1"),
            BRERROR_INVALID_ARGUMENT);
  EXPECT_EQ(BRHTTPRequest__addRequestHeader(req, "X-A\r\nX-B", "1"), BRERROR_INVALID_ARGUMENT);
  // A refused header leaves the request usable: it still goes out and gets its answer below.
  EXPECT_EQ(BRHTTPRequest__addRequestHeader(req, "X-A: b", "1"), BRERROR_INVALID_ARGUMENT);
  EXPECT_EQ(BRHTTPRequest__receiveResponseHeader(req, nullptr, 0, nullptr, 0), 200);
  EXPECT_EQ(readBody(req), "hello");
  BRHTTPRequest__destroy(req);
  BRHTTPConnection__destroy(conn);
  server.waitFinished(1);
  // No refused text reached the wire.
  EXPECT_EQ(server.received(0).find("Injected"), std::string::npos);
  // rfind with position 0 is a starts-with test: the head begins with the accepted request line.
  EXPECT_EQ(server.received(0).rfind("GET /ok HTTP/1.1\r\n", 0), 0u);
}

TEST(BRHTTPLoopbackTest, ChunkedWinsOverContentLengthAndTrailerIsRead) {
  ScriptServer server(
      {{readHead(),
        send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n"
             "\r\n5;x=y\r\nhello\r\n7\r\n, world\r\n0\r\nX-Sum: 1\r\n\r\n"),
        readHead(), send(kOk)}});
  BRHTTPConnection *conn = connectTo(server);
  BRHTTPRequest *req = nullptr;
  EXPECT_EQ(get(conn, &req), 200);
  EXPECT_EQ(readBody(req), "hello, world");
  // Reading after the last chunk leaves the request in RESPONSE_TRAILER, with the trailer
  // consumed.
  EXPECT_EQ(BRHTTPRequest__getState(req), BRHTTP_STATE_RESPONSE_TRAILER);
  BRHTTPRequest__destroy(req);
  // The trailer was read through its blank line, so the connection stays open for the next
  // request.
  ASSERT_TRUE(BRHTTPConnection__isConnected(conn));
  EXPECT_EQ(get(conn, &req), 200);
  EXPECT_EQ(readBody(req), "hello");
  BRHTTPRequest__destroy(req);
  BRHTTPConnection__destroy(conn);
  server.waitFinished(1);
  // One accepted connection shows the second request reused the first socket.
  EXPECT_EQ(server.accepted(), 1u);
}

TEST(BRHTTPLoopbackTest, CloseAfterBodyThenReconnect) {
  // An HTTP/1.0 answer without keep-alive, an explicit Connection: close, and a body with no
  // length each leave the connection unfit for reuse.
  const char *first[] = {
      "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello",
      "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello",
      "HTTP/1.1 200 OK\r\n\r\nhello",  // no length: the body runs to the end
  };
  for (const char *response : first) {
    SCOPED_TRACE(response);
    // Each inner list is the script for one accepted connection; closeNow ends the first, so the
    // next request must reconnect.
    ScriptServer server({{readHead(), send(response), closeNow()}, {readHead(), send(kOk)}});
    BRHTTPConnection *conn = connectTo(server);
    BRHTTPRequest *req = nullptr;
    EXPECT_EQ(get(conn, &req), 200);
    EXPECT_EQ(readBody(req), "hello");
    // The connection is closed as soon as the body is complete, before the request is destroyed.
    EXPECT_FALSE(BRHTTPConnection__isConnected(conn));
    BRHTTPRequest__destroy(req);
    EXPECT_EQ(get(conn, &req), 200);
    EXPECT_EQ(readBody(req), "hello");
    BRHTTPRequest__destroy(req);
    BRHTTPConnection__destroy(conn);
    // The second get opened a new connection, so two were accepted.
    server.waitFinished(2);
    EXPECT_EQ(server.accepted(), 2u);
  }
}

// A 204, a 304 and a HEAD answer carry no body whatever Content-Length says; a length of 0
// likewise ends at the head. The connection is kept in all four cases.
TEST(BRHTTPLoopbackTest, BodilessResponsesKeepTheConnection) {
  struct {
    const char *method;
    const char *response;
  } cases[] = {
      {"GET", "HTTP/1.1 204 No Content\r\n\r\n"},
      {"GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n"},
      {"HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"},
      {"GET", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.response);
    ScriptServer server({{readHead(), send(c.response), readHead(), send(kOk)}});
    BRHTTPConnection *conn = connectTo(server);
    BRHTTPRequest *req = nullptr;
    // Index 9 of "HTTP/1.1 xxx" is the first digit of the code: for 304, '3' - '0' = 3 and 304 /
    // 100 = 3.
    EXPECT_EQ(get(conn, &req, "/", c.method) / 100, c.response[9] - '0');
    char byte;
    // A bodiless response gives 0 on the first body read.
    EXPECT_EQ(BRHTTPRequest__receiveResponseBody(req, &byte, 1), 0);
    BRHTTPRequest__destroy(req);
    EXPECT_EQ(get(conn, &req), 200);
    EXPECT_EQ(readBody(req), "hello");
    BRHTTPRequest__destroy(req);
    BRHTTPConnection__destroy(conn);
    server.waitFinished(1);
    EXPECT_EQ(server.accepted(), 1u);
  }
}

TEST(BRHTTPLoopbackTest, BytesBeyondACompleteResponseCloseTheConnection) {
  // Bytes left after a complete response belong to no request, so the connection is dropped and
  // the next get reconnects.
  ScriptServer server({{readHead(), send("HTTP/1.1 204 No Content\r\n\r\nHTTP/1.1 200 OK\r\n")},
                       {readHead(), send(kOk)}});
  BRHTTPConnection *conn = connectTo(server);
  BRHTTPRequest *req = nullptr;
  EXPECT_EQ(get(conn, &req), 204);
  BRHTTPRequest__destroy(req);
  // The connection is already closed once the 204 request is destroyed.
  EXPECT_FALSE(BRHTTPConnection__isConnected(conn));
  EXPECT_EQ(get(conn, &req), 200);
  EXPECT_EQ(readBody(req), "hello");
  BRHTTPRequest__destroy(req);
  BRHTTPConnection__destroy(conn);
  server.waitFinished(2);
  EXPECT_EQ(server.accepted(), 2u);
}

TEST(BRHTTPLoopbackTest, OversizedHeadsFail) {
  // Two heads that must not fit: one header line over 4100 bytes, and 400 short headers.
  std::string longHeader = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(4100, 'a') + "\r\n\r\n";
  std::string manyHeaders = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 400; ++i) manyHeaders += "X-Header-" + std::to_string(i) + ": v\r\n";
  manyHeaders += "\r\n";
  for (const std::string &head : {longHeader, manyHeaders}) {
    ScriptServer server({{readHead(), send(head)}});
    BRHTTPConnection *conn = connectTo(server);
    BRHTTPRequest *req = nullptr;
    BRLogCapture log(BRLOG_ERROR);
    // Both fail with BRERROR_NO_SPACE, log the overflow and close the connection.
    EXPECT_EQ(get(conn, &req), BRERROR_NO_SPACE);
    EXPECT_TRUE(log.contains("BRHTTP|1|receiveResponseHeader -- header buffer overflow!\n"));
    BRHTTPRequest__destroy(req);
    EXPECT_FALSE(BRHTTPConnection__isConnected(conn));
    BRHTTPConnection__destroy(conn);
  }
}

TEST(BRHTTPLoopbackTest, HeaderThatDoesNotFitIsDroppedAndTheRequestGoesOut) {
  ScriptServer server({{readHead(), send(kOk)}});
  BRHTTPConnection *conn = connectTo(server);
  BRHTTPRequest *req = nullptr;
  ASSERT_EQ(BRHTTPConnection__newRequest(conn, &req, "GET", "/", nullptr), 0);
  // X-A (3000 bytes) fits in the request head; X-B (2000 bytes) does not, yet the call still
  // returns 0 and X-B is left out, while the short X-C after it is still added.
  EXPECT_EQ(BRHTTPRequest__addRequestHeader(req, "X-A", std::string(3000, 'a').c_str()), 0);
  EXPECT_EQ(BRHTTPRequest__addRequestHeader(req, "X-B", std::string(2000, 'b').c_str()), 0);
  EXPECT_EQ(BRHTTPRequest__addRequestHeader(req, "X-C", "c"), 0);
  EXPECT_EQ(BRHTTPRequest__receiveResponseHeader(req, nullptr, 0, nullptr, 0), 200);
  EXPECT_EQ(readBody(req), "hello");
  BRHTTPRequest__destroy(req);
  BRHTTPConnection__destroy(conn);
  server.waitFinished(1);
  std::string got = server.received(0);
  EXPECT_NE(got.find("X-A: aaa"), std::string::npos);
  // X-B is absent from what the server got, but X-C and the final blank line are there.
  EXPECT_EQ(got.find("X-B"), std::string::npos);
  EXPECT_NE(got.find("X-C: c\r\n"), std::string::npos);
  EXPECT_EQ(got.substr(got.size() - 4), "\r\n\r\n");
}

TEST(BRHTTPLoopbackTest, HeadFilledToTheBrimStillEndsWithABlankLine) {
  ScriptServer server({{readHead(), send(kOk)}});
  BRHTTPConnection *conn = connectTo(server);
  BRHTTPRequest *req = nullptr;
  ASSERT_EQ(BRHTTPConnection__newRequest(conn, &req, "GET", "/", nullptr), 0);
  // "GET / HTTP/1.1\r\n" is 16 bytes; this header leaves exactly the two
  // bytes of the blank line.
  std::string value(BRHTTP_HEAD_SIZE - 16 - 2 - 7, 'v');
  // The header line is BRHTTP_HEAD_SIZE - 18 bytes, where the 7 covers "X-F: " and its CRLF; with
  // the 16-byte request line and the 2-byte blank line the head is exactly full.
  EXPECT_EQ(BRHTTPRequest__addRequestHeader(req, "X-F", value.c_str()), 0);
  EXPECT_EQ(BRHTTPRequest__receiveResponseHeader(req, nullptr, 0, nullptr, 0), 200);
  BRHTTPRequest__destroy(req);
  BRHTTPConnection__destroy(conn);
  server.waitFinished(1);
  // The received head is exactly BRHTTP_HEAD_SIZE bytes, so no Host or User-Agent line was sent
  // after the full header.
  EXPECT_EQ(server.received(0).size(), static_cast<size_t>(BRHTTP_HEAD_SIZE));
}

TEST(BRHTTPLoopbackTest, DestroyDrainsASmallRestAndClosesOnALargeOne) {
  // After 10 bytes are read, 3990 bytes of the small body remain and 9990 of the large one; the
  // chunked case has one 0x800 = 2048-byte chunk.
  std::string small = "HTTP/1.1 200 OK\r\nContent-Length: 4000\r\n\r\n" + std::string(4000, 's');
  std::string large = "HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n" + std::string(10000, 'l');
  std::string chunkedSmall = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                             std::string("800\r\n") + std::string(2048, 'c') + "\r\n0\r\n\r\n";
  struct {
    std::string response;
    size_t connections;
  } cases[] = {{small, 1}, {large, 2}, {chunkedSmall, 1}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.response.substr(0, 60));
    // The first script serves two requests if the connection is kept; the second script is used
    // only if destroy closed it.
    ScriptServer server(
        {{readHead(), send(c.response), readHead(), send(kOk)}, {readHead(), send(kOk)}});
    BRHTTPConnection *conn = connectTo(server);
    BRHTTPRequest *req = nullptr;
    EXPECT_EQ(get(conn, &req), 200);
    char first[10];
    // Only 10 bytes are read before the request is destroyed with the rest still unread.
    EXPECT_EQ(BRHTTPRequest__receiveResponseBody(req, first, sizeof first), 10);
    BRHTTPRequest__destroy(req);
    // Destroy reads off a small remainder and keeps the connection, but closes it on a large one.
    EXPECT_EQ(BRHTTPConnection__isConnected(conn), c.connections == 1);
    EXPECT_EQ(get(conn, &req), 200);
    EXPECT_EQ(readBody(req), "hello");
    BRHTTPRequest__destroy(req);
    BRHTTPConnection__destroy(conn);
    server.waitFinished(c.connections);
    EXPECT_EQ(server.accepted(), c.connections);
  }
}

// Each malformed or cut-off response must give the listed error, leave the request in ERROR and
// close the connection.
TEST(BRHTTPLoopbackTest, HostileBodiesGiveCleanErrors) {
  struct {
    const char *response;
    brerror_t error;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", BRERROR_EOF},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8000000000000000\r\n",
       BRERROR_INVALID_ARGUMENT},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", BRERROR_INVALID_ARGUMENT},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabXY3\r\nabc\r\n0\r\n\r\n",
       BRERROR_INVALID_ARGUMENT},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", BRERROR_EOF},
      {"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", BRERROR_INVALID_ARGUMENT},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
       BRERROR_INVALID_ARGUMENT},
      {"HTTP/1.1 200 OK\r\nContent-Le", BRERROR_EOF},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.response);
    // closeNow makes a truncated answer end the stream, which shows up as BRERROR_EOF.
    ScriptServer server({{readHead(), send(c.response), closeNow()}});
    BRHTTPConnection *conn = connectTo(server);
    BRHTTPRequest *req = nullptr;
    // Some cases fail on the head and some on the body, so the error is taken from whichever step
    // failed.
    brerror_t status = get(conn, &req);
    brerror_t last = status;
    if (status == 200) readBody(req, &last);
    EXPECT_EQ(last, c.error);
    EXPECT_EQ(BRHTTPRequest__getState(req), BRHTTP_STATE_ERROR);
    BRHTTPRequest__destroy(req);
    EXPECT_FALSE(BRHTTPConnection__isConnected(conn));
    BRHTTPConnection__destroy(conn);
  }
}

TEST(BRHTTPLoopbackTest, ReadTimeoutLeavesTheRequestAndDestroyCloses) {
  // Only 2 of 5 bytes arrive; waitEof keeps the server from answering or closing until the client
  // does.
  ScriptServer server(
      {{readHead(), send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhe"), waitEof()}});
  // A 50 ms read time-out keeps the wait short.
  BRHTTPConnection *conn = connectTo(server, 50);
  BRHTTPRequest *req = nullptr;
  EXPECT_EQ(get(conn, &req), 200);
  char buffer[8];
  brerror_t n = BRHTTPRequest__receiveResponseBody(req, buffer, sizeof buffer);
  EXPECT_EQ(n, 2);
  // A read time-out is returned without failing the request: its state stays RESPONSE_BODY, and
  // the connection records the time-out.
  EXPECT_EQ(BRHTTPRequest__receiveResponseBody(req, buffer, sizeof buffer), BRERROR_TIMED_OUT);
  EXPECT_EQ(BRHTTPRequest__getState(req), BRHTTP_STATE_RESPONSE_BODY);
  EXPECT_TRUE(conn->lastRecvTimedOut);
  BRHTTPRequest__destroy(req);
  // With 3 body bytes still owed, destroy closes the connection instead of waiting for them.
  EXPECT_FALSE(BRHTTPConnection__isConnected(conn));
  BRHTTPConnection__destroy(conn);
}

// A service that takes the request and never answers (stopped, not gone):
// the per-call time-out is the daemon's long one, but the operation's bound
// ends the wait, by its deadline or by a cancel from another thread.
TEST(BRHTTPLoopbackTest, AStalledServerIsLeftWhenTheOperationBoundEnds) {
  // The read time-out is far longer than the bound, so a finish well under it can only come from
  // the bound.
  constexpr int32_t kLongReadMs = 300000;
  constexpr int32_t kBoundMs = 100;
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "deadline");
    ScriptServer server({{readHead(), waitEof()}});
    BRHTTPConnection *conn = connectTo(server, kLongReadMs);
    BRHTTPRequest *req = nullptr;
    // Shared with the canceller thread; 0 means the bound does not exist yet.
    std::atomic<uint64_t> boundID{0};
    std::thread canceller;
    if (cancel) {
      canceller = std::thread([&] {
        while (server.accepted() == 0 || boundID == 0) brthread__sleep(1);
        // Cancelling only after the server has accepted and the id is set ensures the wait being
        // cancelled is the response read.
        brop__cancel(boundID);
      });
    }
    int64_t start = brthread__getticks();
    brerror_t status;
    {
      // In the cancel case the bound gets -1 instead of a deadline, so the cancel is what ends the
      // wait; the bound's scope closes before the join.
      BROpBound bound(cancel ? -1 : kBoundMs);
      boundID = bound.id();
      status = get(conn, &req);
    }
    if (canceller.joinable()) canceller.join();
    // Both a deadline and a cancel surface as BRERROR_TIMED_OUT, and the connection is closed
    // afterwards.
    EXPECT_EQ(status, BRERROR_TIMED_OUT);
    EXPECT_LT(brthread__getticks() - start, kLongReadMs);
    BRHTTPRequest__destroy(req);
    EXPECT_FALSE(BRHTTPConnection__isConnected(conn));
    BRHTTPConnection__destroy(conn);
  }
}

TEST(BRHTTPLoopbackTest, ContentLengthUploadAndExpectContinue) {
  // The server sends 100 Continue after the head, then reads exactly the 11 body bytes before
  // answering.
  ScriptServer server({{readHead(), send("HTTP/1.1 100 Continue\r\n\r\n"), readBytes(11),
                        send("HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n")}});
  BRHTTPConnection *conn = connectTo(server);
  BRHTTPRequest *req = nullptr;
  ASSERT_EQ(BRHTTPConnection__newRequest(conn, &req, "PUT", "/f", nullptr), 0);
  BRHTTPRequest__addRequestHeader(req, "Content-Length", "11");
  BRHTTPRequest__addRequestHeader(req, "Expect", "100-continue");
  // Sends the head and waits for the interim answer, returning its code 100.
  EXPECT_EQ(BRHTTPRequest__receive100ResponseHeader(req), 100);
  EXPECT_EQ(BRHTTPRequest__writeRequestBody(req, "hello ", 6), 6);
  // Writes stop at the declared length: 11 - 6 = 5 of the 14 bytes are taken, and the request
  // moves to REQUEST_SENT.
  EXPECT_EQ(BRHTTPRequest__writeRequestBody(req, "world and more", 14), 5);
  EXPECT_EQ(BRHTTPRequest__getState(req), BRHTTP_STATE_REQUEST_SENT);
  EXPECT_EQ(BRHTTPRequest__receiveResponseHeader(req, nullptr, 0, nullptr, 0), 201);
  BRHTTPRequest__destroy(req);
  EXPECT_TRUE(BRHTTPConnection__isConnected(conn));
  BRHTTPConnection__destroy(conn);
  server.waitFinished(1);
  std::string got = server.received(0);
  // The last 15 bytes are the blank line (4) and the 11-byte body.
  EXPECT_EQ(got.substr(got.size() - 15), "\r\n\r\nhello world");
}

TEST(BRHTTPLoopbackTest, ConnectFailuresAreReturned) {
  int port;
  {
    // The server is destroyed at once, so its port no longer has a listener.
    ScriptServer server({});
    port = server.port();
  }
  BRHTTPConnection *conn = nullptr;
  // A refused connection gives a negative error and leaves the pointer nullptr.
  EXPECT_LT(BRHTTPConnection__new(&conn, "http", "127.0.0.1", static_cast<uint16_t>(port), 0, 1000,
                                  1000, 1000),
            0);
  EXPECT_EQ(conn, nullptr);
  // A host name that does not resolve also fails with a negative result.
  EXPECT_LT(BRHTTPConnection__new(&conn, "http", "vqzlnosuchsocket.501", 80, 0, 1000, 1000, 1000),
            0);
}

// With no TLS transport registered, a secure connection must not fall back
// to a plain socket: nothing may even reach the server.
TEST(BRHTTPLoopbackTest, SecureConnectionWithoutTransportIsRefusedBeforeConnecting) {
  ScriptServer server(ScriptServer::idle(1));
  BRLogCapture log(BRLOG_ERROR, "BRHTTP");
  BRHTTPConnection *conn = nullptr;
  // Both an "https" scheme and the SECURE flag on "http" are refused with BRERROR_UNSUPPORTED when
  // no TLS transport is registered.
  EXPECT_EQ(BRHTTPConnection__new(&conn, "https", "127.0.0.1", server.port(), 0, 1000, 1000, 1000),
            BRERROR_UNSUPPORTED);
  EXPECT_EQ(BRHTTPConnection__new(&conn, "http", "127.0.0.1", server.port(), BRHTTP_FLAG_SECURE,
                                  1000, 1000, 1000),
            BRERROR_UNSUPPORTED);
  EXPECT_EQ(conn, nullptr);
  EXPECT_TRUE(log.contains("No secure transport registered for 'https://127.0.0.1:"));
  // Zero accepted connections show the refusal happens before any socket reaches the server.
  EXPECT_EQ(server.accepted(), 0u);
}

// --- framing through the scripted in-memory transport

class BRHTTPMemTest : public ::testing::Test {
 protected:
  // t_ is made current before the factory is added and the connection is made over the "mem"
  // scheme with time-outs of -1; TearDown undoes the three in reverse order.
  void SetUp() override {
    MemTransport::current() = &t_;
    ASSERT_EQ(BRHTTP__addLowConnFactory(memFactory()), 0);
    ASSERT_EQ(BRHTTPConnection__new(&conn_, "mem", "h", 1, 0, -1, -1, -1), 0);
  }
  void TearDown() override {
    BRHTTPConnection__destroy(conn_);
    BRHTTP__removeLowConnFactory(memFactory());
    MemTransport::current() = nullptr;
  }
  // Everything written after the first blank line, or "" while the head is still incomplete.
  std::string body() {
    size_t end = t_.sent.find("\r\n\r\n");
    return end == std::string::npos ? "" : t_.sent.substr(end + 4);
  }

  // sent records every written byte; writeBudgets caps successive writes and can supply an error
  // instead; pieces are handed out one per read, and the stream ends when they run out.
  MemTransport t_;
  BRHTTPConnection *conn_ = nullptr;
};

TEST_F(BRHTTPMemTest, ChunkedUploadCutShortContinuesTheChunk) {
  BRHTTPRequest *req = nullptr;
  ASSERT_EQ(BRHTTPConnection__newRequest(conn_, &req, "PUT", "/u", nullptr), 0);
  BRHTTPRequest__addRequestHeader(req, "Transfer-Encoding", "chunked");
  BRHTTPRequest__addRequestHeader(req, "User-Agent", "t");
  BRHTTPRequest__addRequestHeader(req, "Host", "h");
  // "PUT /u HTTP/1.1\r\n" (17) + Transfer-Encoding (28) + User-Agent (15) + Host (9) + blank line
  // (2) = 71; since the caller set Host and User-Agent, none are added.
  const int32_t headLen = 71;  // request line and the three headers, blank line
  // First write: the head and the chunk header "a\r\n" go out, then 4 of
  // the 10 data bytes.
  t_.writeBudgets = {headLen + 3 + 4};
  EXPECT_EQ(BRHTTPRequest__writeRequestBody(req, "0123456789", 10), 4);
  // Second write: the caller passes the rest and more; the open chunk is
  // finished with 6 bytes, then a new chunk of 3 follows. The write stops
  // inside the frame between them, which is completed at once.
  t_.writeBudgets = {6 + 3};
  EXPECT_EQ(BRHTTPRequest__writeRequestBody(req, "456789abc", 9), 6);
  // Third: the open chunk of 3 takes the caller's bytes.
  EXPECT_EQ(BRHTTPRequest__writeRequestBody(req, "abcdef", 6), 6);
  // A length-0 answer lets the request finish without a body to read.
  t_.pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"};
  EXPECT_EQ(BRHTTPRequest__receiveResponseHeader(req, nullptr, 0, nullptr, 0), 200);
  BRHTTPRequest__destroy(req);
  // The head was sent once, in full, even though the first write was cut short.
  EXPECT_EQ(t_.sent.size() - body().size(), static_cast<size_t>(headLen));
  // Ten bytes became chunk "a", and the two later pieces became chunks of 3, ending with the zero
  // chunk that receiveResponseHeader sent.
  EXPECT_EQ(body(), "a\r\n0123456789\r\n3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n");
}

TEST_F(BRHTTPMemTest, HeadCutShortIsCompletedBeforeTheBody) {
  BRHTTPRequest *req = nullptr;
  ASSERT_EQ(BRHTTPConnection__newRequest(conn_, &req, "PUT", "/u", nullptr), 0);
  BRHTTPRequest__addRequestHeader(req, "Content-Length", "5");
  // These budgets let only part of the head out, so the first call passes none of the body.
  t_.writeBudgets = {7, 3};
  // Returning 0 with the state in REQUEST_BODY means the caller must offer the same bytes again.
  EXPECT_EQ(BRHTTPRequest__writeRequestBody(req, "hello", 5), 0);
  EXPECT_EQ(BRHTTPRequest__getState(req), BRHTTP_STATE_REQUEST_BODY);
  // The next call finishes the head, then sends all five body bytes.
  EXPECT_EQ(BRHTTPRequest__writeRequestBody(req, "hello", 5), 5);
  EXPECT_EQ(BRHTTPRequest__getState(req), BRHTTP_STATE_REQUEST_SENT);
  EXPECT_EQ(body(), "hello");
  BRHTTPRequest__destroy(req);
}

TEST_F(BRHTTPMemTest, ChunkHeaderCutShortIsCompletedAtOnce) {
  BRHTTPRequest *req = nullptr;
  ASSERT_EQ(BRHTTPConnection__newRequest(conn_, &req, "POST", "/u", nullptr), 0);
  BRHTTPRequest__addRequestHeader(req, "Transfer-Encoding", "chunked");
  // A zero-length write sends the head and no chunk, since an empty chunk would end the body.
  ASSERT_EQ(BRHTTPRequest__writeRequestBody(req, "", 0), 0);  // the head alone
  size_t headSize = t_.sent.size();
  // 16 bytes need the chunk header "10\r\n"; the budget lets through only its first two
  // characters.
  t_.writeBudgets = {2};  // "1" and "0" of "10\r\n"
  EXPECT_EQ(BRHTTPRequest__writeRequestBody(req, "0123456789abcdef", 16), 0);
  // The rest of the header is sent before the data, so the retried call takes all 16 bytes.
  EXPECT_EQ(BRHTTPRequest__writeRequestBody(req, "0123456789abcdef", 16), 16);
  // sendRequest ends the body with the zero chunk and blank line.
  EXPECT_EQ(BRHTTPRequest__sendRequest(req), 0);
  EXPECT_EQ(t_.sent.substr(headSize), "10\r\n0123456789abcdef\r\n0\r\n\r\n");
  BRHTTPRequest__destroy(req);
}

TEST_F(BRHTTPMemTest, ChunkedBodyCannotEndInsideAChunk) {
  BRHTTPRequest *req = nullptr;
  ASSERT_EQ(BRHTTPConnection__newRequest(conn_, &req, "PUT", "/u", nullptr), 0);
  BRHTTPRequest__addRequestHeader(req, "Transfer-Encoding", "chunked");
  ASSERT_EQ(BRHTTPRequest__writeRequestBody(req, "", 0), 0);
  size_t headSize = t_.sent.size();
  // Room for "a\r\n" and three data bytes of a 10-byte chunk.
  t_.writeBudgets = {3 + 3};
  EXPECT_EQ(BRHTTPRequest__writeRequestBody(req, "0123456789", 10), 3);
  // With 7 bytes of the chunk still owed, the body cannot be ended and no response can be read.
  EXPECT_EQ(BRHTTPRequest__sendRequest(req), BRERROR_BAD_STATE);
  EXPECT_EQ(BRHTTPRequest__receiveResponseHeader(req, nullptr, 0, nullptr, 0), BRERROR_BAD_STATE);
  EXPECT_EQ(t_.sent.substr(headSize), "a\r\n012");
  BRHTTPRequest__destroy(req);
  // Destroying a request stopped mid-chunk closes the connection.
  EXPECT_FALSE(BRHTTPConnection__isConnected(conn_));
}

TEST_F(BRHTTPMemTest, FailedFirstWriteClosesTheConnection) {
  // Reset, aborted and timed-out writes leave the request as it was, but
  // the connection under it is not fit to carry the next request.
  for (brerror_t error :
       {BRERROR_CONNECTION_RESET, BRERROR_CONNECTION_ABORTED, BRERROR_TIMED_OUT}) {
    SCOPED_TRACE(error);
    // Each round reconnects, because the previous one closed the connection.
    BRHTTPConnection__connect(conn_);
    BRHTTPRequest *req = nullptr;
    ASSERT_EQ(BRHTTPConnection__newRequest(conn_, &req, "PUT", "/u", nullptr), 0);
    BRHTTPRequest__addRequestHeader(req, "Content-Length", "5");
    // A budget equal to an error code makes the first write fail with that code.
    t_.writeBudgets = {error};
    EXPECT_EQ(BRHTTPRequest__writeRequestBody(req, "hello", 5), error);
    // The state stays NEW: from the request's side nothing was sent.
    EXPECT_EQ(BRHTTPRequest__getState(req), BRHTTP_STATE_NEW);
    BRHTTPRequest__destroy(req);
    EXPECT_FALSE(BRHTTPConnection__isConnected(conn_));
  }
}

TEST_F(BRHTTPMemTest, ConnectionDroppedAtAnyByteIsAClearError) {
  const std::string response =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX: y\r\n\r\n"
      "4\r\nwiki\r\n5\r\npedia\r\n0\r\nT: v\r\n\r\n";
  // Every prefix of the response is tried, from nothing to all but the last byte.
  for (size_t cut = 0; cut < response.size(); ++cut) {
    SCOPED_TRACE(cut);
    BRHTTPConnection__connect(conn_);
    t_.pieces.clear();
    // Deliver the prefix a byte at a time, then end the stream.
    for (size_t i = 0; i < cut; ++i) t_.pieces.push_back(response.substr(i, 1));
    BRHTTPRequest *req = nullptr;
    // The pieces are queued before the request, so the read finds them in place.
    ASSERT_EQ(BRHTTPConnection__newRequest(conn_, &req, nullptr, "/", nullptr), 0);
    brerror_t status = BRHTTPRequest__receiveResponseHeader(req, nullptr, 0, nullptr, 0);
    brerror_t last = status;
    std::string got;
    if (status == 200) got = readBody(req, &last);
    // A result of 0 after a cut means the zero chunk was reached, so the cut must fall at or after
    // it.
    if (status == 200 && last == 0) {
      // Only a cut inside the trailer can end the body cleanly.
      EXPECT_EQ(got, "wikipedia");
      EXPECT_GE(cut, response.find("0\r\nT"));
    } else {
      // Any other cut, in the head or the body, must give BRERROR_EOF, never a partial success.
      EXPECT_EQ(last, BRERROR_EOF);
    }
    BRHTTPRequest__destroy(req);
    // The stream always ends after the cut, so the connection never survives a round.
    EXPECT_FALSE(BRHTTPConnection__isConnected(conn_));
  }
}

TEST_F(BRHTTPMemTest, ResponsePiecesOfAnySizeReadTheSame) {
  // The head ends lines with a bare LF and a bare CR as well as CRLF; all three must split
  // headers.
  const std::string response =
      "HTTP/1.1 200 OK\nContent-Type: x\rTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n1\r\nd\r\n0\r\n\r\n";
  // Piece sizes run from single bytes up to the whole response in one piece.
  for (size_t piece = 1; piece <= response.size(); ++piece) {
    SCOPED_TRACE(piece);
    t_.pieces.clear();
    for (size_t i = 0; i < response.size(); i += piece)
      t_.pieces.push_back(response.substr(i, piece));
    // kOk is queued behind the response, so the stream does not end, and the connection stays open
    // after each round.
    t_.pieces.push_back(kOk);
    BRHTTPRequest *req = nullptr;
    ASSERT_EQ(BRHTTPConnection__newRequest(conn_, &req, nullptr, "/", nullptr), 0);
    EXPECT_EQ(BRHTTPRequest__receiveResponseHeader(req, nullptr, 0, nullptr, 0), 200);
    // The bare CR ended the Content-Type line, so its value is just "x".
    EXPECT_STREQ(BRHTTPRequest__getResponseHeader(req, "content-type"), "x");
    EXPECT_EQ(readBody(req), "abcd");
    BRHTTPRequest__destroy(req);
    EXPECT_TRUE(BRHTTPConnection__isConnected(conn_));
  }
}

TEST_F(BRHTTPMemTest, StreamAdapterReadsAndWritesTheBodies) {
  BRHTTPRequest *req = nullptr;
  ASSERT_EQ(BRHTTPConnection__newRequest(conn_, &req, "POST", "/", nullptr), 0);
  BRHTTPRequest__addRequestHeader(req, "Content-Length", "3");
  // Wraps the request as a stream: writes go to the request body and reads come from the response
  // body.
  HBBRHTTPReqStrm *stream = new HBBRHTTPReqStrm(req);
  EXPECT_EQ(stream->write("abc", 3), 3);
  // Seeking is not supported, and asking for the IHBSTREAM interface gives BRERROR_NO_ENTRY and
  // leaves ifc null.
  EXPECT_EQ(stream->seek(0, HBSEEK_SET), BRERROR_NOT_IMPLEMENTED);
  void *ifc = nullptr;
  EXPECT_EQ(stream->getifc(HBTYPE_IID_IHBSTREAM, &ifc), BRERROR_NO_ENTRY);
  EXPECT_EQ(ifc, nullptr);
  t_.pieces = {kOk};
  EXPECT_EQ(BRHTTPRequest__receiveResponseHeader(req, nullptr, 0, nullptr, 0), 200);
  char buffer[8] = {};
  // The zeroed buffer keeps the five bytes terminated for EXPECT_STREQ; the next read gives 0 at
  // the end of the body.
  EXPECT_EQ(stream->read(buffer, sizeof buffer), 5);
  EXPECT_STREQ(buffer, "hello");
  EXPECT_EQ(stream->read(buffer, sizeof buffer), 0);
  // The stream is released through its reference count before the request is destroyed.
  stream->dnref();
  BRHTTPRequest__destroy(req);
  EXPECT_EQ(body(), "abc");
}

}  // namespace
