#include "media/hbtranscode_ffmpeg.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "io/hbstream_posix.h"
#include "media/hbimg.h"
#include "media/qt-faststart.h"

namespace {

// Both tools must sit at these exact paths, since the tests call them there directly.
bool haveFFMPEG() {
  return access("/usr/bin/ffmpeg", X_OK) == 0 && access("/usr/bin/ffprobe", X_OK) == 0;
}

// Skips when ffmpeg is missing, but fails instead when the CI variable is set.
#define REQUIRE_FFMPEG()                                                      \
  do {                                                                        \
    if (!haveFFMPEG()) {                                                      \
      if (getenv("CI")) FAIL() << "needs ffmpeg and ffprobe (Debian ffmpeg)"; \
      GTEST_SKIP() << "needs ffmpeg and ffprobe (Debian ffmpeg)";             \
    }                                                                         \
  } while (0)

// Standard error is discarded. The result is pclose's wait status, so 0 means the command exited
// 0, and -1 means popen failed.
int sh(const std::string &command, std::string *out = nullptr) {
  FILE *pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return -1;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    if (out) out->append(buffer, n);
  }
  return pclose(pipe);
}

std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

class TempDir {
 public:
  TempDir() {
    char folder[] = "/tmp/hbxcode_test.XXXXXX";
    // mkdtemp fills in the XXXXXX inside the local buffer, and the string copies it before the
    // buffer goes out of scope.
    path = mkdtemp(folder);
  }
  // Removes the folder with everything in it, including any outputs a test left behind.
  ~TempDir() { sh("rm -rf '" + path + "'"); }
  // Names in the folder starting with `prefix`.
  int count(const char *prefix) const {
    int n = 0;
    DIR *dir = opendir(path.c_str());
    // A folder that cannot be opened counts as empty.
    while (dirent *entry = dir ? readdir(dir) : nullptr) {
      if (strncmp(entry->d_name, prefix, strlen(prefix)) == 0) ++n;
    }
    if (dir) closedir(dir);
    return n;
  }
  std::string path;
};

std::string joined(const std::vector<std::string> &argv) {
  std::string out;
  for (const std::string &a : argv) out += (out.empty() ? "" : " ") + a;
  return out;
}

// Every field is marked known, and the duration (5 s) and bit rate (5,000,000) are fixed, so only
// the size, rates, channels and video codec vary.
HBXCodeSource source(int w, int h, int fps = 25, int hz = 48000, int channels = 2,
                     const char *vcodec = "h264") {
  HBXCodeSource s;
  s.vcodec = vcodec;
  s.width = w;
  s.height = h;
  s.duration = 5;
  s.bitrate = 5000000;
  s.fps = fps;
  s.sampleRate = hz;
  s.channels = channels;
  s.known = HBXCODE_KNOWN_RESOLUTION | HBXCODE_KNOWN_DURATION | HBXCODE_KNOWN_BITRATE |
            HBXCODE_KNOWN_FRAMERATE | HBXCODE_KNOWN_SAMPLERATE | HBXCODE_KNOWN_CHANNELS;
  return s;
}

// The thumbnail is a 160x160 box with the fourth field set, which crops; the stream is a 480x480
// box without it. The three paths stay null until a test fills them.
const HBXCodeFFMPEGParams_s kThumbnail = {"image/jpeg", 160,     160,     1,
                                          "medium",     nullptr, nullptr, nullptr};
const HBXCodeFFMPEGParams_s kStream = {"video/mp4", 480,     480,     0,
                                       "medium",    nullptr, nullptr, nullptr};

TEST(HBXCodeFFMPEGPlanTest, GeometryAndRatesFollowTheSource) {
  HBXCodePlan plan;
  ASSERT_EQ(HBXCodeFFMPEG__plan(&kThumbnail, source(1920, 1080), false, "ffmpeg", "", "in.mov",
                                "out", &plan),
            BRERROR_NONE);
  // For a 1920x1080 thumbnail, the centred square is 1080 wide, so (1920 - 1080) / 2 = 420 columns
  // are cut from each side before scaling to 160x160.
  EXPECT_EQ(plan.cropX, 420);
  EXPECT_EQ(plan.cropY, 0);
  EXPECT_EQ(plan.outWidth, 160);
  EXPECT_EQ(plan.outHeight, 160);
  EXPECT_EQ(joined(plan.argv),
            "ffmpeg -y -i in.mov -f mjpeg -an -r 1 -vframes 1 -vf crop=1080:1080:420:0,"
            "scale=160:160 out");

  ASSERT_EQ(
      HBXCodeFFMPEG__plan(&kStream, source(640, 360), false, "ffmpeg", "", "in.mov", "out", &plan),
      BRERROR_NONE);
  // For 640x360 into 480x480, the width limits: 480 / 640 = 0.75, so the height is 360 × 0.75 =
  // 270, with nothing cropped.
  EXPECT_EQ(plan.outWidth, 480);
  EXPECT_EQ(plan.outHeight, 270);
  EXPECT_EQ(plan.cropX + plan.cropY, 0);
  EXPECT_EQ(joined(plan.argv),
            "ffmpeg -y -i in.mov -f mp4 -vcodec libx264 -b:v 300000 -ar 44100 -ac 2 -pix_fmt "
            "yuv420p -vf scale=480:270 out");

  // 59 fps halves to 29.97 and 60 fps to 30, while 25 and 29 add no -r. 48000 and 16000 Hz become
  // 44100, while 32000 and 22050 stay. Six channels become two, and mono stays one.
  struct {
    int fps, hz, channels;
    const char *expect;
  } rates[] = {
      {59, 48000, 2, "-r 29.97 -ar 44100 -ac 2"}, {60, 32000, 1, "-r 30 -ar 32000 -ac 1"},
      {25, 22050, 6, "-ar 22050 -ac 2"},          {25, 16000, 6, "-ar 44100 -ac 2"},
      {29, 44100, 2, "-ar 44100 -ac 2"},
  };
  for (auto &r : rates) {
    SCOPED_TRACE(r.expect);
    ASSERT_EQ(HBXCodeFFMPEG__plan(&kStream, source(640, 360, r.fps, r.hz, r.channels), false,
                                  "ffmpeg", "", "in", "out", &plan),
              BRERROR_NONE);
    // Searching for the whole run also checks the options' order and that nothing sits between
    // them.
    EXPECT_NE(joined(plan.argv).find(std::string("-b:v 300000 ") + r.expect + " -pix_fmt"),
              std::string::npos)
        << joined(plan.argv);
  }
}

TEST(HBXCodeFFMPEGPlanTest, DecoderHalvingsPresetLimitAndUnknownSize) {
  HBXCodePlan plan;
  HBXCodeFFMPEGParams_s box = kStream;
  box.maxWidth = box.maxHeight = 0;
  // A zero box, an MJPEG source and a 30 s limit: the plan halves twice in the decoder, adds the
  // preset file and -t 30, and has no filter chain.
  box.durationLimit = "30";
  ASSERT_EQ(HBXCodeFFMPEG__plan(&box, source(1920, 1080, 25, 44100, 2, "mjpeg"), false, "ff",
                                "/p/vqz.medium.ffpreset", "in", "out", &plan),
            BRERROR_NONE);
  EXPECT_EQ(plan.halvings, 2);  // 1920x1080 -> 960x540 -> 480x270
  EXPECT_EQ(joined(plan.argv),
            "ff -y -lowres 2 -i in -f mp4 -vcodec libx264 -fpre /p/vqz.medium.ffpreset -t 30 "
            "-b:v 300000 -ar 44100 -ac 2 -pix_fmt yuv420p out");
  // A source below the target bit rate keeps its own.
  HBXCodeSource slow = source(320, 240);
  // 200,000 against the 300,000 the plan would otherwise set.
  slow.bitrate = 200000;
  ASSERT_EQ(HBXCodeFFMPEG__plan(&kStream, slow, false, "ff", "", "in", "out", &plan), 0);
  EXPECT_EQ(joined(plan.argv).find("-b:v"), std::string::npos);
  // known is 0, so the size is unknown and planning refuses.
  HBXCodeSource unknown;
  EXPECT_EQ(HBXCodeFFMPEG__plan(&kStream, unknown, false, "ff", "", "in", "out", &plan),
            BRERROR_INVALID_ARGUMENT);
}

TEST(HBXCodeFFMPEGLinesTest, DescriptionAndProgressLinesOfCurrentFFMPEG) {
  HBXCodeSource s;
  // These are current ffmpeg lines, whose stream ids such as "#0:0[0x1](und)" the parser must step
  // over.
  for (const char *line : {
           "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'clip.mp4':",
           "  Duration: 00:01:05.02, start: 0.000000, bitrate: 2345 kb/s",
           "  Stream #0:0[0x1](und): Video: h264 (High) (avc1 / 0x31637661), yuv420p(progressive),"
           " 1920x1080 [SAR 1:1 DAR 16:9], 2209 kb/s, 59.94 fps, 59.94 tbr, 60k tbn (default)",
           "  Stream #0:1[0x2](und): Audio: aac (LC) (mp4a / 0x6134706D), 48000 Hz, stereo, fltp,"
           " 128 kb/s (default)",
       }) {
    HBXCodeFFMPEG__parseDescriptionLine(&s, line);
  }
  EXPECT_EQ(s.format, "mov,mp4,m4a,3gp,3g2,mj2");
  // 00:01:05.02 keeps whole seconds, giving 65; 2345 kb/s becomes 2,345,000 b/s; 59.94 fps
  // truncates to 59.
  EXPECT_EQ(s.duration, 65);
  EXPECT_EQ(s.bitrate, 2345000);
  EXPECT_EQ(s.vcodec, "h264");
  EXPECT_EQ(s.width, 1920);
  EXPECT_EQ(s.height, 1080);
  EXPECT_EQ(s.fps, 59);
  EXPECT_EQ(s.acodec, "aac");
  EXPECT_EQ(s.sampleRate, 48000);
  EXPECT_EQ(s.channels, 2);
  // Anamorphic: the width follows the display aspect.
  HBXCodeSource dv;
  HBXCodeFFMPEG__parseDescriptionLine(
      &dv, "  Stream #0:0: Video: dvvideo, yuv411p, 720x480 [SAR 32:27 DAR 16:9], 29.97 tbr");
  // For 720x480 at DAR 16:9, 480 × 16 / 9 ≈ 853.3, expected as 854, while the height stays 480.
  EXPECT_EQ(dv.width, 854);
  EXPECT_EQ(dv.height, 480);
  HBXCodeSource mono;
  HBXCodeFFMPEG__parseDescriptionLine(&mono, "  Stream #0:1: Audio: mp3, 32000 Hz, mono, fltp");
  EXPECT_EQ(mono.channels, 1);
  int32_t tenths = 0;
  // time=00:01:02.50 gives 62 whole seconds, with *tenths expected to be 50.
  EXPECT_EQ(
      HBXCodeFFMPEG__parseProgressLine(
          "frame=  120 fps= 60 q=28.0 size=  256kB time=00:01:02.50 bitrate= 1.2kbits/s", &tenths),
      62);
  EXPECT_EQ(tenths, 50);
  EXPECT_EQ(HBXCodeFFMPEG__parseProgressLine("no time here", &tenths), -1);
}

class HBXCodeFFMPEGRunTest : public ::testing::Test {
 protected:
  // Null and zeros bring back the default program and limits for the next test.
  void TearDown() override {
    HBXCodeFFMPEG__setProgram(nullptr);
    HBXCodeFFMPEG__setLimits(0, 0, 0);
  }
  // A 2 s 1920x1080 59.94 fps clip with 48 kHz stereo sound.
  std::string clip() {
    std::string path = dir_.path + "/clip.mp4";
    // testsrc at 60000/1001 gives 59.94 fps, so the stream copy's frame-rate halving is exercised.
    EXPECT_EQ(sh("/usr/bin/ffmpeg -hide_banner -loglevel error -y -f lavfi -i "
                 "testsrc=size=1920x1080:rate=60000/1001 -f lavfi -i sine=sample_rate=48000 "
                 "-ac 2 -t 2 -c:v libx264 -preset ultrafast -c:a aac '" +
                 path + "'"),
              0);
    return path;
  }
  brerror_t transcode(const HBXCodeFFMPEGParams_s &base, const std::string &src,
                      std::string *result, IHBTranscodeEventSink *sink = nullptr,
                      IHBTranscode **keep = nullptr) {
    HBXCodeFFMPEGParams_s params = base;
    params.sourcePath = src.c_str();
    params.outputDir = dir_.path.c_str();
    IHBTranscode *t = nullptr;
    // The source stream is null, so the transcoder works from params.sourcePath.
    EXPECT_EQ(hbtranscode__osCreateTranscodeFFMPEG(&t, &params, nullptr), BRERROR_NONE);
    // With keep, the caller holds an extra reference, so the object survives the dnref below.
    if (keep) {
      *keep = t;
      t->upref();
    }
    brerror_t rc = t->doTranscode(sink, nullptr);
    if (rc == BRERROR_NONE && result) {
      char buffer[65536];
      brerror_t n;
      // Read only after a successful transcode, until read returns 0 or an error.
      while ((n = t->read(buffer, sizeof buffer)) > 0)
        result->append(buffer, static_cast<size_t>(n));
    }
    t->close();
    t->dnref();
    return rc;
  }
  TempDir dir_;
};

// "moov" before "mdat" among the top-level atoms.
bool indexFirst(const std::string &bytes) {
  size_t at = 0, moov = std::string::npos, mdat = std::string::npos;
  // Walks the top-level atoms by their 32-bit big-endian size. A size below 8 (0 for to-the-end, 1
  // for a 64-bit size) stops the walk.
  while (at + 8 <= bytes.size()) {
    uint32_t size = (uint8_t(bytes[at]) << 24) | (uint8_t(bytes[at + 1]) << 16) |
                    (uint8_t(bytes[at + 2]) << 8) | uint8_t(bytes[at + 3]);
    std::string type = bytes.substr(at + 4, 4);
    if (type == "moov" && moov == std::string::npos) moov = at;
    if (type == "mdat" && mdat == std::string::npos) mdat = at;
    if (size < 8) break;
    at += size;
  }
  return moov != std::string::npos && mdat != std::string::npos && moov < mdat;
}

TEST_F(HBXCodeFFMPEGRunTest, ThumbnailAndStreamingCopyOfARealVideo) {
  REQUIRE_FFMPEG();
  std::string src = clip();
  std::string jpeg;
  // The JPEG is written out and decoded, so its real dimensions are checked, not just the plan.
  ASSERT_EQ(transcode(kThumbnail, src, &jpeg), BRERROR_NONE);
  HBRef<IHBStream> memory;
  std::string jpegPath = dir_.path + "/tn.jpg";
  std::ofstream(jpegPath, std::ios::binary) << jpeg;
  ASSERT_EQ(HBStream__newRaw(memory.out(), jpegPath.c_str(), HBSTREAM_READ), 0);
  HBImg *image = nullptr;
  ASSERT_EQ(HBImg__newFromStreamScaled(&image, memory.get(), 0, 0, 0), 0);
  EXPECT_EQ(image->getWidth(), 160);
  EXPECT_EQ(image->getHeight(), 160);
  image->dnref();

  std::string mp4;
  ASSERT_EQ(transcode(kStream, src, &mp4), BRERROR_NONE);
  // The streaming copy must have moov before mdat.
  EXPECT_TRUE(indexFirst(mp4));
  std::string mp4Path = dir_.path + "/st.mp4";
  std::ofstream(mp4Path, std::ios::binary) << mp4;
  std::string probe;
  sh("/usr/bin/ffprobe -v error -select_streams v:0 -show_entries "
     "stream=codec_name,width,height,r_frame_rate -of csv=p=0 '" +
         mp4Path + "'",
     &probe);
  // 59.94 frames per second become 29.97.
  EXPECT_EQ(probe, "h264,480,270,2997/100\n");
  probe.clear();
  sh("/usr/bin/ffprobe -v error -select_streams a:0 -show_entries stream=sample_rate -of "
     "csv=p=0 '" +
         mp4Path + "'",
     &probe);
  EXPECT_EQ(probe, "44100\n");
  EXPECT_EQ(dir_.count("hbxc"), 0);  // closed: the temporary files are gone
}

TEST_F(HBXCodeFFMPEGRunTest, NotAVideoAndNoFFMPEGAreClearErrors) {
  REQUIRE_FFMPEG();
  std::string text = dir_.path + "/notes.mp4";
  std::ofstream(text) << "not a video at all";
  // A text file fails with some negative error and leaves no temporary file.
  EXPECT_LT(transcode(kThumbnail, text, nullptr), 0);
  EXPECT_EQ(dir_.count("hbxc"), 0);
  HBXCodeFFMPEG__setProgram("/nonexistent/ffmpeg");
  // A missing program gives BRERROR_NO_ENTRY.
  EXPECT_EQ(transcode(kThumbnail, text, nullptr), BRERROR_NO_ENTRY);
}

// A stand-in for ffmpeg: describes a clip when asked with -i, else runs the
// given body. Its process id goes to "pid".
std::string fakeFFMPEG(const std::string &dir, const std::string &body) {
  std::string path = dir + "/ffmpeg";
  // The script records its own pid, and exec keeps that id for the body. With -i as the first
  // argument, it prints a 640x360, 10 s, 900 kb/s description and exits 1; no probe program sits
  // beside it.
  std::ofstream(path) << "#!/bin/sh\n"
                         "echo $$ > '" +
                             dir +
                             "/pid'\n"
                             "if [ \"$1\" = \"-i\" ]; then\n"
                             "  echo 'Input #0, mov,mp4, from x:' >&2\n"
                             "  echo '  Duration: 00:00:10.00, start: 0.0, bitrate: 900 kb/s' >&2\n"
                             "  echo '  Stream #0:0: Video: h264, yuv420p, 640x360, 25 tbr' >&2\n"
                             "  exit 1\n"
                             "fi\n" +
                             body + "\n";
  chmod(path.c_str(), 0755);
  return path;
}

bool processGone(const std::string &pidFile) {
  int pid = atoi(readFile(pidFile).c_str());
  // kill with signal 0 only tests existence, so failure means gone; an empty pid file counts as
  // not gone.
  return pid > 0 && kill(pid, 0) != 0;
}

struct CountingSink : IHBTranscodeEventSink {
  void notifyTranscodeStart() override { started = true; }
  // Returns 0, so the run continues.
  brerror_t notifyTranscodeProgress(const HBTranscodeProgress *p) override {
    ++reports;
    last = p->position;
    return 0;
  }
  void notifyTranscodeSuccess() override {}
  void notifyTranscodeFail(brerror_t e) override { failed = e; }
  std::atomic<bool> started{false};
  std::atomic<int> reports{0};
  std::atomic<int64_t> last{0};
  std::atomic<brerror_t> failed{0};
};

TEST_F(HBXCodeFFMPEGRunTest, AHungFFMPEGIsEndedByTheStallTimeOut) {
  HBXCodeFFMPEG__setProgram(fakeFFMPEG(dir_.path, "exec /bin/sleep 60").c_str());
  HBXCodeFFMPEG__setLimits(300, 300, 200);
  CountingSink sink;
  EXPECT_EQ(transcode(kStream, dir_.path + "/any.mov", nullptr, &sink), BRERROR_TIMED_OUT);
  EXPECT_TRUE(sink.started);
  // The stall arrives both as the result and through notifyTranscodeFail, after the start notice.
  EXPECT_EQ(sink.failed, BRERROR_TIMED_OUT);
  EXPECT_TRUE(processGone(dir_.path + "/pid"));
  EXPECT_EQ(dir_.count("hbxc"), 0);
}

TEST_F(HBXCodeFFMPEGRunTest, CancellingFromAnotherThreadLeavesNoProcessAndNoFile) {
  HBXCodeFFMPEG__setProgram(
      fakeFFMPEG(dir_.path,
                 "for last; do :; done; i=0; while :; do i=$((i+1));"
                 " echo \"frame=$i time=00:00:0$((i % 10)).00\" >&2; echo x >> \"$last\";"
                 " /bin/sleep 0.05; done")
          .c_str());
  HBXCodeFFMPEGParams_s params = kStream;
  std::string src = dir_.path + "/any.mov";
  params.sourcePath = src.c_str();
  params.outputDir = dir_.path.c_str();
  IHBTranscode *t = nullptr;
  ASSERT_EQ(hbtranscode__osCreateTranscodeFFMPEG(&t, &params, nullptr), BRERROR_NONE);
  CountingSink sink;
  std::thread canceller([&] {
    while (sink.reports == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    t->cancelTranscode();
  });
  EXPECT_EQ(t->doTranscode(&sink, nullptr), BRERROR_CANCELED);
  canceller.join();
  EXPECT_TRUE(processGone(dir_.path + "/pid"));
  t->close();
  t->dnref();
  EXPECT_EQ(dir_.count("hbxc"), 0);
}

TEST(QtFastStartTest, MovesTheIndexFirstAndTheResultPlays) {
  REQUIRE_FFMPEG();
  TempDir dir;
  std::string in = dir.path + "/late.mp4", out = dir.path + "/early.mp4";
  ASSERT_EQ(sh("/usr/bin/ffmpeg -hide_banner -loglevel error -y -f lavfi -i "
               "testsrc=size=320x240:rate=25 -t 3 -c:v libx264 -preset ultrafast '" +
               in + "'"),
            0);
  // The input must have its index last, so that the move is really tested.
  ASSERT_FALSE(indexFirst(readFile(in)));
  ASSERT_EQ(qtfaststart__run(in.c_str(), out.c_str()), BRERROR_NONE);
  EXPECT_TRUE(indexFirst(readFile(out)));
  // Moving the index changes no byte count, and 3 s at 25 fps must still decode to 75 frames.
  EXPECT_EQ(readFile(out).size(), readFile(in).size());
  std::string frames;
  sh("/usr/bin/ffprobe -v error -count_frames -select_streams v:0 -show_entries "
     "stream=nb_read_frames -of csv=p=0 '" +
         out + "'",
     &frames);
  EXPECT_EQ(frames, "75\n");
  // Already first, truncated, or not an MP4: refused, nothing left behind.
  std::string again = dir.path + "/again.mp4";
  // out already has moov first, so it is refused.
  EXPECT_EQ(qtfaststart__run(out.c_str(), again.c_str()), BRERROR_INVALID_ARGUMENT);
  std::string whole = readFile(in);
  std::string cut = dir.path + "/cut.mp4";
  std::ofstream(cut, std::ios::binary) << whole.substr(0, whole.size() - 100);
  EXPECT_EQ(qtfaststart__run(cut.c_str(), again.c_str()), BRERROR_INVALID_ARGUMENT);
  std::string junk = dir.path + "/junk.mp4";
  // These 64 bytes of 0xff make the first atom's size 0xffffffff, far past the file's end.
  std::ofstream(junk, std::ios::binary) << std::string(64, '\xff');
  EXPECT_EQ(qtfaststart__run(junk.c_str(), again.c_str()), BRERROR_INVALID_ARGUMENT);
  // None of the three refusals may leave the output file behind.
  EXPECT_NE(access(again.c_str(), F_OK), 0);
}

}  // namespace
