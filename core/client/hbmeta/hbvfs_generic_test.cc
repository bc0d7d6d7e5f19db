/*
 * Tests HBVFSMetadata's stream ids and mime-type choice, then HBVFSGeneric's lookup, push and pull
 * against fakes. FakeFile records how its content stream was opened and hands out a ScriptedStream
 * that the test inspects. FakeVFS implements only the context lookup and openStream. Tracker
 * records progress totals and can be told to cancel after a number of checks. Each fixture test
 * gets a fresh file system and file, which TearDown releases.
 */
#include "hbmeta/hbvfs_generic.h"

#include <gtest/gtest.h>

#include <string>

#include "hbmeta/hbvfs_memmeta.h"
#include "testing/hbstream_testing.h"

namespace {

// Metadata with no streams of its own.
class PlainMeta : public HBVFSMetadata {
 public:
  // With no backing store the fields are never loaded, so only the id and whatever the test stores
  // are visible.
  explicit PlainMeta(const char *id) : HBVFSMetadata(id, nullptr) {}
  brerror_t openMetadataFileStream(int32_t, uint32_t, IHBStream **, const char *, const char *,
                                   IHBMap **) override {
    return BRERROR_UNSUPPORTED;
  }
};

// A remote file whose content stream is a ScriptedStream the test keeps.
class FakeFile : public HBVFSMetadata {
 public:
  FakeFile() : HBVFSMetadata("f1", nullptr) {}
  brerror_t openMetadataFileStream(int32_t type, uint32_t flags, IHBStream **out, const char *,
                                   const char *options, IHBMap **) override {
    openType = type;
    openFlags = flags;
    openOptions = options ? options : "";
    // A set openError is returned before any stream is handed out, so the push neither copies nor
    // closes.
    if (openError) return openError;
    // The extra reference is the one the push releases after closing; the fake keeps its own until
    // it is destroyed.
    stream->upref();
    *out = stream;
    return 0;
  }
  // The base setMimeType goes to BRABORT; this override stores the type instead.
  brerror_t setMimeType(const char *type) override { return storeMimeType(type); }

  ScriptedStream *stream = ScriptedStream::create();
  int32_t openType = -1;
  uint32_t openFlags = 0;
  std::string openOptions;
  brerror_t openError = 0;

 protected:
  ~FakeFile() override { stream->dnref(); }
};

class FakeVFS : public HBVFSGeneric {
 public:
  const char *getVFSID() override { return "fake"; }
  brerror_t lookupPath(HBVFSContext *context, uint32_t, char *, int32_t) override {
    lookups++;
    // Every lookup finds a parent, but only the name "there" finds a file; any other name returns
    // BRERROR_NO_ENTRY with the parent still set.
    context->parent = new FakeFile();
    if (std::string(context->name) == "there") context->file = new FakeFile();
    return context->file ? 0 : BRERROR_NO_ENTRY;
  }
  using HBVFSGeneric::lookupPath;
  brerror_t getFileByID(const char *, const char *, uint32_t, IHBMetadataFile **) override {
    return BRERROR_UNSUPPORTED;
  }
  brerror_t createObject(const char *, IHBMetadataFile *, const char *, int32_t, uint32_t, IHBMap *,
                         IHBMetadataFile **) override {
    return BRERROR_UNSUPPORTED;
  }
  brerror_t copyObject(const char *, IHBMetadataFile *, IHBMetadataFile *, const char *, uint32_t,
                       IHBVFSTracker *, IHBMetadataFile **) override {
    return BRERROR_UNSUPPORTED;
  }
  brerror_t moveObject(const char *, IHBMetadataFile *, IHBMetadataFile *, const char *, uint32_t,
                       IHBVFSTracker *, IHBMetadataFile **) override {
    return BRERROR_UNSUPPORTED;
  }
  brerror_t openStream(IHBMetadataFile *, uint32_t, IHBStream **out) override {
    // The pull releases the reference it receives, so one reference is added per call.
    source->upref();
    *out = source;
    return 0;
  }
  brerror_t statFS(HBVFSStatFS *) override { return BRERROR_UNSUPPORTED; }

  ScriptedStream *source = ScriptedStream::create();
  int lookups = 0;

 protected:
  ~FakeVFS() override { source->dnref(); }
};

// Counts progress and cancels once asked to.
class Tracker : public IHBVFSTracker, public IHBVFSCancel {
 public:
  // The tracker lives on the stack, so the counts are only tallied and nothing is ever deleted.
  int32_t upref() override { return ++refs; }
  int32_t dnref() override { return --refs; }
  brerror_t getifc(hbtype_t id, void **out) override {
    if (id != HBTYPE_IID_IHBVFSCANCEL) return BRERROR_NO_ENTRY;
    upref();
    *out = static_cast<IHBVFSCancel *>(this);
    return 0;
  }
  void trackProgress(const char *, int64_t done, int64_t) override { totals.push_back(done); }
  // Returns true from check number cancelAfter + 1 onward; the default of 1 << 30 never cancels in
  // these tests.
  bool isCancelled() override { return ++checks > cancelAfter; }
  int refs = 1;
  int checks = 0;
  int cancelAfter = 1 << 30;
  std::vector<int64_t> totals;
};

TEST(HBVFSMetadataTest, StreamIDsFollowTheResourcesPresent) {
  auto *file = new PlainMeta("abc");
  char id[64];
  // "abc" is 3 characters, so the primary id is the bare id and the result is its length.
  EXPECT_EQ(file->getStreamID(HBMETADATAFILE_STREAM_PRIMARY, id, sizeof id), 3);
  EXPECT_STREQ(id, "abc");
  EXPECT_EQ(file->getStreamID(HBMETADATAFILE_STREAM_THUMBNAIL, id, sizeof id), BRERROR_NO_ENTRY);
  auto *preview = new HBVFSResource(nullptr, nullptr);
  file->storeResource(HBVFS_RESOURCE_PREVIEW, preview);
  // storeResource holds its own reference, so the test drops its reference at once.
  preview->dnref();
  // A preview stands in for a missing thumbnail.
  EXPECT_GT(file->getStreamID(HBMETADATAFILE_STREAM_THUMBNAIL, id, sizeof id), 0);
  EXPECT_STREQ(id, "VQZTN-abc");
  EXPECT_GT(file->getStreamID(HBMETADATAFILE_STREAM_PREVIEW, id, sizeof id), 0);
  EXPECT_STREQ(id, "VQZPV-abc");
  EXPECT_EQ(file->getStreamID(HBMETADATAFILE_STREAM_STREAMING, id, sizeof id), BRERROR_NO_ENTRY);
  EXPECT_EQ(file->getStreamID(3, id, sizeof id), BRERROR_NO_ENTRY);
  // A cut id would name something else.
  EXPECT_EQ(file->getStreamID(HBMETADATAFILE_STREAM_PREVIEW, id, 6), BRERROR_NAME_TOO_LONG);
  void *ifc = nullptr;
  EXPECT_EQ(file->getifc(HBTYPE_IID_IHBMAP, &ifc), BRERROR_NO_ENTRY);
  file->dnref();
}

TEST(HBVFSMetadataTest, MimeTypeComesFromTheResourceTheIdNames) {
  struct Case {
    const char *id;
    bool thumb, preview, stream;
    const char *expected;
  } cases[] = {
      {"VQZST-1", false, false, false, "image/jpeg"},  // no stream: the primary's
      {"VQZST-1", false, false, true, "video/mp4"},   {"VQZTN-1", true, true, false, "image/tn"},
      {"VQZTN-1", false, true, false, "image/pv"},    {"VQZPV-1", true, false, false, "image/jpeg"},
      {"1", true, true, true, "image/jpeg"},
  };
  // Each case traces getMimeType. "VQZTN-1" with only a preview gives the preview's "image/pv".
  // "VQZPV-1" without a preview falls back to the primary's "image/jpeg". A plain id always uses
  // the primary.
  for (const auto &c : cases) {
    auto *file = new PlainMeta(c.id);
    // The file's own type is returned only when no chosen resource has a type, as the bare file
    // below shows.
    file->storeMimeType("own/type");
    auto put = [&](HBVFSResourceSlot_e slot, const char *mime) {
      auto *r = new HBVFSResource(mime, nullptr);
      file->storeResource(slot, r);
      r->dnref();
    };
    put(HBVFS_RESOURCE_PRIMARY, "image/jpeg");
    if (c.thumb) put(HBVFS_RESOURCE_THUMBNAIL, "image/tn");
    if (c.preview) put(HBVFS_RESOURCE_PREVIEW, "image/pv");
    if (c.stream) put(HBVFS_RESOURCE_STREAM, "video/mp4");
    EXPECT_STREQ(file->getMimeType(), c.expected) << c.id;
    file->dnref();
  }
  auto *bare = new PlainMeta("2");
  bare->storeMimeType("own/type");
  EXPECT_STREQ(bare->getMimeType(), "own/type");
  // Without a backing store there is nothing to iterate.
  EXPECT_EQ(bare->iterateChildren(nullptr, 0, nullptr, nullptr, 0, 0), BRERROR_NO_ENTRY);
  bare->dnref();
}

class HBVFSGenericTest : public ::testing::Test {
 protected:
  void TearDown() override {
    file->dnref();
    vfs->dnref();
  }
  FakeVFS *vfs = new FakeVFS();
  FakeFile *file = new FakeFile();
};

TEST_F(HBVFSGenericTest, PathLookupHandsOutOrReleasesWhatTheContextFound) {
  IHBMetadataFile *parent = nullptr, *found = nullptr;
  EXPECT_EQ(vfs->lookupPath("/", "there", 0, &parent, &found, nullptr, 0), 0);
  ASSERT_NE(parent, nullptr);
  ASSERT_NE(found, nullptr);
  parent->dnref();
  found->dnref();
  // Null out pointers: the found objects are released (ASan would see a leak).
  EXPECT_EQ(vfs->lookupPath("/", "there", 0, nullptr, nullptr, nullptr, 0), 0);
  // A missing name still hands out the parent, which the test must release.
  EXPECT_EQ(vfs->lookupPath("/", "missing", 0, &parent, &found, nullptr, 0), BRERROR_NO_ENTRY);
  EXPECT_EQ(found, nullptr);
  parent->dnref();
}

TEST_F(HBVFSGenericTest, PushOfUnknownSizeReplacesWithoutSeekingAndCopiesToTheEnd) {
  auto *source = ScriptedStream::create();
  // A tracker is passed, so sendTo is skipped and every byte goes through the read/write loop,
  // across a try-again and a timeout on the source side.
  source->data("hello ").fail(BRERROR_TRY_AGAIN).data("world").fail(BRERROR_TIMED_OUT);
  // The destination's first writes answer zero, try-again and a short count, all of which writeAll
  // repeats until "hello world" is complete.
  file->stream->writeResults({0, BRERROR_TRY_AGAIN, 2});
  Tracker tracker;
  EXPECT_EQ(vfs->pushStream("/x", file, source, -1, -1, 0, &tracker), 0);
  // Offset -1 opens with truncation, and size -1 leaves the options empty.
  EXPECT_EQ(file->openFlags, 0x3002u);
  EXPECT_EQ(file->openOptions, "");
  EXPECT_EQ(file->stream->written, "hello world");
  EXPECT_EQ(file->stream->closes, 1);
  EXPECT_EQ(tracker.totals.back(), 11);
  source->dnref();
}

TEST_F(HBVFSGenericTest, PushOfKnownSizeStopsAtItAndNamesItInTheOptions) {
  auto *source = ScriptedStream::create();
  source->data(std::string(200000, 'a')).data("never read");
  // Offset 0 opens without truncation or a seek. With no tracker sendTo is tried, and the
  // 200000-byte limit leaves the trailing text unread.
  EXPECT_EQ(vfs->pushStream("/x", file, source, 0, 200000, 0, nullptr), 0);
  EXPECT_EQ(file->openFlags, 0x1002u);
  EXPECT_EQ(file->openOptions, "fsize=200000");
  EXPECT_EQ(file->stream->written.size(), 200000u);
  source->dnref();
}

TEST_F(HBVFSGenericTest, CancelledPushWhileTheSourceWaitsEndsWithCanceled) {
  auto *source = ScriptedStream::create();
  source->data("abc");
  for (int i = 0; i < 100; i++) source->fail(BRERROR_TRY_AGAIN);
  Tracker tracker;
  // Check 1 follows the "abc" write and checks 2 to 4 come on try-again reads; check 4 exceeds 3
  // and cancels.
  tracker.cancelAfter = 3;
  EXPECT_EQ(vfs->pushStream("/x", file, source, -1, -1, 0, &tracker), BRERROR_CANCELED);
  EXPECT_EQ(file->stream->written, "abc");
  EXPECT_EQ(file->stream->closes, 1);
  source->dnref();
}

TEST_F(HBVFSGenericTest, PushEndsOnHardErrorsOfEitherSide) {
  auto *source = ScriptedStream::create();
  source->data("abc").fail(BRERROR_IO);
  Tracker tracker;
  EXPECT_EQ(vfs->pushStream("/x", file, source, -1, -1, 0, &tracker), BRERROR_IO);
  source->dnref();

  source = ScriptedStream::create();
  source->data("abc");
  file->stream->writeResults({BRERROR_CONNECTION_RESET});
  EXPECT_EQ(vfs->pushStream("/x", file, source, -1, -1, 0, &tracker), BRERROR_CONNECTION_RESET);
  source->dnref();

  // The open fails before any copying, so the source is never read.
  file->openError = BRERROR_NOT_AUTHORIZED;
  source = ScriptedStream::create();
  EXPECT_EQ(vfs->pushStream("/x", file, source, -1, -1, 0, nullptr), BRERROR_NOT_AUTHORIZED);
  source->dnref();
}

TEST_F(HBVFSGenericTest, PullCopiesTheLengthAskedFor) {
  vfs->source->data("0123456789").fail(BRERROR_TRY_AGAIN).data("abcdef");
  auto *destination = ScriptedStream::create();
  // Length -1 means unknown, so the pull reads past the try-again to the source's end.
  EXPECT_EQ(vfs->pullStream("/x", file, destination, 0, -1, 0), 0);
  EXPECT_EQ(destination->written, "0123456789abcdef");
  EXPECT_EQ(vfs->source->closes, 1);
  destination->dnref();
}

}  // namespace
