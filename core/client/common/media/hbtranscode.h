// hbtranscode: the interfaces of a transcoder that makes a derived file (a
// video thumbnail, a streaming copy) from a source, and of the sink that
// follows its run. The finished result is read through the transcoder's
// own stream operations.
//
// A transcoder runs on the caller's thread; cancelTranscode may come from
// any other thread. Sinks are not reference counted: they outlive the run.
#pragma once

#include <cstdint>

#include "data/hbobj.h"
#include "data/hbstream.h"

constexpr hbtype_t HBTYPE_IID_IHBTRANSCODE = 0x10000030;
constexpr hbtype_t HBTYPE_IID_IHBTRANSCODEFFMPEG = 0x10000032;

struct HBTranscodeProgress {
  int32_t valid = 1;
  int32_t version = 1;
  int64_t duration = 0;  // seconds of the source
  int64_t position = 0;  // seconds done
};

class IHBTranscodeEventSink {
 public:
  virtual void notifyTranscodeStart() = 0;
  // A non-zero answer stops the run with that error.
  virtual brerror_t notifyTranscodeProgress(const HBTranscodeProgress *progress) = 0;
  virtual void notifyTranscodeSuccess() = 0;
  virtual void notifyTranscodeFail(brerror_t error) = 0;

 protected:
  virtual ~IHBTranscodeEventSink() = default;
};

class IHBTranscodeFactory;

class IHBTranscode : public IHBStream {
 public:
  // A learned fact of the source by name ("width", "height", "duration",
  // "vcodec", "acodec", "format", "bitrate", "fps", "samplerate",
  // "channels"), formatted into `buffer`; -3 when it was not learned.
  virtual brerror_t getFormatValue(const char *name, char *buffer, int32_t size) = 0;
  virtual brerror_t doParseFormat() = 0;
  // Learns the source, transcodes, opens the result; with `output`, copies
  // the whole result into it.
  virtual brerror_t doTranscode(IHBTranscodeEventSink *sink, IHBStream *output) = 0;
  virtual brerror_t cancelTranscode() = 0;
  virtual IHBTranscodeFactory *getFactory() = 0;
};

// What to make (fields in this order).
struct HBXCodeFFMPEGParams_s {
  const char *mime;  // "image/jpeg" (one frame) or "video/mp4"
  int32_t maxWidth;  // 0: the box comes from the source
  int32_t maxHeight;
  int32_t crop;        // 1: the middle square, scaled to the box
  const char *preset;  // null: "low"
  const char *sourcePath;
  const char *outputDir;      // null: the "datadir" setting, else the temporary folder
  const char *durationLimit;  // decimal seconds, or null
};

// The ffmpeg transcoder as a child process. -3 when ffmpeg cannot be found
// (in the bundle's "bin", under the "installdir" setting, or on PATH).
brerror_t hbtranscode__osCreateTranscodeFFMPEG(IHBTranscode **out,
                                               const HBXCodeFFMPEGParams_s *params,
                                               IHBStream *source);
