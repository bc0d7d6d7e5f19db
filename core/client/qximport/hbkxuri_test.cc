/*
 * Tests for the kx URI. They parse texts in either scheme into the five parts and write them back,
 * refuse other schemes with a log line, answer interface queries, build a relative file URI, and
 * derive file-endpoint URLs from an API URL. Objects that are created are held by HBRef, so each
 * reference is released when its case ends.
 */
#include "qximport/hbkxuri.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/brlog_testing.h"

namespace {

// A null from toString becomes "<null>", so a failed conversion shows up as a mismatch instead of
// breaking the comparison.
std::string textOf(IHBURI *uri) {
  HBRef<IHBStr> str(uri->toString());
  return str ? str->getString() : "<null>";
}

// Absent parts read as "<absent>", which keeps null apart from the empty string, as in the "D::F"
// case whose service id is present but "".
std::string show(const char *part) { return part ? part : "<absent>"; }

TEST(HBKXURITest, TextsParseIntoPartsAndWriteBackInTheLongScheme) {
  struct {
    const char *in;
    const char *device, *service, *file, *stream, *path;
    const char *out;
  } cases[] = {
      {"kx://D:S:F", "D", "S", "F", nullptr, nullptr, "vqzkx://D:S:F"},
      {"vqzkx://D:S:F", "D", "S", "F", nullptr, nullptr, "vqzkx://D:S:F"},
      {"vqzkx://D:S:F:T/a/b", "D", "S", "F", "T", "/a/b", "vqzkx://D:S:F:T/a/b"},
      // A path needs a stream id to be written.
      {"vqzkx://D:S:F/a/b", "D", "S", "F", nullptr, "/a/b", "vqzkx://D:S:F"},
      {"vqzkx://D:S:F:T:rel/x", "D", "S", "F", "T", "rel/x", "vqzkx://D:S:F:T:rel/x"},
      {"vqzkx://D:S:F:T/a:b", "D", "S", "F", "T", "/a:b", "vqzkx://D:S:F:T/a:b"},
      {"vqzkx://D", "D", nullptr, nullptr, nullptr, nullptr, "vqzkx://D"},
      {"vqzkx://", nullptr, nullptr, nullptr, nullptr, nullptr, "vqzkx://"},
      {"vqzkx://D::F", "D", "", "F", nullptr, nullptr, "vqzkx://D::F"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.in);
    IHBKXURI *uri = nullptr;
    ASSERT_EQ(HBKXURI__newFromString(&uri, c.in), BRERROR_NONE);
    HBRef<IHBKXURI> held(uri);
    EXPECT_EQ(show(uri->getDeviceid()), show(c.device));
    EXPECT_EQ(show(uri->getServiceid()), show(c.service));
    EXPECT_EQ(show(uri->getFileid()), show(c.file));
    EXPECT_EQ(show(uri->getStreamid()), show(c.stream));
    EXPECT_EQ(show(uri->getPath()), show(c.path));
    EXPECT_EQ(textOf(uri), c.out);
    EXPECT_STREQ(uri->getScheme(), "vqzkx");
  }
}

TEST(HBKXURITest, OtherSchemesAreRefusedAndLogged) {
  BRLogCapture log(BRLOG_WARNING, "KXURI");
  for (const char *text : {"http://example.com/a", "vqzkx:/D:S", "", "KX://D:S:F"}) {
    IHBKXURI *uri = nullptr;
    EXPECT_EQ(HBKXURI__newFromString(&uri, text), BRERROR_INVALID_ARGUMENT) << text;
    EXPECT_EQ(uri, nullptr);
  }
  // Only the log line for the http text is checked.
  EXPECT_TRUE(log.contains("KXURI|2|Invalid URI: 'http://example.com/a'\n"));
}

TEST(HBKXURITest, AnswersItsInterfacesAndBuildsRelativeFiles) {
  IHBKXURI *base = nullptr;
  ASSERT_EQ(HBKXURI__newForFile(&base, "D", "S", "F"), BRERROR_NONE);
  HBRef<IHBKXURI> held(base);
  for (hbtype_t id : {HBTYPE_IID_IHBOBJ, HBTYPE_IID_IHBURI, HBTYPE_IID_IHBKXURI}) {
    void *ifc = nullptr;
    // Each interface query that succeeds hands back a new reference, which is dropped at once so
    // the object's count goes back to one.
    ASSERT_EQ(base->getifc(id, &ifc), BRERROR_NONE);
    static_cast<IHBObj *>(ifc)->dnref();
  }
  void *url = nullptr;
  // A kx URI does not answer the URL interface, so that query gives BRERROR_NO_ENTRY.
  EXPECT_EQ(base->getifc(HBTYPE_IID_IHBURL, &url), BRERROR_NO_ENTRY);
  IHBKXURI *other = nullptr;
  ASSERT_EQ(HBKXURI__newRelativeFile(&other, base, "42"), BRERROR_NONE);
  HBRef<IHBKXURI> heldOther(other);
  // The relative file keeps base's device and service and replaces only the file id.
  EXPECT_EQ(textOf(other), "vqzkx://D:S:42");
}

TEST(HBKXURITest, StreamURLsReplaceTheAPIPathWithTheFileEndpoint) {
  struct {
    const char *api;
    const char *uri;
    const char *url;  // null: no URL
  } cases[] = {
      {"http://127.0.0.1:8080/svc/api", "vqzkx://D:S:F", "http://127.0.0.1:8080/svc/files/D/S/F"},
      {"https://api.example.com/svc/api/v2", "vqzkx://D:S:F:tn123",
       "https://api.example.com/svc/files/D/S/F/tn123"},
      {"http://h/svc/api", "vqzkx://D:S:F:T:photo.jpg", "http://h/svc/files/D/S/F/T/photo.jpg"},
      // The URL holds its path decoded; the HTTP client encodes it.
      {"http://h/svc/api", "vqzkx://D:S:F:T/a b", "http://h/svc/files/D/S/F/T/a b"},
      {"http://h/svc/api", "vqzkx://D:S", nullptr},
  };
  // Everything from the API path's first "/api" is replaced. For example, "/svc/api/v2" keeps
  // "/svc" and drops "/v2", giving "/svc/files/D/S/F/tn123".
  for (auto &c : cases) {
    SCOPED_TRACE(c.uri);
    IHBURL *api = nullptr;
    ASSERT_EQ(HBURL__newFromString(&api, c.api), BRERROR_NONE);
    HBRef<IHBURL> heldApi(api);
    IHBKXURI *uri = nullptr;
    ASSERT_EQ(HBKXURI__newFromString(&uri, c.uri), BRERROR_NONE);
    HBRef<IHBKXURI> heldUri(uri);
    // The last case lacks a file id, so no URL is made and the null is checked instead of the
    // text.
    HBRef<IHBURL> url(uri->generateStreamURL(api, nullptr));
    if (!c.url) {
      EXPECT_FALSE(url);
      continue;
    }
    ASSERT_TRUE(url);
    char text[512];
    url->toString(text, sizeof text);
    EXPECT_STREQ(text, c.url);
  }
}

}  // namespace
