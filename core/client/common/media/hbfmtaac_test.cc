/*
 * Builds M4A and MP4 files in two ways and checks what the parser reports for each. Some files
 * come from ffmpeg and AtomicParsley, and their items are compared with exiftool's reading of the
 * same file. Others are box trees built by hand to cover track numbers, genre indexes, identifier
 * hashes, both movie header versions, free-form items, malformed boxes and a movie box placed
 * after a large media box. Every check reads the result through Parsed.
 */
#include "hbfmt_testutil.h"
#include "testing/kxtool_testing.h"

using namespace fmttest;

namespace {

// Each test gets a fresh TempDir and an exiftool helper; the tool checks run before every test
// body.
class Mp4Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char *tool : {"/usr/bin/ffmpeg", "/usr/bin/exiftool", "/usr/bin/AtomicParsley"}) {
      // The text streamed after each check is added to its message.
      KX_REQUIRE_TOOL(tool) << "(ffmpeg, libimage-exiftool-perl, atomicparsley)";
    }
  }
  // Returns one tag of the file as exiftool prints it: "-s3" gives the bare value and "-b" gives
  // raw bytes, which is used for cover art.
  static std::string exif(const std::string &path, const char *tag, bool binary = false) {
    std::string out;
    run({"/usr/bin/exiftool", binary ? "-b" : "-s3", std::string("-") + tag, path}, &out);
    // Only the trailing newline of text output is dropped, because binary output must match the
    // picture byte for byte.
    if (!binary && !out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  TempDir dir_;
};

TEST_F(Mp4Fixture, M4aAndMp4TagsCoverAndCreationTimeMatchExiftool) {
  std::string cover = dir_.path("cover.jpg");
  // A one-frame 16x16 green JPEG, written with "-y" so a leftover file is replaced, becomes the
  // cover art for both clips.
  ASSERT_EQ(run({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                 "color=green:size=16x16", "-frames:v", "1", cover}),
            0);
  // One audio-only M4A and one short video MP4. Each carries the same tags, so both container
  // paths are checked against the same expectations.
  struct Clip {
    const char *name;
    std::vector<std::string> input;
  } clips[] = {
      {"song.m4a", {"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac"}},
      {"clip.mp4", {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5", "-t", "1", "-c:v", "mpeg4"}},
  };
  for (const auto &clip : clips) {
    SCOPED_TRACE(clip.name);
    std::string path = dir_.path(clip.name);
    std::vector<std::string> args = {"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
    args.insert(args.end(), clip.input.begin(), clip.input.end());
    // The five -metadata pairs are written by ffmpeg; the track number and artwork are added
    // afterwards by AtomicParsley.
    args.insert(args.end(), {"-metadata", "title=Song", "-metadata", "artist=Band", "-metadata",
                             "album=Record", "-metadata", "genre=Rock", "-metadata",
                             "creation_time=2013-07-03T13:20:00Z", path});
    ASSERT_EQ(run(args), 0);
    std::string out;
    // "--overWrite" edits the clip in place, and the tool's output is shown when it fails.
    ASSERT_EQ(run({"/usr/bin/AtomicParsley", path, "--artwork", cover, "--tracknum", "3/12",
                   "--overWrite"},
                  &out),
              0)
        << out;
    Parsed got = parseFile(path);
    EXPECT_EQ(got.state, HBFP_DONE);
    EXPECT_EQ(got.text("title"), exif(path, "Title"));
    EXPECT_EQ(got.text("artist"), exif(path, "Artist"));
    EXPECT_EQ(got.text("album"), exif(path, "Album"));
    EXPECT_EQ(got.text("genre"), exif(path, "Genre"));
    EXPECT_EQ(got.text("originalTrackNumber"), "3/12");  // exiftool: "3 of 12"
    EXPECT_EQ(exif(path, "TrackNumber"), "3 of 12");
    EXPECT_EQ(exif(path, "CreateDate"), "2013:07:03 13:20:00");
    EXPECT_EQ(got.text("EXIF-DateTimeOriginal"), "1372857600000");
    std::vector<uint8_t> picture;
    std::string mime;
    ASSERT_TRUE(got.picture(&picture, &mime));
    EXPECT_EQ(mime, "image/jpeg");
    std::string oracle = exif(path, "CoverArt", true);
    // The picture must equal exiftool's raw CoverArt bytes exactly.
    EXPECT_EQ(picture, std::vector<uint8_t>(oracle.begin(), oracle.end()));
  }
}

// Box builders for hand-made files.
std::vector<uint8_t> box(const char *type, const std::vector<uint8_t> &body) {
  // The size field counts the 8-byte header too: an empty body gives 8, and a 4-byte body gives
  // 12, written big-endian.
  uint32_t size = static_cast<uint32_t>(body.size() + 8);
  std::vector<uint8_t> out;
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(size >> shift));
  for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(type[i]));
  for (uint8_t b : body) out.push_back(b);
  return out;
}

std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto &p : parts) {
    for (uint8_t b : p) out.push_back(b);
  }
  return out;
}

std::vector<uint8_t> bytes(const char *text) {
  return std::vector<uint8_t>(text, text + strlen(text));
}

std::vector<uint8_t> data(uint8_t kind, const std::vector<uint8_t> &payload) {
  // The first four bytes hold the item's kind in their last byte, and four zero bytes follow
  // before the payload.
  return box("data", join({{0, 0, 0, kind, 0, 0, 0, 0}, payload}));
}

std::vector<uint8_t> file(const std::vector<uint8_t> &ilst, const std::vector<uint8_t> &mvhd = {}) {
  // The meta box starts with four zero bytes (its version and flags) before its ilst child.
  std::vector<uint8_t> meta = box("meta", join({{0, 0, 0, 0}, box("ilst", ilst)}));
  // The movie header, when given, is placed in moov before udta; the default empty vector leaves
  // it out.
  return join({box("ftyp", bytes("M4A \0\0\0\0")), box("moov", join({mvhd, box("udta", meta)}))});
}

TEST(Mp4, RawItemsAndCreationTimesInBothHeaderVersions) {
  std::vector<uint8_t> ilst = join({
      box("trkn", data(0, {0, 0, 0, 3, 0, 12, 0, 0})),
      box("gnre", data(0, {0, 18})),
      box("plID", data(21, {0, 1, 2, 3, 4, 5, 0xAB, 0xCD})),
  });
  // 3455700000 s after 1904 is 2013-07-03 10:00 UTC.
  std::vector<uint8_t> v0 = box("mvhd", {0, 0, 0, 0, 0xCD, 0xF9, 0xCC, 0x20, 0, 0, 0, 0});
  // A version 1 header with 64-bit times whose high half is zero, so it holds the same creation
  // time as the version 0 header.
  std::vector<uint8_t> v1 =
      box("mvhd", {1, 0, 0, 0, 0, 0, 0, 0, 0xCD, 0xF9, 0xCC, 0x20, 0, 0, 0, 0});
  // Both header versions must give the same DateTimeOriginal.
  for (const auto &mvhd : {v0, v1}) {
    // Chosen from the data, and with the MP4 factory alone as the video
    // probe uses it: the same items reach the result map.
    for (IHBFormatImplFact *only :
         {static_cast<IHBFormatImplFact *>(nullptr), HBFmtImplFactAac__get()}) {
      Parsed got = parseBytes(file(ilst, mvhd), only);
      EXPECT_EQ(got.state, HBFP_DONE);
      EXPECT_EQ(got.text("originalTrackNumber"), "3/12");
      EXPECT_EQ(got.text("genre"), "Rock");
      EXPECT_EQ(got.text("EXIF-DateTimeOriginal"), "1372855200000");
      // The hash of the identifier's hexadecimal text "000102030405ABCD".
      EXPECT_EQ(got.text("vqz-UniqueAlbumID"), "PZuqs-5JGXWrv00nOH7OkzSfnKw=");
    }
  }
}

TEST(Mp4, FreeFormItemIsHashedOnlyForTheCddbIdsName) {
  // Builds a free-form "----" item whose mean and name children each begin with four zero bytes;
  // its data is kind 1 holding the text "abc".
  auto item = [](const char *name) {
    return box("----",
               join({box("mean", join({{0, 0, 0, 0}, bytes("com.apple.iTunes")})),
                     box("name", join({{0, 0, 0, 0}, bytes(name)})), data(1, bytes("abc"))}));
  };
  EXPECT_EQ(parseBytes(file(item("iTunes_CDDB_IDs"))).text("vqz-UniqueAlbumID"),
            "qZk_NkcGgWq6PiVxeFDCbJzQ2J0=");
  // Only the name "iTunes_CDDB_IDs" is hashed here; "iTunes_CDDB_1" gives no album ID.
  EXPECT_FALSE(parseBytes(file(item("iTunes_CDDB_1"))).has("vqz-UniqueAlbumID"));
}

TEST(Mp4, HostileBoxesEndTheParseWithWhatWasFound) {
  std::vector<uint8_t> title = box("\xA9nam", data(1, bytes("Kept")));
  // A child larger than its parent, a zero-size box, a short track number.
  std::vector<uint8_t> beyond = file(join({title, {0, 0, 0x10, 0, 'c', 'o', 'v', 'r'}}));
  // The oversized cover header comes after the title, so the title still reaches the result.
  Parsed a = parseBytes(beyond);
  EXPECT_EQ(a.text("title"), "Kept");
  std::vector<uint8_t> zero = file(join({title,
                                         {0, 0, 0, 0, 'g', 'n', 'r', 'e'},
                                         box("\xA9"
                                             "ART",
                                             data(1, bytes("No")))}));
  Parsed b = parseBytes(zero);
  EXPECT_EQ(b.text("title"), "Kept");
  // The artist follows the zero-size box, so its absence shows the item walk stops at that box.
  EXPECT_FALSE(b.has("artist"));
  // A track-number payload of four bytes is too short and yields no item.
  EXPECT_FALSE(parseBytes(file(box("trkn", data(0, {0, 0, 0, 3})))).has("originalTrackNumber"));
  // A box smaller than its own header, and a 64-bit size past the file.
  Parsed c = parseBytes(join({box("ftyp", bytes("isom")), {0, 0, 0, 4, 'm', 'o', 'o', 'v'}}));
  // A moov header with size 4 is smaller than its own 8-byte header; only the state is checked,
  // and it must not be failed.
  EXPECT_NE(c.state, HBFP_FAILED);
  // A size of 1 means a 64-bit size follows the type; here it lies far beyond the end of the
  // bytes.
  Parsed d = parseBytes(
      join({box("ftyp", bytes("isom")),
            {0, 0, 0, 1, 'm', 'd', 'a', 't', 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}));
  EXPECT_NE(d.state, HBFP_FAILED);
}

TEST(Mp4, MovieBoxAfterLargeMediaIsReachedBySeeking) {
  // 3 << 20 is 3145728 bytes of media data, so the moov box begins past the first 3 MiB.
  std::vector<uint8_t> mdat(3 << 20, 0x5A);
  std::vector<uint8_t> whole = join(
      {box("ftyp", bytes("isom")), box("mdat", mdat),
       box("moov",
           box("udta", box("meta", join({{0, 0, 0, 0},
                                         box("ilst", box("\xA9nam", data(1, bytes("Late"))))}))))});
  Parsed got = parseBytes(whole);
  EXPECT_EQ(got.state, HBFP_DONE);
  EXPECT_EQ(got.text("title"), "Late");
}

}  // namespace
