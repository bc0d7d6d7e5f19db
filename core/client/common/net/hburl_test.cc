#include "net/hburl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "io/hbmemstream.h"
#include "testing/hbstream_testing.h"

namespace {

std::string text(IHBURL *url) {
  char buffer[512];
  int32_t length = url->toString(buffer, sizeof buffer);
  EXPECT_LT(length, static_cast<int32_t>(sizeof buffer));
  return buffer;
}

std::string orEmpty(const char *s) { return s ? s : "<null>"; }

struct ParseCase {
  const char *input;
  const char *scheme, *user, *password, *host;
  uint16_t port;
  const char *path;
  const char *printed;
};

TEST(HBURLTest, ParsesPartsAndPrintsThemBack) {
  const ParseCase cases[] = {
      {"http://example.org", "http", nullptr, nullptr, "example.org", 80, nullptr,
       "http://example.org/"},
      {"https://example.org:443/a", "https", nullptr, nullptr, "example.org", 443, "/a",
       "https://example.org/a"},
      {"http://example.org:8080/x/y?q=1", "http", nullptr, nullptr, "example.org", 8080, "/x/y?q=1",
       "http://example.org:8080/x/y?q=1"},
      {"http://bob:s3cret@example.org/p", "http", "bob", "s3cret", "example.org", 80, "/p",
       "http://bob:s3cret@example.org/p"},
      {"http://bob:@example.org/p", "http", "bob", nullptr, "example.org", 80, "/p",
       "http://bob@example.org/p"},
      {"http://example.org/a%20b+c/me@x", "http", nullptr, nullptr, "example.org", 80,
       "/a b c/me@x", "http://example.org/a b c/me@x"},
      {"file:///tmp/a+b%41", "file", nullptr, nullptr, "", 0, "/tmp/a+bA", "file:///tmp/a+bA"},
      {"vqzkx://dev/svc", "vqzkx", nullptr, nullptr, "dev", 0, "/svc", "vqzkx://dev/svc"},
      {"ftp://h:21/", "ftp", nullptr, nullptr, "h", 21, "/", "ftp://h/"},
  };
  for (const ParseCase &c : cases) {
    SCOPED_TRACE(c.input);
    IHBURL *raw = nullptr;
    ASSERT_EQ(HBURL__newFromString(&raw, c.input), 0);
    HBRef<IHBURL> url(raw);
    EXPECT_STREQ(url->getScheme(), c.scheme);
    EXPECT_EQ(orEmpty(url->getUser()), orEmpty(c.user));
    EXPECT_EQ(orEmpty(url->getPassword()), orEmpty(c.password));
    EXPECT_EQ(orEmpty(url->getHostname()), orEmpty(c.host));
    EXPECT_EQ(url->getPort(), c.port);
    EXPECT_EQ(orEmpty(url->getPath()), orEmpty(c.path));
    EXPECT_EQ(text(url.get()), c.printed);
    IHBStr *str = url->toString();
    ASSERT_NE(str, nullptr);
    EXPECT_STREQ(str->getString(), c.printed);
    str->dnref();
  }
}

TEST(HBURLTest, RefusesMalformedTexts) {
  const char *bad[] = {
      "example.org/path",
      "http:/example.org",
      "abcdefghijklmnopqrstuvwxyz0123456://host/",  // 32-character scheme
      "http://host:/p",
      "http://host:80a/p",
      "http://host:65536/p",
      "http://host/%4",
      "http://host/%zz",
  };
  for (const char *input : bad) {
    SCOPED_TRACE(input);
    IHBURL *url = nullptr;
    EXPECT_EQ(HBURL__newFromString(&url, input), -1);
    EXPECT_EQ(url, nullptr);
  }
  IHBURL *url = nullptr;
  ASSERT_EQ(HBURL__newFromString(&url, "abcdefghijklmnopqrstuvwxyz01234://host/"), 0);
  EXPECT_EQ(url->setScheme("abcdefghijklmnopqrstuvwxyz012345"), -6);
  url->dnref();
}

TEST(HBURLTest, HostileTextsNeitherMoveTheHostNorBreakTheRequestLine) {
  // The authority ends at the first "/", "?" or "#": a user part after them
  // does not send the request elsewhere.
  const ParseCase moved[] = {
      {"http://127.0.0.1?@evil.example/", "http", nullptr, nullptr, "127.0.0.1", 80,
       "/?@evil.example/", "http://127.0.0.1/?@evil.example/"},
      {"http://127.0.0.1#@evil.example/", "http", nullptr, nullptr, "127.0.0.1", 80,
       "/#@evil.example/", "http://127.0.0.1/#@evil.example/"},
      {"http://127.0.0.1:8080?x=@evil.example", "http", nullptr, nullptr, "127.0.0.1", 8080,
       "/?x=@evil.example", "http://127.0.0.1:8080/?x=@evil.example"},
  };
  for (const ParseCase &c : moved) {
    SCOPED_TRACE(c.input);
    IHBURL *raw = nullptr;
    ASSERT_EQ(HBURL__newFromString(&raw, c.input), BRERROR_NONE);
    HBRef<IHBURL> url(raw);
    EXPECT_EQ(orEmpty(url->getUser()), "<null>");
    EXPECT_EQ(orEmpty(url->getHostname()), c.host);
    EXPECT_EQ(url->getPort(), c.port);
    EXPECT_EQ(orEmpty(url->getPath()), c.path);
    EXPECT_EQ(text(url.get()), c.printed);
  }
  // Escapes that decode to NUL, CR or LF would cut the path or end the
  // request line.
  for (const char *input : {"http://host/a%0d%0aX-Injected:%201", "http://host/a%00.jpg",
                            "http://host/a%0Ab", "http://host/a%0db"}) {
    SCOPED_TRACE(input);
    IHBURL *url = nullptr;
    EXPECT_EQ(HBURL__newFromString(&url, input), BRERROR_UNSPECIFIED);
    EXPECT_EQ(url, nullptr);
  }
}

TEST(HBURLTest, PortIsPrintedOnlyWhenNotTheSchemesOwn) {
  struct {
    const char *scheme;
    const char *host;
    uint16_t port;
    const char *path;
    const char *printed;
  } cases[] = {
      {"http", "h", 0, nullptr, "http://h/"},     {"http", "h", 8080, "/p", "http://h:8080/p"},
      {"HTTP", "h", 80, "/p", "HTTP://h/p"},      {"https", "h", 0, "/p", "https://h/p"},
      {"https", "h", 80, "/p", "https://h:80/p"}, {"file", "h", 7, "/p", "file://h:7/p"},
      {"gopher", "h", 70, "/p", "gopher://h/p"},  {"http", nullptr, 8080, "/p", "http:///p"},
  };
  for (auto &c : cases) {
    IHBURL *raw = nullptr;
    ASSERT_EQ(HBURL__new(&raw, c.scheme, c.host, c.port, c.path), 0);
    HBRef<IHBURL> url(raw);
    EXPECT_EQ(text(url.get()), c.printed) << c.scheme << " " << c.port;
  }
}

TEST(HBURLTest, NewDefaultsSchemeAndPortAndKeepsPathAsGiven) {
  IHBURL *url = nullptr;
  ASSERT_EQ(HBURL__new(&url, nullptr, "h", 0, "/a%20b"), 0);
  EXPECT_STREQ(url->getScheme(), "http");
  EXPECT_EQ(url->getPort(), 80);
  EXPECT_STREQ(url->getPath(), "/a%20b");
  url->dnref();
  ASSERT_EQ(HBURL__new(&url, "webdav", "h", 0, nullptr), 0);
  EXPECT_EQ(url->getPort(), 0);
  url->dnref();
}

TEST(HBURLTest, FileURLsFromPathsAndTexts) {
  IHBURL *url = nullptr;
  ASSERT_EQ(HBURL__newFileURL(&url, "/Users/me/a+b c"), 0);
  EXPECT_STREQ(url->getScheme(), "file");
  EXPECT_EQ(url->getHostname(), nullptr);
  EXPECT_STREQ(url->getPath(), "/Users/me/a+b c");
  EXPECT_EQ(text(url), "file:///Users/me/a+b c");
  url->dnref();
  ASSERT_EQ(HBURL__newFileURL(&url, "file:///x/a%2Bb+"), 0);
  EXPECT_STREQ(url->getPath(), "/x/a+b+");
  url->dnref();
}

TEST(HBURLTest, CopyIsEqualAndIndependent) {
  IHBURL *a = nullptr;
  IHBURL *b = nullptr;
  ASSERT_EQ(HBURL__newFromString(&a, "https://u:p@h:444/x"), 0);
  ASSERT_EQ(HBURL__copy(&b, a), 0);
  EXPECT_EQ(HBURL__compare(a, b), 0);
  EXPECT_EQ(text(a), text(b));
  b->setPath("/y");
  EXPECT_STREQ(a->getPath(), "/x");
  EXPECT_LT(HBURL__compare(a, b), 0);
  a->dnref();
  b->dnref();
}

TEST(HBURLTest, CompareOrdersFieldByFieldWithAbsentFirst) {
  // Each URL sorts before the next.
  const char *ordered[] = {
      "http:///",         "http://a",       "http://a/", "http://a:81/", "http://u@a:81/",
      "http://u:p@a:81/", "http://v@a:81/", "http://b/", "https://a/",
  };
  IHBURL *urls[9] = {};
  for (int i = 0; i < 9; ++i) ASSERT_EQ(HBURL__newFromString(&urls[i], ordered[i]), 0);
  for (int i = 0; i < 9; ++i) {
    for (int j = 0; j < 9; ++j) {
      int c = HBURL__compare(urls[i], urls[j]);
      EXPECT_EQ(c < 0, i < j) << ordered[i] << " vs " << ordered[j];
      EXPECT_EQ(c == 0, i == j) << ordered[i] << " vs " << ordered[j];
    }
  }
  for (IHBURL *u : urls) u->dnref();
}

TEST(HBURLTest, DerivesApiAndFilesEndpoints) {
  struct {
    const char *in;
    const char *api;
    const char *files;
  } cases[] = {
      {"http://h/svc/xconnect", "http://h/svc/api", "http://h/svc/files"},
      {"http://h/svc/xconnect/", "http://h/svc/api", "http://h/svc/files"},
      {"http://h/svc/api", "http://h/svc/api", "http://h/svc/files"},
      {"https://h:8443/svc/api/", "https://h:8443/svc/api/", "https://h:8443/svc/files"},
      {"http://h/svc/other", "http://h/svc/other", "http://h/svc/other"},
      {"http://h", "http://h/", "http://h/"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.in);
    IHBURL *url = nullptr;
    ASSERT_EQ(HBURL__apiURLFromSvcURL(c.in, &url), 0);
    EXPECT_EQ(text(url), c.api);
    url->dnref();
    ASSERT_EQ(HBURL__filesURLFromSvcURL(c.in, &url), 0);
    EXPECT_EQ(text(url), c.files);
    url->dnref();
  }
  IHBURL *url = nullptr;
  EXPECT_EQ(HBURL__filesURLFromSvcURL("not a url", &url), -1);
}

TEST(HBURLTest, EncodesQueryComponents) {
  HBMemStream *stream = new HBMemStream(
      HBSTREAM_READ | HBSTREAM_WRITE | HBMEMSTREAM_ALLOC | HBMEMSTREAM_GROW | HBMEMSTREAM_OWNED,
      nullptr, 16, nullptr);
  const char input[] = "aZ09-._~ /?&=\xc3\xa9";
  std::string expected = "aZ09-._~%20%2F%3F%26%3D%C3%A9%00x";
  // Include an embedded NUL with an explicit length.
  char withNul[sizeof input + 2];
  memcpy(withNul, input, sizeof input - 1);
  withNul[sizeof input - 1] = '\0';
  withNul[sizeof input] = 'x';
  EXPECT_EQ(HBURL__encodeComponent(withNul, sizeof input + 1, stream),
            static_cast<brerror_t>(expected.size()));
  std::string big(2000, '/');
  EXPECT_EQ(HBURL__encodeComponent(big.c_str(), -1, stream), 6000);
  void *data = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(stream->getBuffer(&data, &length), 0);
  std::string all(static_cast<char *>(data), length);
  EXPECT_EQ(all.substr(0, expected.size()), expected);
  EXPECT_EQ(all.size(), expected.size() + 6000);
  stream->dnref();
}

TEST(HBURLTest, EncodingIntoAStreamThatTakesLittleAtATimeLosesNothing) {
  ScriptedStream *stream = ScriptedStream::create();
  stream->writeLimit = 7;
  std::string input(700, ' ');
  EXPECT_EQ(HBURL__encodeComponent(input.c_str(), -1, stream), 2100);
  std::string expected;
  for (int i = 0; i < 700; ++i) expected += "%20";
  EXPECT_EQ(stream->written, expected);
  stream->dnref();
}

TEST(HBURLTest, DecodePathCutsAndReportsBadEscapes) {
  char out[8];
  EXPECT_EQ(HBURL__decodePath("/a%41+b", out, sizeof out, "http"), 5);
  EXPECT_STREQ(out, "/aA b");
  EXPECT_EQ(HBURL__decodePath("/a+b", out, sizeof out, "file"), 4);
  EXPECT_STREQ(out, "/a+b");
  EXPECT_EQ(HBURL__decodePath("/0123456789", out, sizeof out, "http"), 11);
  EXPECT_STREQ(out, "/012345");
  EXPECT_LT(HBURL__decodePath("/ab%4", out, sizeof out, "http"), 0);
  EXPECT_STREQ(out, "/ab");
}

TEST(HBURLTest, AnswersItsInterfacesOnly) {
  IHBURL *url = nullptr;
  ASSERT_EQ(HBURL__newFromString(&url, "http://h/"), 0);
  void *ifc = nullptr;
  for (hbtype_t id : {HBTYPE_IID_IHBOBJ, HBTYPE_IID_IHBURI, HBTYPE_IID_IHBURL}) {
    ASSERT_EQ(url->getifc(id, &ifc), 0);
    EXPECT_EQ(ifc, static_cast<void *>(url));
    url->dnref();
  }
  EXPECT_EQ(url->getifc(HBTYPE_IID_IHBSTREAM, &ifc), -3);
  EXPECT_EQ(url->dnref(), 0);
}

}  // namespace
