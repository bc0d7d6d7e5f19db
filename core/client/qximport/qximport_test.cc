/*
 * Runs qximport end to end against a private kxcloud server process, plus a pure check of
 * qximport__streamPath. Each fixture test makes a temporary folder, builds its input with ffmpeg,
 * exiftool or plain bytes, and starts the server on a loopback port. It then points the global
 * service URL at the server and fills the service cache before calling qximport__perform. Results
 * are checked through a getFile RPC, through curl downloads of content and sub-resources, and
 * through stream tags parsed from the captured log. TearDown undoes the global state and then
 * checks that no log line contains the token.
 */
#include "qximport/qximport.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/brlog.h"
#include "data/hbmap.h"
#include "io/hbmemstream.h"
#include "media/hbimg.h"
#include "media/hbtranscode_ffmpeg.h"
#include "qximport/qxsvccache.h"
#include "rpc/hbrpcgeneric.h"
#include "testing/brlog_testing.h"

namespace {

// These ids are used with a server started with "--seed demo"; TearDown fails any log line that
// contains kToken.
constexpr const char *kToken = "demo-token";
constexpr const char *kDev = "kxcloud-dev";
constexpr const char *kSvc = "6b786364-0000-4000-8000-000000000001";
// A second seeded device and service, used where a test needs a service whose seeded data leaves
// the whole quota free.
constexpr const char *kBackupDev = "den-pc";
constexpr const char *kBackupSvc = "6b786364-0000-4000-8000-000000000003";

// Only these absolute paths count, and they are the same binaries the helpers below run; a tool
// found elsewhere on PATH does not help.
bool haveTools() {
  return access("/usr/bin/ffmpeg", X_OK) == 0 && access("/usr/bin/exiftool", X_OK) == 0 &&
         access("/usr/bin/curl", X_OK) == 0;
}

// Output is thrown away and the raw std::system status is returned, so callers only compare it
// with 0.
int sh(const std::string &command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Returns the whole file as bytes; a file that cannot be opened yields an empty string.
std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// A kxcloud of its own with the demo data, on a free loopback port.
class KxCloud {
 public:
  // The server prints its base URL as the first line on stdout, so it can listen on port 0 and the
  // test still learns the real port. When the binary is missing or pipe fails, base stays empty
  // and running() is false.
  KxCloud(const std::string &folder, std::vector<std::string> extra) {
    data_ = folder + "/cloud";
    std::vector<std::string> args = {KXCLOUD_BIN,   "--data", data_, "--listen",
                                     "127.0.0.1:0", "--seed", "demo"};
    args.insert(args.end(), extra.begin(), extra.end());
    int fds[2];
    if (access(KXCLOUD_BIN, X_OK) != 0 || pipe(fds) != 0) return;
    pid_ = fork();
    // In the child, stdout becomes the pipe, and exit code 127 reports a failed execv.
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      std::vector<char *> argv;
      for (auto &a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    // The parent closes its write end so that read sees EOF if the child dies before printing a
    // full line.
    close(fds[1]);
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') base += c;
    close(fds[0]);
  }
  // pid_ stays -1 when no child was forked; waitpid reaps the killed server so that nothing is
  // left running between tests.
  ~KxCloud() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool running() const { return base.rfind("http://", 0) == 0; }
  std::string base;

 private:
  pid_t pid_ = -1;
  std::string data_;
};

struct Image {
  int32_t width = 0, height = 0;
};

// The size of a JPEG or PNG held in `bytes`, or 0 x 0 when it does not decode.
Image decode(const std::string &bytes) {
  Image out;
  if (bytes.empty()) return out;
  IHBMemStream *raw = nullptr;
  if (HBMemStream__new(&raw, nullptr, 0, HBSTREAM_READ | HBSTREAM_WRITE | HBMEMSTREAM_GROW) < 0)
    return out;
  // HBRef releases the stream on every return below, while the image reference is dropped by hand
  // with dnref.
  HBRef<IHBMemStream> stream(raw);
  stream->write(bytes.data(), static_cast<int32_t>(bytes.size()));
  // The write leaves the position at the end, so the stream is rewound before decoding.
  stream->seek(0, HBSEEK_SET);
  HBImg *image = nullptr;
  if (HBImg__newFromStreamScaled(&image, stream.get(), 0, 0, 0) < 0) return out;
  out.width = image->getWidth();
  out.height = image->getHeight();
  image->dnref();
  return out;
}

class QXImportTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX in place, which gives each test its own folder for inputs, server
  // data and downloads.
  void SetUp() override {
    char folder[] = "/tmp/qximport_test.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    dir_ = folder;
  }
  void TearDown() override {
    // A test may have pointed the transcoder at a bogus program, so the default is restored before
    // the next test.
    HBXCodeFFMPEG__setProgram(nullptr);
    qxsvccache__shutdown();
    if (g_qximport__svcurl) g_qximport__svcurl->dnref();
    g_qximport__svcurl = nullptr;
    // The server is stopped only after the cache and URL are released; the folder holding its data
    // is removed last.
    cloud_.reset();
    sh("rm -rf '" + dir_ + "'");
    for (const std::string &line : log_.lines) {
      EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    }
  }
  // False (and the test skipped, or failed under CI) without the tools.
  bool start(std::vector<std::string> extra = {}) {
    if (!haveTools()) {
      if (getenv("CI")) ADD_FAILURE() << "needs ffmpeg, exiftool and curl";
      return false;
    }
    // The server keeps its data under dir_ + "/cloud", so the rm -rf in TearDown removes it as
    // well.
    cloud_ = std::make_unique<KxCloud>(dir_, extra);
    if (!cloud_->running()) {
      ADD_FAILURE() << "kxcloud did not start: " << KXCLOUD_BIN;
      return false;
    }
    // The pipeline reaches the service through this global URL; "/svc/api" is the API path that
    // qximport__streamPath turns into "/svc/files".
    HBURL__newFromString(&g_qximport__svcurl, (cloud_->base + "/svc/api").c_str());
    HBXCodeFFMPEG__setProgram(nullptr);
    // The cache is started with the same token and fully updated before any test calls
    // qximport__perform.
    qxsvccache__init(kToken, 0);
    qxsvccache__fullUpdate();
    return true;
  }
  // parentid "0" is the folder that remote("0", ...) searches. The three pointers point at fixture
  // fields, so helper threads see the same stores as the pipeline. Value-initialisation leaves
  // reserved and apiurl null.
  qximport__args_t args(uint32_t flags, const char *dev = kDev, const char *svc = kSvc) {
    qximport__args_t a{};
    a.valtoken = kToken;
    a.deviceid = dev;
    a.serviceid = svc;
    a.parentid = "0";
    a.cancel = &cancel_;
    a.flags = flags;
    a.bytesSent = &sent_;
    a.progressState = &progress_;
    return a;
  }
  // "file" of getFile(parentid, filename) as flat texts; empty when absent.
  std::map<std::string, std::string> remote(const std::string &parent, const std::string &name,
                                            const char *dev = kDev, const char *svc = kSvc) {
    // A failed getFile returns an empty map, which is how the tests check that no record is left.
    // Only the listed keys are copied, and those without a value are skipped.
    std::map<std::string, std::string> out;
    HBRef<HBRPCGeneric> rpc(new HBRPCGeneric((cloud_->base + "/svc/api").c_str(),
                                             static_cast<IHBHTTPConnPool *>(nullptr)));
    if (rpc->syncOp("getFile", "valtoken", kToken, "deviceid", dev, "serviceid", svc, "parentid",
                    parent.c_str(), "filename", name.c_str(), nullptr) < 0) {
      return out;
    }
    HBRef<IHBMap> file(rpc->getArgumentMap("file"));
    for (const char *key : {"fileid", "size", "mtime", "ctime", "mimetype", "thumbnail", "preview",
                            "EXIF-Make", "origtime", "EXIF-DateTimeOriginal", "artist", "album"}) {
      const char *value = file ? file->getStringAtKey(key) : nullptr;
      if (value) out[key] = value;
    }
    return out;
  }
  // The content or a sub-resource of a remote file, fetched with curl.
  std::string fetch(const std::string &fileid, const char *tag = nullptr) {
    // The fixed output file is unlinked first, so a failed download cannot return bytes from an
    // earlier fetch.
    std::string out = dir_ + "/fetched";
    std::string url = cloud_->base + "/svc/files/" + kDev + "/" + kSvc + "/" + fileid;
    if (tag) url += std::string("/") + tag;
    unlink(out.c_str());
    // With -f, an HTTP error makes curl fail, so a stream the service lacks comes back as "" (as
    // "pv" does without originals).
    if (sh("curl -sf -b valtoken=" + std::string(kToken) + " -o '" + out + "' '" + url + "'") != 0)
      return "";
    return readFile(out);
  }
  // Writes one ffmpeg test-pattern frame whose format follows the file extension. With a date,
  // exiftool also sets Make, Model and DateTimeOriginal, which the older-service test relies on
  // for its date folders and its EXIF-Make check.
  std::string makePicture(const std::string &name, const char *size, const char *date = nullptr) {
    std::string path = dir_ + "/" + name;
    EXPECT_EQ(sh("/usr/bin/ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=" +
                 std::string(size) + " -frames:v 1 '" + path + "'"),
              0);
    if (date) {
      EXPECT_EQ(sh("/usr/bin/exiftool -q -overwrite_original -Make=Kexaro -Model=Test "
                   "'-DateTimeOriginal=" +
                   std::string(date) + "' '" + path + "'"),
                0);
    }
    return path;
  }
  std::string ffmpeg(const std::string &args, const std::string &name) {
    std::string path = dir_ + "/" + name;
    EXPECT_EQ(sh("/usr/bin/ffmpeg -hide_banner -loglevel error -y " + args + " '" + path + "'"), 0);
    return path;
  }
  // A one-second sine tone with ID3v2.3 artist and album tags. The cover variant adds a 300x200
  // picture as a second, mjpeg-coded stream, which the music test expects back as a 300-wide
  // preview.
  std::string makeSong(const std::string &name, bool cover) {
    std::string tags = "-metadata artist=Ada -metadata album=Engines -id3v2_version 3";
    if (!cover) return ffmpeg("-f lavfi -i sine=duration=1 " + tags, name);
    std::string art = makePicture("cover.png", "300x200");
    return ffmpeg("-f lavfi -i sine=duration=1 -i '" + art + "' -map 0 -map 1 -c:v mjpeg " + tags,
                  name);
  }
  // A two-second 640x360 H.264 clip.
  std::string makeClip(const std::string &name) {
    return ffmpeg("-f lavfi -i testsrc=size=640x360:rate=25 -t 2 -c:v libx264 -preset ultrafast",
                  name);
  }
  // Collects the tag of each "Sending Stream '<tag>'" log line in order. 16 is the length of that
  // prefix, and the tag runs to the next quote, so the content stream shows up as "".
  std::vector<std::string> sentTags() {
    std::vector<std::string> tags;
    for (const std::string &line : log_.lines) {
      size_t at = line.find("Sending Stream '");
      if (at != std::string::npos)
        tags.push_back(line.substr(at + 16, line.find('\'', at + 16) - at - 16));
    }
    return tags;
  }
  // The file holds `bytes` copies of 'k', so it works as plain text and, named .jpg, as a picture
  // that does not decode.
  std::string makeFile(const std::string &name, size_t bytes) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'k');
    return path;
  }

  // The capture level TRACE3 is low enough to record every message the tests search for.
  BRLogCapture log_{BRLOG_TRACE3};
  std::string dir_;
  std::unique_ptr<KxCloud> cloud_;
  // These stores are written by the pipeline and read or written by the helper threads in the
  // cancel and shrink tests.
  volatile int32_t cancel_ = 0;
  volatile int64_t sent_ = 0;
  volatile int32_t progress_ = 0;
};

// "/svc/api" and "/svc/api/json" are both cut at "/api" and become "/svc/files". "/other" has no
// "/api" and is kept as it is. A token goes in front of the device id only when no tag is given.
TEST(QXImportPathTest, UploadPathsFollowTheApiPath) {
  struct {
    const char *api, *tag, *token, *path;
  } cases[] = {
      {"/svc/api", nullptr, nullptr, "/svc/files/d/s/42"},
      {"/svc/api/json", nullptr, nullptr, "/svc/files/d/s/42"},
      {"/svc/api", "tn", nullptr, "/svc/files/d/s/42/tn"},
      {"/svc/api", nullptr, "tok", "/svc/files/tok/d/s/42"},
      {"/other", "pv", nullptr, "/other/d/s/42/pv"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(qximport__streamPath(c.api, "d", "s", "42", c.tag, c.token), c.path);
  }
}

// Without ORIGINALS, the 2000x1500 PNG goes up as a JPEG that keeps its 4:3 shape at 1024x768, so
// the recorded size is the JPEG's. The thumbnail is a 160x160 square, and no "pv" exists.
TEST_F(QXImportTest, APngBecomesAReducedJpegAndAThumbnailWithoutOriginals) {
  if (!start()) GTEST_SKIP() << "needs ffmpeg, exiftool, curl and kxcloud";
  std::string png = makePicture("wide.png", "2000x1500");
  auto a = args(QXIMPORT_FLAG_PARENTID);
  ASSERT_EQ(qximport__perform(&a, png.c_str()), BRERROR_NONE);
  auto file = remote("0", "wide.png");
  ASSERT_FALSE(file["fileid"].empty());
  std::string content = fetch(file["fileid"]);
  ASSERT_EQ(content.substr(0, 2), "\xff\xd8");  // the content is the JPEG
  Image reduced = decode(content);
  EXPECT_EQ(reduced.width, 1024);
  EXPECT_EQ(reduced.height, 768);
  EXPECT_EQ(file["size"], std::to_string(content.size()));
  Image thumb = decode(fetch(file["fileid"], "tn"));
  EXPECT_EQ(thumb.width, 160);
  EXPECT_EQ(thumb.height, 160);
  EXPECT_EQ(fetch(file["fileid"], "pv"), "");
  EXPECT_TRUE(log_.contains("Sending Stream 'tn' to http://127.0.0.1:"));
}

// With ORIGINALS, the content is the unchanged PNG, the 1024-wide reduction becomes "pv", and the
// last progress state is SENDING_ORIGINAL.
TEST_F(QXImportTest, APngWithOriginalsGoesUpWithPreviewAndThumbnail) {
  if (!start()) GTEST_SKIP() << "needs ffmpeg, exiftool, curl and kxcloud";
  std::string png = makePicture("wide.png", "2000x1500");
  auto a = args(QXIMPORT_FLAG_PARENTID | QXIMPORT_FLAG_ORIGINALS);
  ASSERT_EQ(qximport__perform(&a, png.c_str()), BRERROR_NONE);
  auto file = remote("0", "wide.png");
  ASSERT_FALSE(file["fileid"].empty());
  EXPECT_EQ(fetch(file["fileid"]), readFile(png));
  EXPECT_EQ(file["size"], std::to_string(readFile(png).size()));
  Image preview = decode(fetch(file["fileid"], "pv"));
  EXPECT_EQ(preview.width, 1024);
  EXPECT_EQ(decode(fetch(file["fileid"], "tn")).width, 160);
  EXPECT_EQ(progress_, QXCLIENTTASK_PROGRESS_SENDING_ORIGINAL);
}

TEST_F(QXImportTest, AnOlderServiceGetsTheDateFolderPathOneComponentAtATime) {
  if (!start({"--service-version", "3.1.0.0"})) GTEST_SKIP() << "needs tools and kxcloud";
  // March 2011: the demo data has Photos/2011/03 already, found whole.
  std::string march = makePicture("march.jpg", "640x480", "2011:03:15 12:00:00");
  auto a = args(0);
  ASSERT_EQ(qximport__perform(&a, march.c_str()), BRERROR_NONE);
  EXPECT_TRUE(a.flags & QXIMPORT_FLAG_OLDER_SERVICE);
  auto folder = remote("0", "Photos/2011/03");
  ASSERT_FALSE(folder["fileid"].empty());
  auto file = remote(folder["fileid"], "march.jpg");
  ASSERT_FALSE(file["fileid"].empty());
  EXPECT_EQ(file["EXIF-Make"], "Kexaro");
  EXPECT_FALSE(file["EXIF-DateTimeOriginal"].empty());
  EXPECT_TRUE(log_.contains("  -- Older firmware -- skipping thumbnail...\n"));
  // July 2012 is new: the year and month folders are made one by one.
  std::string july = makePicture("july.jpg", "640x480", "2012:07:04 09:30:00");
  // args is rebuilt because the first call changed a.flags.
  a = args(0);
  ASSERT_EQ(qximport__perform(&a, july.c_str()), BRERROR_NONE);
  EXPECT_TRUE(log_.contains("  -- Older firmware -- createDirectory("));
  auto made = remote("0", "Photos/2012/07");
  ASSERT_FALSE(made["fileid"].empty());
  EXPECT_FALSE(remote(made["fileid"], "july.jpg")["fileid"].empty());
}

TEST_F(QXImportTest, TooLittleFreeSpaceBailsAndLeavesNoRecord) {
  // 8,000 bytes for every demo service (their seeded files take less); the
  // empty "Backup" keeps all of it free.
  if (!start({"--quota", "8000"})) GTEST_SKIP() << "needs tools and kxcloud";
  // A picture's record declares no size, so the service takes it and the
  // pipeline's own check stops the reduced picture.
  std::string png = makePicture("wide.png", "2000x1500");
  // The second device and service are used because their seeded data leaves all 8000 bytes free.
  auto a = args(QXIMPORT_FLAG_PARENTID, kBackupDev, kBackupSvc);
  EXPECT_EQ(qximport__perform(&a, png.c_str()), BRERROR_NO_SPACE);
  EXPECT_TRUE(log_.contains("   -- BAIL -- Insufficient free space: 8000 < "));
  EXPECT_TRUE(remote("0", "wide.png", kBackupDev, kBackupSvc).empty());
  // A document declares its size, and the service refuses the record.
  std::string text = makeFile("big.txt", 9000);
  a = args(QXIMPORT_FLAG_PARENTID, kBackupDev, kBackupSvc);
  // The service's refusal comes back negated, and no record is left behind.
  EXPECT_EQ(qximport__perform(&a, text.c_str()), -817);
  EXPECT_TRUE(remote("0", "big.txt", kBackupDev, kBackupSvc).empty());
}

// The second run, with SKIP_EXISTING, finds the file from the first run and returns BRERROR_EXISTS
// without replacing it, so the fileid stays the same.
TEST_F(QXImportTest, AnEqualRemoteFileCountsAsImported) {
  if (!start()) GTEST_SKIP() << "needs tools and kxcloud";
  std::string path = makeFile("notes.txt", 1234);
  auto a = args(QXIMPORT_FLAG_PARENTID);
  ASSERT_EQ(qximport__perform(&a, path.c_str()), BRERROR_NONE);
  std::string first = remote("0", "notes.txt")["fileid"];
  ASSERT_FALSE(first.empty());
  a = args(QXIMPORT_FLAG_PARENTID | QXIMPORT_FLAG_SKIP_EXISTING);
  EXPECT_EQ(qximport__perform(&a, path.c_str()), BRERROR_EXISTS);
  EXPECT_EQ(remote("0", "notes.txt")["fileid"], first);
  EXPECT_TRUE(log_.contains("Exact match: '" + path + "' --> " + first));
}

TEST_F(QXImportTest, CancellingDuringTheOriginalEndsShortAndRemovesTheRecord) {
  // The service waits before reading each request, so the 10 MiB body
  // stalls in the socket buffers while the test cancels it.
  if (!start({"--latency-ms", "800"})) GTEST_SKIP() << "needs tools and kxcloud";
  // 10 << 20 is 10,485,760 bytes, far more than fits in the socket buffers while the server delays
  // reading.
  std::string path = makeFile("big.bin", 10 << 20);
  auto a = args(QXIMPORT_FLAG_PARENTID);
  // The thread waits until the first bytes have been counted, so the cancel lands during the
  // original's send and not before it.
  std::thread canceller([this] {
    while (sent_ == 0) std::this_thread::yield();
    cancel_ = 1;
  });
  brerror_t rc = qximport__perform(&a, path.c_str());
  canceller.join();
  EXPECT_EQ(rc, BRERROR_TIMED_OUT);
  EXPECT_TRUE(log_.contains("   -- Short send - we may have timed out or run out of space: ["));
  EXPECT_TRUE(remote("0", "big.bin").empty());
}

TEST_F(QXImportTest, AFileThatShrinksDuringItsUploadFailsAndLeavesNoRecord) {
  if (!start({"--latency-ms", "800"})) GTEST_SKIP() << "needs tools and kxcloud";
  // The thread truncates the file to 4096 bytes once sending has begun, so the stream ends short
  // of the size it started with. Any negative result is accepted, as long as the record is
  // removed.
  std::string path = makeFile("shrinking.bin", 10 << 20);
  auto a = args(QXIMPORT_FLAG_PARENTID);
  std::thread shrinker([this, path] {
    while (sent_ == 0) std::this_thread::yield();
    EXPECT_EQ(truncate(path.c_str(), 4096), 0);
  });
  brerror_t rc = qximport__perform(&a, path.c_str());
  shrinker.join();
  EXPECT_LT(rc, 0);
  EXPECT_TRUE(remote("0", "shrinking.bin").empty());
}

TEST_F(QXImportTest, FailuresAfterTheRecordExistsRemoveIt) {
  // The server refuses every upload with 403, which comes back as BRERROR_FAULT after the record
  // was made; the record must then be gone.
  if (!start({"--refuse-uploads", "403"})) GTEST_SKIP() << "needs tools and kxcloud";
  std::string path = makeFile("refused.txt", 2000);
  auto a = args(QXIMPORT_FLAG_PARENTID);
  EXPECT_EQ(qximport__perform(&a, path.c_str()), BRERROR_FAULT);
  EXPECT_TRUE(remote("0", "refused.txt").empty());
  // A picture that does not decode, without originals to fall back on.
  std::string broken = makeFile("broken.jpg", 5000);
  a = args(QXIMPORT_FLAG_PARENTID);
  EXPECT_LT(qximport__perform(&a, broken.c_str()), 0);
  EXPECT_TRUE(remote("0", "broken.jpg").empty());
  EXPECT_TRUE(log_.contains("Failed to send some data to file "));
}

TEST_F(QXImportTest, FilteredKindsAndMissingFilesNeverReachTheService) {
  if (!start()) GTEST_SKIP() << "needs tools and kxcloud";
  std::string text = makeFile("skip.txt", 10);
  // With the IMAGES filter, a text file is skipped and still counts as success. A missing file
  // fails at stat, before any request is made.
  auto a = args(QXIMPORT_FLAG_PARENTID | QXIMPORT_FLAG_IMAGES);
  EXPECT_EQ(qximport__perform(&a, text.c_str()), BRERROR_NONE);
  EXPECT_TRUE(log_.contains("Skipping 'text/plain' file: '" + text + "'\n"));
  EXPECT_TRUE(remote("0", "skip.txt").empty());
  a = args(QXIMPORT_FLAG_PARENTID);
  EXPECT_LT(qximport__perform(&a, (dir_ + "/missing.jpg").c_str()), 0);
  EXPECT_TRUE(log_.contains("Failed to stat file: '" + dir_ + "/missing.jpg'\n"));
}

// A song with a cover sends the cover as "pv" and "tn" before its own content. The log is cleared
// so that the second check sees only the song without a cover, which sends its content alone.
TEST_F(QXImportTest, MusicSendsItsCoverAsPreviewAndThumbnailThenItself) {
  if (!start()) GTEST_SKIP() << "needs tools and kxcloud";
  std::string song = makeSong("song.mp3", true);
  auto a = args(QXIMPORT_FLAG_PARENTID);
  ASSERT_EQ(qximport__perform(&a, song.c_str()), BRERROR_NONE);
  EXPECT_EQ(sentTags(), (std::vector<std::string>{"pv", "tn", ""}));
  auto file = remote("0", "song.mp3");
  ASSERT_FALSE(file["fileid"].empty());
  EXPECT_EQ(fetch(file["fileid"]), readFile(song));
  EXPECT_EQ(file["artist"], "Ada");
  EXPECT_EQ(file["album"], "Engines");
  Image preview = decode(fetch(file["fileid"], "pv"));
  EXPECT_EQ(preview.width, 300);
  Image thumb = decode(fetch(file["fileid"], "tn"));
  EXPECT_EQ(thumb.width, 160);
  EXPECT_EQ(thumb.height, 160);
  log_.lines.clear();
  std::string plain = makeSong("plain.mp3", false);
  a = args(QXIMPORT_FLAG_PARENTID);
  ASSERT_EQ(qximport__perform(&a, plain.c_str()), BRERROR_NONE);
  EXPECT_EQ(sentTags(), (std::vector<std::string>{""}));
}

// Without ORIGINALS, a clip sends "tn" and then a transcoded copy as the content, so the content
// differs from the file but still holds an MP4 "moov" box. With ORIGINALS, the copy goes up as
// "st" and the content is the unchanged clip.
TEST_F(QXImportTest, AVideoGetsAThumbnailAndAStreamingCopy) {
  if (!start()) GTEST_SKIP() << "needs tools and kxcloud";
  std::string clip = makeClip("clip.mp4");
  auto a = args(QXIMPORT_FLAG_PARENTID);
  ASSERT_EQ(qximport__perform(&a, clip.c_str()), BRERROR_NONE);
  EXPECT_EQ(sentTags(), (std::vector<std::string>{"tn", ""}));
  auto file = remote("0", "clip.mp4");
  ASSERT_FALSE(file["fileid"].empty());
  Image thumb = decode(fetch(file["fileid"], "tn"));
  EXPECT_EQ(thumb.width, 160);
  EXPECT_EQ(thumb.height, 160);
  // Without originals the streaming copy is the content.
  std::string content = fetch(file["fileid"]);
  EXPECT_NE(content, readFile(clip));
  EXPECT_NE(content.find("moov"), std::string::npos);
  log_.lines.clear();
  a = args(QXIMPORT_FLAG_PARENTID | QXIMPORT_FLAG_ORIGINALS);
  std::string again = makeClip("again.mp4");
  ASSERT_EQ(qximport__perform(&a, again.c_str()), BRERROR_NONE);
  EXPECT_EQ(sentTags(), (std::vector<std::string>{"tn", "st", ""}));
  EXPECT_EQ(fetch(remote("0", "again.mp4")["fileid"]), readFile(again));
}

// With the transcoder pointed at a missing program, a clip without ORIGINALS fails with
// BRERROR_NO_ENTRY and leaves no record. With ORIGINALS, only the content stream goes up.
TEST_F(QXImportTest, WithoutATranscoderOnlyOriginalsGoUp) {
  if (!start()) GTEST_SKIP() << "needs tools and kxcloud";
  std::string clip = makeClip("clip.mp4");
  HBXCodeFFMPEG__setProgram("/nonexistent/ffmpeg");
  auto a = args(QXIMPORT_FLAG_PARENTID);
  EXPECT_EQ(qximport__perform(&a, clip.c_str()), BRERROR_NO_ENTRY);
  EXPECT_TRUE(remote("0", "clip.mp4").empty());
  log_.lines.clear();
  a = args(QXIMPORT_FLAG_PARENTID | QXIMPORT_FLAG_ORIGINALS);
  ASSERT_EQ(qximport__perform(&a, clip.c_str()), BRERROR_NONE);
  EXPECT_EQ(sentTags(), (std::vector<std::string>{""}));
  EXPECT_EQ(fetch(remote("0", "clip.mp4")["fileid"]), readFile(clip));
}

// On a service older than 3.2, a clip sent with ORIGINALS skips transcoding, so only the content
// stream is sent.
TEST_F(QXImportTest, AVideoOnAnOlderServiceWithOriginalsIsSentAsItIs) {
  if (!start({"--service-version", "3.1.0.0"})) GTEST_SKIP() << "needs tools and kxcloud";
  std::string clip = makeClip("old.mp4");
  auto a = args(QXIMPORT_FLAG_PARENTID | QXIMPORT_FLAG_ORIGINALS);
  ASSERT_EQ(qximport__perform(&a, clip.c_str()), BRERROR_NONE);
  EXPECT_TRUE(log_.contains("  -- Older firmware -- skipping transcode...\n"));
  EXPECT_EQ(sentTags(), (std::vector<std::string>{""}));
}

}  // namespace
