/*
 * Drives an ffmpeg child process that makes a derived file from a source. doParseFormat finds the
 * programs (ffmpeg, plus an optional preset file and a kxxc_probe helper beside it) and reserves
 * an output path. It then learns the source's facts, either from the probe's JSON or by parsing
 * the text that "ffmpeg -i" writes. doTranscode turns those facts into arguments through
 * HBXCodeFFMPEG__plan, runs ffmpeg through run and readOutput while reporting progress to the
 * sink, moves an mp4's index to the front, and opens the file for read, seek and sendTo. Facts,
 * output path and result are object state; cancelTranscode sets a flag and kills a running child
 * under the mutex that run also takes.
 */
#include "media/hbtranscode_ffmpeg.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/brlog.h"
#include "base/platform_bundle.h"
#include "data/hbjson.h"
#include "data/hbmap.h"
#include "data/hbproperties.h"
#include "hbtranscode_ffmpeg_impl.h"
#include "io/hbfork2_posix.h"
#include "io/hbstream_posix.h"
#include "media/qt-faststart.h"

namespace {

constexpr const char *kTag = "HBXCODE";
// Watchdog defaults in milliseconds: readOutput gives up after the first value with nothing read
// from the child, or after the second with the output file's modification time unchanged; run
// waits the third for the child to exit before killing it.
constexpr int64_t kDefaultSilentMs = 599999;
constexpr int64_t kDefaultUnchangedMs = 599000;
constexpr int32_t kDefaultExitWaitMs = 10000;
// Used by learnFromProbe both as the child's timeout and as its exit wait.
constexpr int32_t kProbeWaitMs = 10000;
// Video bitrate in bits per second that plan asks for, but only when the source's is higher.
constexpr int64_t kDefaultBitrate = 300000;
// Longer side of the default streaming box, and the size that decode halving stops at.
constexpr int32_t kStreamBox = 480;
// Longest line kept from the child; longer runs are cut into several lines.
constexpr int32_t kLineMax = 4096;
// Minimum gap between two progress notifications to the sink.
constexpr int64_t kProgressEveryMs = 1000;

// Current watchdog limits; HBXCodeFFMPEG__setLimits replaces them, and readOutput and run read
// them at each check.
std::atomic<int64_t> g_silentMs{kDefaultSilentMs};
std::atomic<int64_t> g_unchangedMs{kDefaultUnchangedMs};
std::atomic<int32_t> g_exitWaitMs{kDefaultExitWaitMs};
std::string g_program;  // set by tests before any transcoder exists

// Rounds an odd value up by one: 481 gives 482, 480 stays 480. Every output size and crop offset
// passes through this.
int32_t even(int32_t v) { return v + (v & 1); }

// rfind from position 0 can only match at the start, so the rest of the text is never scanned.
bool startsWith(const std::string &text, const char *prefix) { return text.rfind(prefix, 0) == 0; }

// Strips spaces and tabs from both ends; empty or all-blank text gives "".
std::string trim(const std::string &text) {
  size_t a = text.find_first_not_of(" \t");
  size_t b = text.find_last_not_of(" \t");
  return a == std::string::npos ? "" : text.substr(a, b - a + 1);
}

// The comma-separated parts of `text`, trimmed.
std::vector<std::string> parts(const std::string &text) {
  std::vector<std::string> out;
  size_t from = 0;
  // The <= bound makes a trailing comma or empty text yield a final empty part: "a, b," gives
  // {"a", "b", ""} and "" gives {""}.
  while (from <= text.size()) {
    size_t comma = text.find(',', from);
    if (comma == std::string::npos) comma = text.size();
    out.push_back(trim(text.substr(from, comma - from)));
    from = comma + 1;
  }
  return out;
}

// Tests execute permission, not mere presence, so a file that cannot be run counts as missing;
// findPrograms uses this for ffmpeg and kxxc_probe.
bool fileExists(const std::string &path) { return access(path.c_str(), X_OK) == 0; }

// Directory part of a path; a bare name gives "." and "/ffmpeg" gives "".
std::string folderOf(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

// Non-positive arguments restore that default, so (0, 0, 0) resets all three limits.
void HBXCodeFFMPEG__setLimits(int64_t silentMs, int64_t unchangedMs, int32_t exitWaitMs) {
  g_silentMs = silentMs > 0 ? silentMs : kDefaultSilentMs;
  g_unchangedMs = unchangedMs > 0 ? unchangedMs : kDefaultUnchangedMs;
  g_exitWaitMs = exitWaitMs > 0 ? exitWaitMs : kDefaultExitWaitMs;
}

// An empty program makes findPrograms fall back to its search; an object that has already searched
// keeps what it found.
void HBXCodeFFMPEG__setProgram(const char *path) { g_program = path ? path : ""; }

void HBXCodeFFMPEG__parseDescriptionLine(HBXCodeSource *source, const char *text) {
  std::string line = text;
  size_t at;
  // The container name is the text between the first and second ", ": "Input #0,
  // mov,mp4,m4a,3gp,3g2,mj2, from 'a.mp4':" gives "mov,mp4,m4a,3gp,3g2,mj2".
  if (line.find("Input #") != std::string::npos) {
    size_t first = line.find(", ");
    if (first != std::string::npos) {
      size_t next = line.find(", ", first + 2);
      source->format =
          line.substr(first + 2, next == std::string::npos ? std::string::npos : next - first - 2);
    }
  }
  // "Duration: 00:01:05.32, start: 0.0, bitrate: 1205 kb/s" gives duration 65 (the fraction is
  // dropped) and bitrate 1205000. The known bits make the first value of each win over later
  // lines.
  if ((at = line.find("Duration:")) != std::string::npos) {
    int h, m, s;
    if (!(source->known & HBXCODE_KNOWN_DURATION) &&
        sscanf(line.c_str() + at + 9, " %d:%d:%d", &h, &m, &s) == 3) {
      source->duration = static_cast<int64_t>(h) * 3600 + m * 60 + s;
      source->known |= HBXCODE_KNOWN_DURATION;
    }
    size_t rate = line.find("bitrate:");
    int kbps;
    if (rate != std::string::npos && !(source->known & HBXCODE_KNOWN_BITRATE) &&
        sscanf(line.c_str() + rate + 8, " %d", &kbps) == 1) {
      source->bitrate = static_cast<int64_t>(kbps) * 1000;
      source->known |= HBXCODE_KNOWN_BITRATE;
    }
  }
  // Only stream lines carry codec, size, rate and channel facts; every other line ends here.
  if ((at = line.find("Stream #")) == std::string::npos) return;
  size_t video = line.find("Video: ", at);
  size_t audio = line.find("Audio:", at);
  if (video != std::string::npos) {
    // "Video: h264 (High) (avc1 / 0x31637661), yuv420p, 1920x1080 [SAR 1:1 DAR 16:9], 30 fps, 30
    // tbr" splits on commas; the first part up to its first space gives vcodec "h264", and only
    // the first video stream's codec is kept.
    std::vector<std::string> fields = parts(line.substr(video + 7));
    if (source->vcodec.empty() && !fields.empty()) {
      std::string codec = fields[0];
      source->vcodec = codec.substr(0, codec.find(' '));
    }
    for (size_t i = 1; i < fields.size(); ++i) {
      const char *part = fields[i].c_str();
      int w, h, pw, ph, dw, dh;
      char kind[4] = {0};
      // While the resolution is unknown each part is tried only as a size, and continue skips the
      // frame-rate test; once a part sets the size, the later parts of the same line are tried as
      // "tbr".
      if (!(source->known & HBXCODE_KNOWN_RESOLUTION)) {
        // Current ffmpeg says "SAR" where older ones said "PAR".
        if (sscanf(part, "%dx%d [%3s %d:%d DAR %d:%d]", &w, &h, kind, &pw, &ph, &dw, &dh) == 7 &&
            w > 0 && h > 0 && dw > 0 && dh > 0) {
          // With non-square pixels the width is rebuilt from the height and the display ratio,
          // rounded up and made even: 720x576 [SAR 16:15 DAR 4:3] has 720*3 != 576*4, so w = (2304
          // + 2) / 3 = 768, giving 768x576.
          if (static_cast<int64_t>(w) * dh != static_cast<int64_t>(h) * dw) {
            w = even(static_cast<int32_t>((static_cast<int64_t>(h) * dw + dh - 1) / dh));
          }
          source->width = w;
          source->height = h;
          source->known |= HBXCODE_KNOWN_RESOLUTION;
        } else if (sscanf(part, "%dx%d", &w, &h) == 2 && w > 0 && h > 0) {
          source->width = w;
          source->height = h;
          source->known |= HBXCODE_KNOWN_RESOLUTION;
        }
        continue;
      }
      float fps;
      char unit[8] = {0};
      // "30 tbr" gives 30; "29.97 tbr" truncates to 29 and "59.94 tbr" to 59, which plan then
      // turns into -r 29.97.
      if (sscanf(part, "%f %7s", &fps, unit) == 2 && strcmp(unit, "tbr") == 0 && fps > 0) {
        source->fps = static_cast<int32_t>(fps);
        source->known |= HBXCODE_KNOWN_FRAMERATE;
      }
    }
  }
  if (audio != std::string::npos) {
    // "Audio:" has no trailing space, so the codec part is trimmed: "Audio: aac (LC), 44100 Hz,
    // stereo, fltp, 128 kb/s" gives acodec "aac", sampleRate 44100 and channels 2.
    std::vector<std::string> fields = parts(line.substr(audio + 6));
    if (source->acodec.empty() && !fields.empty()) {
      std::string codec = trim(fields[0]);
      source->acodec = codec.substr(0, codec.find(' '));
    }
    for (size_t i = 1; i < fields.size(); ++i) {
      int hz;
      char unit[4] = {0};
      if (sscanf(fields[i].c_str(), "%d %3s", &hz, unit) == 2 && strcmp(unit, "Hz") == 0) {
        source->sampleRate = hz;
        source->known |= HBXCODE_KNOWN_SAMPLERATE;
        // The part after the Hz part names the channels: a leading number is taken by atoi
        // ("5.1(side)" gives 5), otherwise "st…" means 2 and "mo…" means 1; any other word leaves
        // channels unknown. Only the first Hz part is used.
        if (i + 1 < fields.size()) {
          const std::string &channels = fields[i + 1];
          int n = atoi(channels.c_str());
          if (n > 0) {
            source->channels = n;
          } else if (startsWith(channels, "st")) {
            source->channels = 2;
          } else if (startsWith(channels, "mo")) {
            source->channels = 1;
          } else {
            brlog(kTag, BRLOG_WARNING, "Failed to parse channels!\n");
            break;
          }
          source->known |= HBXCODE_KNOWN_CHANNELS;
        }
        break;
      }
    }
  }
}

// "time=00:01:02.50" returns 62 and stores 50 in *tenths; "time=62.5" returns 62 and 5; "time=N/A"
// or a line without "time=" returns -1.
int64_t HBXCodeFFMPEG__parseProgressLine(const char *line, int32_t *tenths) {
  const char *at = strstr(line, "time=");
  if (!at) return -1;
  int seconds = 0, fraction = 0, h, m;
  // Current ffmpeg writes the time as HH:MM:SS.cc; older ones as seconds.
  if (sscanf(at + 5, "%d:%d:%d.%d", &h, &m, &seconds, &fraction) == 4) {
    seconds += h * 3600 + m * 60;
  } else if (sscanf(at + 5, "%d.%d", &seconds, &fraction) < 1) {
    return -1;
  }
  if (tenths) *tenths = fraction;
  return seconds;
}

brerror_t HBXCodeFFMPEG__plan(const HBXCodeFFMPEGParams_s *params, const HBXCodeSource &source,
                              bool accelMpeg, const char *ffmpeg, const char *presetFile,
                              const char *input, const char *output, HBXCodePlan *plan) {
  *plan = HBXCodePlan();
  // Any mime other than "video/mp4", null included, is planned as a single JPEG frame.
  const bool video = params->mime && strcmp(params->mime, "video/mp4") == 0;
  int32_t width = source.width, height = source.height;
  int32_t boxW = params->maxWidth, boxH = params->maxHeight;
  if (video) {
    plan->bitrate = kDefaultBitrate;
    // For mjpeg, or for mpeg* and h264 when the accelmpeg property is set, ffmpeg's -lowres decode
    // halves both sides until each fits 480: 1920x1080 becomes 960x540, then 480x270, with
    // halvings 2.
    if (source.vcodec == "mjpeg" ||
        (accelMpeg && (startsWith(source.vcodec, "mpeg") || source.vcodec == "h264"))) {
      brlog(kTag, BRLOG_INFO, "---    ACCELERATE VIA DECODE SCALE\n");
      while (width > kStreamBox || height > kStreamBox) {
        width /= 2;
        height /= 2;
        plan->halvings++;
      }
    }
    // With no box a video gets the streaming box: the longer side is 480 and the other is scaled
    // in 1/4096 fixed point, so 1280x720 gives 720*4096/1280 = 2304, 2304*480/4096 = 270, a
    // 480x270 box.
    if (boxW == 0 && boxH == 0 && width > 0 && height > 0) {
      int32_t longer = width > height ? width : height;
      int32_t other = width > height ? height : width;
      int32_t scaled =
          static_cast<int32_t>((static_cast<int64_t>(other) * 4096 / longer * kStreamBox) / 4096);
      boxW = even(width > height ? kStreamBox : scaled);
      boxH = even(width > height ? scaled : kStreamBox);
    }
  }
  // The size must be known and positive after halving; otherwise nothing is built and the plan
  // fails.
  if (!(source.known & HBXCODE_KNOWN_RESOLUTION) || width <= 0 || height <= 0) {
    brlog(kTag, BRLOG_ERROR, "Can't scale image\n");
    return BRERROR_INVALID_ARGUMENT;
  }
  int32_t cutW = width, cutH = height;  // the picture after the crop
  // No box, or a source that already fits, keeps the source size, rounded up to even.
  if ((boxW == 0 && boxH == 0) || (width <= boxW && height <= boxH)) {
    plan->outWidth = even(width);
    plan->outHeight = even(height);
    brlog(kTag, BRLOG_INFO, "Not scaling %dx%d -> %dx%d\n", width, height, plan->outWidth,
          plan->outHeight);
  } else if (params->crop) {
    int32_t side = width < height ? width : height;
    plan->cropX = even((width - side) / 2);
    plan->cropY = even((height - side) / 2);
    cutW = width - 2 * plan->cropX;
    cutH = height - 2 * plan->cropY;
    plan->outWidth = plan->outHeight = even(boxW);
    brlog(kTag, BRLOG_INFO, "Scaling and cropping image %dx%d -> %dx%d\n", width, height,
          plan->outWidth, plan->outHeight);
  } else {
    // The smaller factor keeps the aspect ratio inside the box: 1920x1080 in 640x640 gives f = 1/3
    // and 640x360.
    float fx = static_cast<float>(boxW) / static_cast<float>(width);
    float fy = static_cast<float>(boxH) / static_cast<float>(height);
    float f = fx < fy ? fx : fy;
    plan->outWidth = even(static_cast<int32_t>(static_cast<float>(width) * f));
    plan->outHeight = even(static_cast<int32_t>(static_cast<float>(height) * f));
    brlog(kTag, BRLOG_INFO, "Scaling image %dx%d -> %dx%d\n", width, height, plan->outWidth,
          plan->outHeight);
  }

  std::vector<std::string> &a = plan->argv;
  // -y lets ffmpeg overwrite the file that makeOutputPath already created.
  a = {ffmpeg, "-y"};
  // -lowres sits before -i because ffmpeg applies options given before an input to that input.
  if (plan->halvings > 0) {
    a.push_back("-lowres");
    a.push_back(std::to_string(plan->halvings));
  }
  a.push_back("-i");
  a.push_back(input);
  // A thumbnail is one frame written as MJPEG, with audio dropped.
  if (!video) {
    for (const char *arg : {"-f", "mjpeg", "-an", "-r", "1", "-vframes", "1"}) a.push_back(arg);
  } else {
    for (const char *arg : {"-f", "mp4", "-vcodec", "libx264"}) a.push_back(arg);
    if (presetFile && *presetFile) {
      a.push_back("-fpre");
      a.push_back(presetFile);
    }
    if (params->durationLimit && *params->durationLimit) {
      a.push_back("-t");
      a.push_back(params->durationLimit);
    }
    // The bitrate is only ever lowered: -b:v 300000 is added only when the source's recorded
    // bitrate is above it.
    if (plan->bitrate < source.bitrate) {
      a.push_back("-b:v");
      a.push_back(std::to_string(plan->bitrate));
    } else {
      brlog(kTag, BRLOG_INFO, "Not overriding source bitrate! %d < %d\n",
            static_cast<int>(source.bitrate), static_cast<int>(plan->bitrate));
    }
    // Frame rates of 59 or 60 (after truncation) are halved; other rates are left to ffmpeg.
    if (source.known & HBXCODE_KNOWN_FRAMERATE) {
      if (source.fps == 59) a.insert(a.end(), {"-r", "29.97"});
      if (source.fps == 60) a.insert(a.end(), {"-r", "30"});
    }
    // Sample rates from 22000 to 44100 are kept; any other, or an unknown one, becomes 44100, so
    // 48000 and 8000 both give 44100.
    bool keepRate = (source.known & HBXCODE_KNOWN_SAMPLERATE) && source.sampleRate >= 22000 &&
                    source.sampleRate <= 44100;
    a.push_back("-ar");
    a.push_back(keepRate ? std::to_string(source.sampleRate) : "44100");
    if (source.known & HBXCODE_KNOWN_CHANNELS) {
      a.push_back("-ac");
      // Mono stays mono; any larger channel count is mixed to 2. Without a known count, -ac is
      // left out.
      a.push_back(source.channels < 2 ? "1" : "2");
    }
    // Players of streaming copies expect 4:2:0 chroma, whatever the source.
    a.insert(a.end(), {"-pix_fmt", "yuv420p"});
  }
  std::string filters;
  // The crop filter takes the cut size and its offset: the example above gives
  // "crop=1080:1080:420:0".
  if (plan->cropX > 0 || plan->cropY > 0) {
    filters = "crop=" + std::to_string(cutW) + ":" + std::to_string(cutH) + ":" +
              std::to_string(plan->cropX) + ":" + std::to_string(plan->cropY);
  }
  // A scale filter follows only when both output sides differ from the cut picture; the crop
  // example then ends as "-vf crop=1080:1080:420:0,scale=200:200".
  if (plan->outWidth != cutW && plan->outHeight != cutH) {
    if (!filters.empty()) filters += ",";
    filters += "scale=" + std::to_string(plan->outWidth) + ":" + std::to_string(plan->outHeight);
  }
  if (!filters.empty()) {
    a.push_back("-vf");
    a.push_back(filters);
  }
  // The output path closes the argument list.
  a.push_back(output);
  return BRERROR_NONE;
}

// --- the object

HBXCodeFFMPEG::HBXCodeFFMPEG(const HBXCodeFFMPEGParams_s *params, IHBStream *source)
    : mime_(params->mime ? params->mime : ""),
      preset_(params->preset ? params->preset : "low"),
      sourcePath_(params->sourcePath ? params->sourcePath : ""),
      outputDir_(params->outputDir ? params->outputDir : ""),
      durationLimit_(params->durationLimit ? params->durationLimit : ""),
      maxWidth_(params->maxWidth),
      maxHeight_(params->maxHeight),
      crop_(params->crop),
      source_(source) {
  brmutex__new(&mutex_);
  // The object holds a reference on the source stream for its whole life; the destructor drops it.
  if (source_) source_->upref();
  char value[16] = {0};
  // Only a property value of exactly "1" turns on the decode-scale shortcut for mpeg and h264
  // sources in plan.
  accelMpeg_ =
      HBProperites__getProperty("accelmpeg", value, sizeof value) >= 0 && strcmp(value, "1") == 0;
}

HBXCodeFFMPEG::~HBXCodeFFMPEG() {
  // close comes first, so the result stream is released and the files are unlinked before the
  // source reference goes.
  close();
  if (source_) source_->dnref();
  brmutex__destroy(mutex_);
}

bool HBXCodeFFMPEG::offersInterface(hbtype_t id) const {
  void *unused = nullptr;
  // Any interface the Interfaces table does not list is logged and refused.
  if (Interfaces::find(const_cast<HBXCodeFFMPEG *>(this), id, &unused)) return true;
  brlog(kTag, BRLOG_ERROR, "%s(): Unsupported IID: %d\n", "getifc", static_cast<int>(id));
  return false;
}

brerror_t HBXCodeFFMPEG::read(void *buffer, int32_t size) {
  // Before doTranscode opens a result, read answers BRERROR_BUSY, while seek and sendTo answer
  // BRERROR_IO.
  if (!result_) {
    brlog(kTag, BRLOG_ERROR, "Conversion not yet done!\n");
    return BRERROR_BUSY;
  }
  return result_->read(buffer, size);
}

brerror_t HBXCodeFFMPEG::write(const void *, int32_t) { return BRERROR_UNSUPPORTED; }

int64_t HBXCodeFFMPEG::seek(int64_t offset, int origin) {
  if (!result_) return BRERROR_IO;
  return result_->seek(offset, origin);
}

int64_t HBXCodeFFMPEG::sendTo(IHBStream *destination, int64_t count) {
  if (!result_) return BRERROR_IO;
  return HBStream__sendTo(result_, destination, count);
}

// Removes both the output and the "-" copy that qt-faststart reads; before makeOutputPath has run
// there is nothing to remove.
void HBXCodeFFMPEG::removeOutputs() {
  if (output_.empty()) return;
  unlink(output_.c_str());
  unlink((output_ + "-").c_str());
}

// close also deletes the files, so the result must be read or copied first. A second call finds no
// result and unlinks paths already gone; the destructor calls it too.
brerror_t HBXCodeFFMPEG::close() {
  if (result_) {
    result_->close();
    result_->dnref();
    result_ = nullptr;
  }
  removeOutputs();
  return BRERROR_NONE;
}

brerror_t HBXCodeFFMPEG::getFormatValue(const char *name, char *buffer, int32_t size) {
  struct {
    const char *name;
    uint32_t bit;
    std::string value;
  } facts[] = {
      {"width", HBXCODE_KNOWN_RESOLUTION, std::to_string(facts_.width)},
      {"height", HBXCODE_KNOWN_RESOLUTION, std::to_string(facts_.height)},
      {"duration", HBXCODE_KNOWN_DURATION, std::to_string(facts_.duration)},
      {"bitrate", HBXCODE_KNOWN_BITRATE, std::to_string(facts_.bitrate)},
      {"fps", HBXCODE_KNOWN_FRAMERATE, std::to_string(facts_.fps)},
      {"samplerate", HBXCODE_KNOWN_SAMPLERATE, std::to_string(facts_.sampleRate)},
      {"channels", HBXCODE_KNOWN_CHANNELS, std::to_string(facts_.channels)},
      {"vcodec", 0, facts_.vcodec},
      {"acodec", 0, facts_.acodec},
      {"format", 0, facts_.format},
  };
  for (auto &fact : facts) {
    if (strcmp(fact.name, name) != 0) continue;
    // Numeric facts answer only when their known bit is set, and strings only when non-empty, so
    // "width" before doParseFormat gives BRERROR_NO_ENTRY rather than "0". snprintf cuts the value
    // to fit `size`.
    if (fact.bit ? !(facts_.known & fact.bit) : fact.value.empty()) return BRERROR_NO_ENTRY;
    snprintf(buffer, static_cast<size_t>(size), "%s", fact.value.c_str());
    return BRERROR_NONE;
  }
  return BRERROR_NO_ENTRY;
}

brerror_t HBXCodeFFMPEG::findPrograms() {
  // The search runs once per object; later calls replay its outcome without looking again.
  if (programsSearched_) return ffmpeg_.empty() ? BRERROR_NO_ENTRY : BRERROR_NONE;
  programsSearched_ = true;
  char path[PATH_MAX];
  // Search order: the test override alone, else the bundle's "bin/ffmpeg", else installdir, then
  // each PATH folder. The PATH loop stops as soon as ffmpeg_ is set, so an installdir hit wins.
  if (!g_program.empty()) {
    if (fileExists(g_program)) ffmpeg_ = g_program;
  } else if (platform__getBundleResource("bin", "ffmpeg", path, sizeof path) == BRERROR_NONE) {
    ffmpeg_ = path;
  } else {
    char dir[PATH_MAX] = {0};
    if (HBProperites__getProperty("installdir", dir, sizeof dir) >= 0 && *dir) {
      // A slash is added only when installdir lacks a trailing one.
      std::string candidate =
          std::string(dir) + (dir[strlen(dir) - 1] == '/' ? "" : "/") + "ffmpeg";
      brlog(kTag, BRLOG_INFO, "Searching for FFMPEG in '%s'!\n", candidate.c_str());
      if (fileExists(candidate)) ffmpeg_ = candidate;
    }
    // On this platform ffmpeg is the distribution's, on PATH.
    const char *search = getenv("PATH");
    std::string paths = search ? search : "/usr/local/bin:/usr/bin:/bin";
    size_t from = 0;
    while (ffmpeg_.empty() && from <= paths.size()) {
      size_t colon = paths.find(':', from);
      if (colon == std::string::npos) colon = paths.size();
      std::string candidate = paths.substr(from, colon - from) + "/ffmpeg";
      // Empty PATH entries, as in "::/usr/bin", are skipped rather than searched as "/ffmpeg".
      if (colon > from && fileExists(candidate)) ffmpeg_ = candidate;
      from = colon + 1;
    }
  }
  if (ffmpeg_.empty()) {
    brlog(kTag, BRLOG_ERROR, "Couldn't find ffmpeg!\n");
    return BRERROR_NO_ENTRY;
  }
  brlog(kTag, BRLOG_INFO, "Found ffmpeg: '%s'\n", ffmpeg_.c_str());
  // The preset and the probe are sought beside ffmpeg: the default preset "low" gives
  // "vqz.low.ffpreset". Either may be missing: plan then omits -fpre, and doParseFormat falls back
  // to "ffmpeg -i".
  std::string folder = folderOf(ffmpeg_);
  std::string preset =
      folder + "/" +
      (preset_.empty() ? std::string("vqz.ffpreset") : "vqz." + preset_ + ".ffpreset");
  if (access(preset.c_str(), R_OK) == 0) {
    presetFile_ = preset;
    brlog(kTag, BRLOG_INFO, "Found ffmpeg preset path: '%s'\n", preset.c_str());
  } else {
    brlog(kTag, BRLOG_INFO, "Couldn't find ffmpeg preset path: '%s'\n", preset.c_str());
  }
  std::string probe = folder + "/kxxc_probe";
  if (fileExists(probe)) {
    probe_ = probe;
    brlog(kTag, BRLOG_INFO, "Found kxxc_probe: '%s'\n", probe.c_str());
  } else {
    brlog(kTag, BRLOG_INFO, "Couldn't find kxxc_probe: '%s'\n", probe.c_str());
  }
  return BRERROR_NONE;
}

brerror_t HBXCodeFFMPEG::makeOutputPath() {
  // The path is made once per object; later calls reuse it.
  if (!output_.empty()) return BRERROR_NONE;
  // The folder is outputDir, else the datadir property, else TMPDIR, else /tmp.
  std::string dir = outputDir_;
  if (dir.empty()) {
    char value[PATH_MAX] = {0};
    if (HBProperites__getProperty("datadir", value, sizeof value) >= 0 && *value) dir = value;
  }
  if (dir.empty()) {
    const char *tmp = getenv("TMPDIR");
    dir = tmp && *tmp ? tmp : "/tmp";
  }
  if (dir.back() != '/') dir += "/";
  std::string pattern = dir + "hbxcXXXXXX";
  // mkstemp creates an empty file with a unique name in place of the six X's; its descriptor is
  // closed at once, because ffmpeg writes the file by path and readOutput watches its modification
  // time.
  int fd = mkstemp(pattern.data());
  if (fd < 0) return brposix__maperrno(errno);
  ::close(fd);
  output_ = pattern;
  return BRERROR_NONE;
}

brerror_t HBXCodeFFMPEG::learnFromProbe() {
  HBRef<IHBFork2> fork;
  if (HBFork2__new(HBFORK2_PIPE_STDOUT, fork.out()) != BRERROR_NONE) return BRERROR_NO_MEMORY;
  fork->setTimeout(kProbeWaitMs);
  std::string probe = probe_, path = sourcePath_;
  // argv needs writable strings, hence the local copies of the probe and source paths.
  char *argv[] = {probe.data(), path.data(), nullptr};
  if (fork->run(argv, environ) != BRERROR_NONE) return BRERROR_UNSPECIFIED;
  HBMap *raw = nullptr;
  HBRef<IHBStream> out;
  if (fork->getStream(HBFORK2_STREAM_STDOUT, out.out()) == BRERROR_NONE) {
    // Output that does not parse leaves the document null, which fails with
    // BRERROR_INVALID_ARGUMENT only after the child has been waited for.
    if (HBJSON__parseStream(&raw, out.get()) != BRERROR_NONE) raw = nullptr;
  }
  HBRef<HBMap> document(raw);
  int32_t status = 0;
  // A child still running after the wait is killed with SIGKILL and waited for again, so no child
  // outlives the call.
  if (fork->waitExit(kProbeWaitMs, &status) == BRERROR_TIMED_OUT) {
    fork->kill(SIGKILL);
    fork->waitExit(-1, &status);
  }
  if (!document) return BRERROR_INVALID_ARGUMENT;
  HBRef<IHBMap> format;
  if (document->getAtKey("format", HBTYPE_IID_IHBMAP, reinterpret_cast<void **>(format.out())) ==
      BRERROR_NONE) {
    if (const char *name = format->getStringAtKey("format_name")) facts_.format = name;
    // Probe values are strings: "bit_rate": "1205000" gives 1205000 through atoll.
    if (const char *rate = format->getStringAtKey("bit_rate")) {
      facts_.bitrate = atoll(rate);
      facts_.known |= HBXCODE_KNOWN_BITRATE;
    }
  }
  HBRef<IHBIter> streams;
  if (document->getAtKey("streams", HBTYPE_IID_IHBITER, reinterpret_cast<void **>(streams.out())) ==
      BRERROR_NONE) {
    for (;;) {
      hbtype_t type = HBTYPE_IID_IHBMAP;
      IHBMap *stream = nullptr;
      // A negative answer ends the list; entries that are not maps come back null and are skipped.
      if (streams->getNext(&type, reinterpret_cast<void **>(&stream)) < 0) break;
      if (!stream) continue;
      HBRef<IHBMap> held(stream);
      const char *kind = stream->getStringAtKey("codec_type");
      const char *codec = stream->getStringAtKey("codec_name");
      // The first audio stream's codec wins. Size and duration come only from the first video
      // stream; "duration": "65.32" gives 65, and a size needs both sides positive.
      if (kind && kind[0] == 'a' && facts_.acodec.empty() && codec) facts_.acodec = codec;
      if (kind && kind[0] == 'v' && facts_.vcodec.empty()) {
        if (codec) facts_.vcodec = codec;
        const char *w = stream->getStringAtKey("width");
        const char *h = stream->getStringAtKey("height");
        const char *d = stream->getStringAtKey("duration");
        if (w && h && atoi(w) > 0 && atoi(h) > 0) {
          facts_.width = atoi(w);
          facts_.height = atoi(h);
          facts_.known |= HBXCODE_KNOWN_RESOLUTION;
        }
        if (d) {
          facts_.duration = atoll(d);
          facts_.known |= HBXCODE_KNOWN_DURATION;
        }
      }
    }
  }
  return BRERROR_NONE;
}

brerror_t HBXCodeFFMPEG::learnFromFFMPEG() {
  // With no path the input is "-" and run hands the source stream to the child; every line of
  // output goes to HBXCodeFFMPEG__parseDescriptionLine because transcode is false.
  std::vector<std::string> argv = {ffmpeg_, "-i", sourcePath_.empty() ? "-" : sourcePath_};
  brerror_t readResult = BRERROR_NONE;
  brerror_t rc = run(argv, nullptr, false, &readResult);
  if (readResult == BRERROR_CANCELED) return BRERROR_CANCELED;
  // "ffmpeg -i" without an output exits with 1 after describing the input.
  if (rc >= 2) {
    brlog(kTag, BRLOG_ERROR, "External transcoder error! %d\n", rc);
    return BRERROR_FAULT;
  }
  // Exit statuses 0 and 1 both count as success; negative errors pass through.
  return rc < 0 ? rc : BRERROR_NONE;
}

brerror_t HBXCodeFFMPEG::doParseFormat() {
  // The first outcome, success or failure, is replayed on every later call.
  if (parsed_) return parseResult_;
  if (cancelled_) return BRERROR_CANCELED;
  brerror_t rc = findPrograms();
  if (rc == BRERROR_NONE) rc = makeOutputPath();
  if (rc == BRERROR_NONE) {
    // The probe takes a path, so a stream-only source is always learned through "ffmpeg -i".
    if (!probe_.empty() && !sourcePath_.empty()) {
      rc = learnFromProbe();
    } else {
      rc = learnFromFFMPEG();
    }
    // Both resolution and duration must be learned; without either, the parse fails with
    // BRERROR_FAULT and that failure is remembered.
    const uint32_t needed = HBXCODE_KNOWN_RESOLUTION | HBXCODE_KNOWN_DURATION;
    if (rc == BRERROR_NONE && (facts_.known & needed) != needed) {
      brlog(kTag, BRLOG_ERROR, "Failed to parse source format -- needed bits: 0x%x!\n",
            needed & ~facts_.known);
      rc = BRERROR_FAULT;
    }
  }
  if (rc == BRERROR_CANCELED) return rc;  // not remembered: a cancel is not the source's fault
  parsed_ = true;
  parseResult_ = rc;
  return rc;
}

void HBXCodeFFMPEG::handleLine(const char *line, IHBTranscodeEventSink *sink, bool transcode,
                               brerror_t *stop) {
  brlog(kTag, BRLOG_DEBUG1, "LINE: '%s'\n", line);
  // During the describing pass every line is parsed for facts and nothing is reported.
  if (!transcode) {
    HBXCodeFFMPEG__parseDescriptionLine(&facts_, line);
    return;
  }
  // Without a sink, progress lines are dropped and lastSecond_ is not updated.
  if (!sink) return;
  int32_t tenths = 0;
  int64_t second = HBXCodeFFMPEG__parseProgressLine(line, &tenths);
  if (second < 0) return;
  // lastSecond_ follows every progress line, but the sink hears at most once per kProgressEveryMs;
  // run resets lastProgressAt_ so an earlier run's timing does not hold back this one.
  lastSecond_ = static_cast<int32_t>(second);
  lastTenths_ = tenths;
  int64_t now = brthread__getticks();
  if (now - lastProgressAt_ < kProgressEveryMs) return;
  lastProgressAt_ = now;
  brlog(kTag, BRLOG_DEBUG, "PROGRESS %llu: %d.%d\n", static_cast<unsigned long long>(now),
        lastSecond_, lastTenths_);
  HBTranscodeProgress progress;
  progress.duration = facts_.duration;
  progress.position = second;
  brerror_t answer = sink->notifyTranscodeProgress(&progress);
  // Any non-zero answer stops the run: negative answers pass through as errors, positive ones
  // become BRERROR_CANCELED.
  if (answer != 0) *stop = answer < 0 ? answer : BRERROR_CANCELED;
}

brerror_t HBXCodeFFMPEG::readOutput(IHBTranscodeEventSink *sink, bool transcode) {
  char chunk[4096];
  std::string line;
  int64_t lastData = brthread__getticks();
  int64_t lastCheck = lastData;
  int64_t lastChange = lastData;
  struct timespec lastMtime {};
  for (;;) {
    // The cancel flag is checked before each read, so a cancel ends the loop within one read
    // timeout.
    if (cancelled_) return BRERROR_CANCELED;
    brerror_t n = osReadOutput(chunk, sizeof chunk);
    int64_t now = brthread__getticks();
    // Once a second during a transcode the output's modification time is checked; a missing file
    // counts as unchanged. After g_unchangedMs (599 s by default) without a change the run times
    // out.
    if (transcode && now - lastCheck >= 1000) {
      lastCheck = now;
      struct stat st {};
      if (stat(output_.c_str(), &st) == 0 &&
          (st.st_mtim.tv_sec != lastMtime.tv_sec || st.st_mtim.tv_nsec != lastMtime.tv_nsec)) {
        lastMtime = st.st_mtim;
        lastChange = now;
      } else if (now - lastChange > g_unchangedMs) {
        brlog(kTag, BRLOG_ERROR,
              "FFMPEG_TIMEOUT: %llds elapsed with no change to output file: %s\n",
              static_cast<long long>((now - lastChange) / 1000), output_.c_str());
        return BRERROR_TIMED_OUT;
      }
    }
    // A read that times out is not an error until nothing at all has arrived for g_silentMs.
    if (n == BRERROR_TIMED_OUT) {
      if (now - lastData > g_silentMs) {
        brlog(kTag, BRLOG_ERROR, "FFMPEG_TIMEOUT: %llds elapsed with nothing from stdout/stderr\n",
              static_cast<long long>((now - lastData) / 1000));
        return BRERROR_TIMED_OUT;
      }
      continue;
    }
    // At the end of output a trailing partial line is still handled; its stop answer is ignored
    // because the run is over.
    if (n == 0) {
      if (!line.empty()) {
        brerror_t stop = BRERROR_NONE;
        handleLine(line.c_str(), sink, transcode, &stop);
      }
      return BRERROR_NONE;
    }
    if (n < 0) return n;
    lastData = now;
    for (int32_t i = 0; i < n; ++i) {
      char c = chunk[i];
      // Lines end at '\r' as well as '\n', since ffmpeg rewrites its progress line with carriage
      // returns; a line reaching 4095 characters is cut.
      if (c == '\r' || c == '\n' || static_cast<int32_t>(line.size()) >= kLineMax - 1) {
        if (!line.empty()) {
          brerror_t stop = BRERROR_NONE;
          handleLine(line.c_str(), sink, transcode, &stop);
          if (stop != BRERROR_NONE) return stop;
        }
        line.clear();
        // Separators are dropped, while a character that hit the length limit starts the next
        // line.
        if (c == '\r' || c == '\n') continue;
      }
      line += c;
    }
  }
}

brerror_t HBXCodeFFMPEG::run(const std::vector<std::string> &argv, IHBTranscodeEventSink *sink,
                             bool transcode, brerror_t *readResult) {
  std::string command;
  // The joined command is only for the log, which cuts it at 512 characters.
  for (const std::string &arg : argv) command += (command.empty() ? "" : " ") + arg;
  brlog(kTag, BRLOG_INFO, "Trying '[%s] %.512s'...\n", argv[0].c_str(), command.c_str());
  int64_t started = brthread__getticks();
  {
    // Forking under the mutex means cancelTranscode sees either no child or running_ with a child
    // to kill; a cancel that came first returns before anything starts.
    BRMutexLock guard(mutex_);
    if (cancelled_) return BRERROR_CANCELED;
    if (running_) BRABORT_AS("HBXCodeFFMPEG::run (a second run while one is active)");
    // The source stream goes to osForkFFMPEG only when there is no path, matching the "-" input in
    // the arguments.
    brerror_t rc = osForkFFMPEG(argv, sourcePath_.empty() ? source_ : nullptr);
    if (rc < 0) return rc;
    running_ = true;
  }
  lastProgressAt_ = 0;
  *readResult = readOutput(sink, transcode);
  // A cancel kills ffmpeg, whose output then simply ends.
  if (cancelled_) *readResult = BRERROR_CANCELED;
  // After a failed or cancelled read the child is killed so the wait below does not hang.
  if (*readResult < 0) osKillFFMPEG();
  // The sink always gets one last progress report after a transcode pass, carrying the last second
  // seen; its answer is ignored.
  if (transcode && sink) {
    brlog(kTag, BRLOG_DEBUG, "FINAL PROGRESS (RET: %d) %llu: %d.%d (Saved)\n", *readResult,
          static_cast<unsigned long long>(brthread__getticks()), lastSecond_, lastTenths_);
    HBTranscodeProgress progress;
    progress.duration = facts_.duration;
    progress.position = lastSecond_;
    sink->notifyTranscodeProgress(&progress);
  }
  int32_t status = 0;
  // The child gets g_exitWaitMs to exit; if it does not, it is killed and waited for again with
  // -1.
  brerror_t waited = osWaitFFMPEG(g_exitWaitMs, &status);
  if (waited == BRERROR_TIMED_OUT) {
    brlog(kTag, BRLOG_WARNING,
          "%s ffmpeg invocation did not exit within 10 seconds! Killing it "
          "and retrying wait...\n",
          transcode ? "Transcode" : "format");
    osKillFFMPEG();
    waited = osWaitFFMPEG(-1, &status);
  }
  {
    BRMutexLock guard(mutex_);
    // running_ is cleared only once the child has been waited for, so a later cancel only sets the
    // flag.
    running_ = false;
  }
  brlog(kTag, BRLOG_INFO, "[%s] took %llums ==> %d\n", argv[0].c_str(),
        static_cast<unsigned long long>(brthread__getticks() - started), status);
  // A wait error comes first. A negative status is a signal number negated and yields the read
  // error or BRERROR_FAULT; otherwise the read error wins over the exit status, so a clean read
  // with exit 1 returns 1.
  if (waited < 0) return waited;
  if (status < 0) {
    brlog(kTag, BRLOG_ERROR, "%s ffmpeg invocation recieved signal %d.\n",
          transcode ? "Transcode" : "format", -status);
    return *readResult < 0 ? *readResult : BRERROR_FAULT;
  }
  return *readResult < 0 ? *readResult : status;
}

brerror_t HBXCodeFFMPEG::doTranscode(IHBTranscodeEventSink *sink, IHBStream *output) {
  brerror_t rc = doParseFormat();
  // Every failure notifies the sink and deletes the files; positive codes (exit statuses) become
  // BRERROR_UNSPECIFIED so callers only see negative errors.
  auto fail = [&](brerror_t error) {
    if (sink) sink->notifyTranscodeFail(error);
    removeOutputs();
    return error > 0 ? BRERROR_UNSPECIFIED : error;
  };
  if (rc < 0) return fail(rc);
  // The parameters are rebuilt from the stored copies; the path fields stay null because plan is
  // given input and output directly.
  HBXCodeFFMPEGParams_s params{
      mime_.c_str(),   maxWidth_,
      maxHeight_,      crop_,
      preset_.c_str(), nullptr,
      nullptr,         durationLimit_.empty() ? nullptr : durationLimit_.c_str()};
  HBXCodePlan plan;
  rc = HBXCodeFFMPEG__plan(&params, facts_, accelMpeg_, ffmpeg_.c_str(), presetFile_.c_str(),
                           sourcePath_.empty() ? "-" : sourcePath_.c_str(), output_.c_str(), &plan);
  if (rc < 0) return fail(rc);
  if (sink) sink->notifyTranscodeStart();
  brerror_t readResult = BRERROR_NONE;
  rc = run(plan.argv, sink, true, &readResult);
  if (rc < 0) return fail(rc);
  // Any non-zero exit status of the transcode fails it, unlike the describing pass, which accepts
  // 1.
  if (rc != 0) {
    brlog(kTag, BRLOG_ERROR, "External transcoder error! %d\n", rc);
    return fail(BRERROR_FAULT);
  }
  brlog(kTag, BRLOG_INFO, "FFMPEG RETURN CODE: %d\n", rc);
  // A cancel that lands after ffmpeg exited cleanly still fails the transcode.
  if (cancelled_) return fail(BRERROR_CANCELED);
  // For mp4 the file is moved to the "-" name and qt-faststart writes the final file back to
  // output_; if that fails, the moved file is renamed back so the unfaststarted file is still
  // delivered.
  if (mime_ == "video/mp4") {
    std::string moved = output_ + "-";
    if (rename(output_.c_str(), moved.c_str()) != 0) return fail(brposix__maperrno(errno));
    int64_t started = brthread__getticks();
    brerror_t qtfs = qtfaststart__run(moved.c_str(), output_.c_str());
    brlog(kTag, BRLOG_INFO, "[qtfs] took %llums\n",
          static_cast<unsigned long long>(brthread__getticks() - started));
    if (qtfs < 0) {
      brlog(kTag, BRLOG_WARNING, "Failed to qtfs! %d\n", qtfs);
      if (rename(moved.c_str(), output_.c_str()) != 0) return fail(brposix__maperrno(errno));
    }
  }
  struct stat st {};
  // A missing or empty output fails even when ffmpeg exited with 0.
  if (stat(output_.c_str(), &st) != 0 || st.st_size == 0) return fail(BRERROR_FAULT);
  brlog(kTag, BRLOG_INFO, "Created [%s] %dx%d of %llu bytes\n", output_.c_str(), plan.outWidth,
        plan.outHeight, static_cast<unsigned long long>(st.st_size));
  IHBStream *result = nullptr;
  // The result is opened read-only; read, seek and sendTo then work on it until close deletes it.
  rc = HBStream__newRaw(&result, output_.c_str(), HBSTREAM_READ);
  if (rc < 0) return fail(rc);
  result_ = result;
  if (sink) sink->notifyTranscodeSuccess();
  // With `output`, the whole result is copied there and the result is rewound, so later reads
  // start at the beginning.
  if (output) {
    int64_t copied = HBStream__sendTo(result_, output, -1);
    if (copied < 0) return static_cast<brerror_t>(copied);
    result_->seek(0, HBSEEK_SET);
  }
  return BRERROR_NONE;
}

brerror_t HBXCodeFFMPEG::cancelTranscode() {
  // The flag is set under the mutex and stays set, so later runs and doParseFormat return
  // BRERROR_CANCELED; only a running child is killed.
  BRMutexLock guard(mutex_);
  cancelled_ = true;
  if (running_) {
    brlog(kTag, BRLOG_INFO, "cancelling transcode of '%s'...\n", sourcePath_.c_str());
    osKillFFMPEG();
  }
  return BRERROR_NONE;
}
