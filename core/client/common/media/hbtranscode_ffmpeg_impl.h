// The ffmpeg transcoder's object, shared by its platform-neutral part
// (hbtranscode_ffmpeg.cc: decisions, output reading, result stream) and its
// process part (hbtranscode_ffmpeg_posix.cc). Private to the media layer.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "base/brthread.h"
#include "media/hbtranscode_ffmpeg.h"

class HBXCodeFFMPEG : public HBObject<HBXCodeFFMPEG, IHBTranscode> {
 public:
  HBXCodeFFMPEG(const HBXCodeFFMPEGParams_s *params, IHBStream *source);

  using Interfaces = HBIfcTable<HBIfc<IHBTranscode, HBTYPE_IID_IHBOBJ, HBTYPE_IID_IHBSTREAM,
                                      HBTYPE_IID_IHBTRANSCODE, HBTYPE_IID_IHBTRANSCODEFFMPEG>>;
  brerror_t read(void *buffer, int32_t size) override;
  brerror_t write(const void *data, int32_t size) override;
  int64_t seek(int64_t offset, int origin) override;
  brerror_t sync() override { return BRERROR_NONE; }
  brerror_t close() override;
  int64_t sendTo(IHBStream *destination, int64_t count) override;
  brerror_t getFormatValue(const char *name, char *buffer, int32_t size) override;
  brerror_t doParseFormat() override;
  brerror_t doTranscode(IHBTranscodeEventSink *sink, IHBStream *output) override;
  brerror_t cancelTranscode() override;
  IHBTranscodeFactory *getFactory() override { return nullptr; }
  // Every other interface is refused with the designed log line.
  bool offersInterface(hbtype_t id) const;

 protected:
  ~HBXCodeFFMPEG() override;
  // Starts ffmpeg with `argv`; its standard error is read through
  // osReadOutput, its standard input fed from `feed` when not null.
  virtual brerror_t osForkFFMPEG(const std::vector<std::string> &argv, IHBStream *feed) = 0;
  virtual brerror_t osKillFFMPEG() = 0;
  // 0 with the exit status (negated signal number) once gone; -11 when it
  // still runs after `ms`.
  virtual brerror_t osWaitFFMPEG(int32_t ms, int32_t *status) = 0;
  // Up to `size` bytes of ffmpeg's output: 0 at its end, -11 after a second
  // without any, another error when the pipe fails.
  virtual brerror_t osReadOutput(char *buffer, int32_t size) = 0;

  brmutex_t mutex_ = nullptr;  // guards running_, cancelled_ and the child
  bool running_ = false;
  std::atomic<bool> cancelled_{false};

 private:
  brerror_t findPrograms();
  brerror_t makeOutputPath();
  brerror_t learnFromProbe();
  brerror_t learnFromFFMPEG();
  // Runs ffmpeg and reads its output to the end. `transcode` adds the
  // progress reports and the output-file watch.
  brerror_t run(const std::vector<std::string> &argv, IHBTranscodeEventSink *sink, bool transcode,
                brerror_t *readResult);
  brerror_t readOutput(IHBTranscodeEventSink *sink, bool transcode);
  void handleLine(const char *line, IHBTranscodeEventSink *sink, bool transcode, brerror_t *stop);
  void removeOutputs();

  std::string mime_, preset_, sourcePath_, outputDir_, durationLimit_;
  int32_t maxWidth_, maxHeight_, crop_;
  IHBStream *source_;
  std::string ffmpeg_, presetFile_, probe_;
  bool programsSearched_ = false;
  std::string output_;
  HBXCodeSource facts_;
  bool parsed_ = false;
  brerror_t parseResult_ = BRERROR_NONE;
  bool accelMpeg_ = false;
  IHBStream *result_ = nullptr;
  int64_t lastProgressAt_ = 0;
  int32_t lastSecond_ = 0, lastTenths_ = 0;
};
