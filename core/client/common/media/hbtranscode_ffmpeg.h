// hbtranscode_ffmpeg: HBXCodeFFMPEG, the transcoder that runs ffmpeg to make
// a video's 160x160 JPEG thumbnail or its MP4 (H.264) streaming copy.
//
// It learns the source (from the probe program next to ffmpeg, else from
// ffmpeg's own description lines), decides the output size and crop, builds
// the command line, follows ffmpeg's output with stall time-outs, moves the
// MP4 index to the front (qt-faststart) and serves the result as a stream.
// The decisions and the line readers are plain functions so that they can
// be checked without running ffmpeg.
//
// Current ffmpeg has neither the "-cropleft" family nor a bare "-b" for the
// video bit rate: the crop and the size are one "crop" and "scale" filter
// chain, the bit rate is "-b:v". The geometry, bit rate, frame rate, sample
// rate and channels are those the options always meant.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "media/hbtranscode.h"

// What has been learned of the source.
enum : uint32_t {
  HBXCODE_KNOWN_RESOLUTION = 0x1,
  HBXCODE_KNOWN_DURATION = 0x2,
  HBXCODE_KNOWN_BITRATE = 0x4,
  HBXCODE_KNOWN_SAMPLERATE = 0x8,
  HBXCODE_KNOWN_CHANNELS = 0x10,
  HBXCODE_KNOWN_FRAMERATE = 0x20,
};

struct HBXCodeSource {
  std::string format, vcodec, acodec;
  int32_t width = 0, height = 0;
  int64_t duration = 0;  // whole seconds
  int64_t bitrate = 0;   // bits per second
  int32_t fps = 0;       // truncated
  int32_t sampleRate = 0;
  int32_t channels = 0;
  uint32_t known = 0;  // HBXCODE_KNOWN_*
};

struct HBXCodePlan {
  int32_t outWidth = 0, outHeight = 0;
  int32_t cropX = 0, cropY = 0;  // cut from each side
  int32_t halvings = 0;          // "-lowres"
  int64_t bitrate = 0;
  std::vector<std::string> argv;
};

// Reads one description line of ffmpeg's output ("Input #", "Duration:",
// "Stream #") into `source`.
void HBXCodeFFMPEG__parseDescriptionLine(HBXCodeSource *source, const char *line);
// The whole seconds after "time=" in a progress line (tenths in *tenths),
// or -1 when the line has none.
int64_t HBXCodeFFMPEG__parseProgressLine(const char *line, int32_t *tenths);
// Decides the output and builds the command line. -6 when the source size
// is not known.
brerror_t HBXCodeFFMPEG__plan(const HBXCodeFFMPEGParams_s *params, const HBXCodeSource &source,
                              bool accelMpeg, const char *ffmpeg, const char *presetFile,
                              const char *input, const char *output, HBXCodePlan *plan);
// For tests: the stall limits (600 s without output; no change of the output
// file for 599 s) and the 10 s exit wait, in milliseconds. Zero restores a
// default.
void HBXCodeFFMPEG__setLimits(int64_t silentMs, int64_t unchangedMs, int32_t exitWaitMs);
// For tests: the ffmpeg program to use instead of searching for it.
void HBXCodeFFMPEG__setProgram(const char *path);
