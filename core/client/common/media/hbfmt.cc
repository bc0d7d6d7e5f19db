/*
 * Extracts metadata items from a media stream while a caller reads through it. HBFmtParser
 * forwards each read to the real stream and feeds the bytes, tagged with their file offset, to a
 * format implementation. That implementation is chosen by trying factories on the first bytes, and
 * it reports items through notifyItemFound into an HBMap. A state machine of PARSING, SEEKING,
 * DONE and FAILED lets an implementation ask for a later offset; bytes before that offset are
 * dropped, and a short carry buffer joins an unfinished tail to the next block. doFPFinishParse
 * pumps the rest of the stream itself. The free hbfmt__ helpers give implementations
 * offset-checked access to a slice, plus picture and date support, and HBStreamWithMimeType
 * attaches a MIME type to a stream.
 */
#include "media/hbfmt.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/brlog.h"
#include "data/hbdht.h"
#include "hbfmt_impl.h"
#include "io/hbmemstream.h"

namespace {

const char kTag[] = "HBFMT";
// The largest number of bytes kept between two reads, both as an unfinished tail and as the start
// of a file not yet matched.
constexpr int32_t kCarrySize = 256;
// Read size when the parser pumps the stream itself, and the size of the head read for
// single-factory matching.
constexpr int32_t kBlockSize = 4096;
constexpr size_t kItemsArenaStep = 4096;
// Cap on the up-front reservation of a picture stream: 16 MiB.
constexpr uint32_t kPictureReserveMax = 16u << 20;

// ---------------------------------------------------------------------------
// A stream with a MIME type.

class HBStreamWithMimeType final
    : public HBObject<HBStreamWithMimeType, IHBStream, IHBObjMimeType> {
 public:
  // Holds a reference on the wrapped stream until destruction; a null mime becomes the empty
  // string.
  HBStreamWithMimeType(IHBStream *stream, const char *mime)
      : stream_(stream), mime_(mime ? mime : "") {
    stream_->upref();
  }

  using Interfaces = HBIfcTable<HBIfc<IHBStream, HBTYPE_IID_IHBOBJ, HBTYPE_IID_IHBSTREAM>,
                                HBIfc<IHBObjMimeType, HBTYPE_IID_IHBOBJMIMETYPE>>;
  const char *getObjMimeType() override { return mime_.c_str(); }

  brerror_t read(void *buffer, int32_t size) override { return stream_->read(buffer, size); }
  brerror_t write(const void *data, int32_t size) override { return stream_->write(data, size); }
  int64_t seek(int64_t offset, int origin) override { return stream_->seek(offset, origin); }
  brerror_t sync() override { return stream_->sync(); }
  // Closing the wrapper closes the wrapped stream too.
  brerror_t close() override { return stream_->close(); }
  int64_t sendTo(IHBStream *destination, int64_t count) override {
    return stream_->sendTo(destination, count);
  }

 private:
  ~HBStreamWithMimeType() override { stream_->dnref(); }

  IHBStream *stream_;
  std::string mime_;
};

// ---------------------------------------------------------------------------
// The parser.

class HBFmtParser final : public HBObject<HBFmtParser, IHBFormatParser, IHBFormatImplSink> {
 public:
  // Takes a reference on the stream and adopts the caller's reference to items. info_.sink points
  // back here, so an implementation's reports land in items_.
  HBFmtParser(IHBStream *stream, IHBFormatImplFact *only, HBMap *items)
      : stream_(stream), only_(only), items_(items) {
    stream_->upref();
    info_.sink = this;
  }

  using Interfaces = HBIfcTable<HBIfc<IHBStream, HBTYPE_IID_IHBOBJ, HBTYPE_IID_IHBSTREAM>>;

  // Feeds the bytes with the file offset they started at, then returns the underlying result
  // unchanged. A parse failure therefore never becomes a read error for the caller. streamPos_
  // tracks the stream only for reads and seeks made through this object.
  brerror_t read(void *buffer, int32_t size) override {
    if (!stream_) return BRERROR_BAD_STATE;
    brerror_t n = stream_->read(buffer, size);
    if (n > 0) {
      int64_t at = streamPos_;
      streamPos_ += n;
      totalRead_ += n;
      feed(static_cast<const uint8_t *>(buffer), n, at);
    }
    return n;
  }
  brerror_t write(const void *data, int32_t size) override {
    return stream_ ? stream_->write(data, size) : BRERROR_BAD_STATE;
  }
  int64_t seek(int64_t offset, int origin) override;
  brerror_t sync() override { return stream_ ? stream_->sync() : BRERROR_BAD_STATE; }
  // Drops the implementation and the result map and sets closed_, which stops feed and
  // notifyItemFound. The stream reference stays until releaseStream or destruction. getFPResultMap
  // fails after this, so the map has to be taken first.
  brerror_t close() override {
    brerror_t rc = stream_ ? stream_->close() : BRERROR_NONE;
    impl_.reset();
    if (items_) items_->dnref();
    items_ = nullptr;
    closed_ = true;
    return rc;
  }
  int64_t sendTo(IHBStream *destination, int64_t count) override {
    return stream_ ? stream_->sendTo(destination, count) : int64_t{BRERROR_BAD_STATE};
  }

  HBFormatParserState_t getFPState() override { return state_; }
  // -1 whenever the parser is not seeking.
  int64_t getFPWantOffset() override { return state_ == HBFP_SEEKING ? target_ : -1; }
  // Hands out a new reference to the live map, which keeps changing while parsing goes on.
  brerror_t getFPResultMap(IHBMap **out) override {
    if (!items_) return BRERROR_NO_ENTRY;
    items_->upref();
    *out = items_;
    return BRERROR_NONE;
  }
  brerror_t doFPFinishParse() override;
  // Only the stream is let go. State and results stay, and the stream methods then return
  // BRERROR_BAD_STATE.
  brerror_t releaseStream() override {
    if (stream_) stream_->dnref();
    stream_ = nullptr;
    return BRERROR_NONE;
  }

  void notifyItemFound(const char *key, hbtype_t type, const void *value) override;

  // For HBFmtParser__newWithFmtImplFact: matches the one factory on the
  // stream's first bytes; the bytes it skips are waited for as after a seek.
  brerror_t matchOnly(const uint8_t *head, int32_t length) {
    takeFileName();
    info_.avail = length;
    info_.data = head;
    info_.offset = 0;
    info_.used = 0;
    info_.wantOffset = -1;
    IHBFormatImpl *impl = nullptr;
    brerror_t rc = only_->matchFormat(&info_, &impl);
    // A factory that reports success without an implementation counts as no match.
    if (rc != BRERROR_NONE || !impl) return rc != BRERROR_NONE ? rc : BRERROR_NO_ENTRY;
    impl_.reset(impl);
    // Bytes the factory consumed while matching are not parsed again. The parser starts SEEKING to
    // that offset, and because the caller's stream was rewound to 0, feed drops the reads up to
    // it.
    int32_t skip = std::clamp(info_.used, 0, length);
    if (skip > 0) {
      target_ = skip;
      state_ = HBFP_SEEKING;
    }
    return BRERROR_NONE;
  }

 private:
  ~HBFmtParser() override {
    if (items_) items_->dnref();
    if (stream_) stream_->dnref();
  }

  // DONE and FAILED are final, and PARSING cannot be entered from PARSING. A refused change is
  // logged and the state stays.
  bool setState(HBFormatParserState_t next) {
    if (state_ == HBFP_DONE || state_ == HBFP_FAILED ||
        (state_ == HBFP_PARSING && next == HBFP_PARSING)) {
      brlog(kTag, BRLOG_ERROR, "Invalid FP state change %d ==> %d\n", state_, next);
      return false;
    }
    state_ = next;
    return true;
  }
  void fail(brerror_t rc) {
    brlog(kTag, BRLOG_DEBUG, "[FMT] ERROR: %d\n", rc);
    setState(HBFP_FAILED);
  }
  // The underlying file's path, when it has one, into info_.fileName.
  void takeFileName();
  // The first factory that matches: its implementation and the bytes to
  // skip, or null.
  IHBFormatImpl *match(const uint8_t *data, int32_t length, int64_t offset, int32_t *pos);
  void feed(const uint8_t *data, int32_t length, int64_t offset);

  IHBStream *stream_;
  IHBFormatImplFact *only_;
  HBFormatImplInfo_t info_ = {};
  std::unique_ptr<IHBFormatImpl> impl_;
  HBMap *items_;
  HBFormatParserState_t state_ = HBFP_PARSING;
  uint8_t carry_[kCarrySize];
  // The number of bytes in carry_, taken from the end of the last block and put in front of the
  // next one.
  int32_t carryLen_ = 0;
  // The file offset the parser waits for while SEEKING.
  int64_t target_ = -1;
  // The underlying stream's position as seen through this object's read and seek.
  int64_t streamPos_ = 0;
  int64_t totalRead_ = 0;
  bool closed_ = false;
  // Cached path of the stream's file; empty until takeFileName finds one.
  char fileName_[4096] = {0};
};

// When a seek interrupts PARSING, target_ becomes the old position. Earlier bytes read again feed
// nothing, and parsing resumes once the stream reaches that point. Seeking past it makes feed
// fail. While already SEEKING, target_ is left alone, so doFPFinishParse can seek straight to it.
int64_t HBFmtParser::seek(int64_t offset, int origin) {
  if (!stream_) return BRERROR_BAD_STATE;
  int64_t before = streamPos_;
  int64_t now = stream_->seek(offset, origin);
  if (now < 0) return now;
  streamPos_ = now;
  if (state_ == HBFP_PARSING) {
    // Bytes read again after seeking back were seen already; the parse
    // resumes where it stood.
    target_ = before;
    setState(HBFP_SEEKING);
  }
  if (state_ == HBFP_SEEKING)
    brlog(kTag, BRLOG_DEBUG2, "[FMT] Syncing after seek: %lld ...> %lld\n", (long long)now,
          (long long)target_);
  return now;
}

void HBFmtParser::takeFileName() {
  // Looked up once. A failing getFilePath leaves the name empty, so implementations get null.
  if (stream_ && !fileName_[0]) {
    void *ifc = nullptr;
    if (stream_->getifc(HBTYPE_IID_IHBFILESTREAM, &ifc) == 0) {
      IHBFileStream *file = static_cast<IHBFileStream *>(ifc);
      if (file->getFilePath(fileName_, sizeof fileName_) < 0) fileName_[0] = '\0';
      file->dnref();
    }
  }
  info_.fileName = fileName_[0] ? fileName_ : nullptr;
}

IHBFormatImpl *HBFmtParser::match(const uint8_t *data, int32_t length, int64_t offset,
                                  int32_t *pos) {
  takeFileName();
  IHBFormatImplFact *all[] = {HBFmtImplFactId3__get(), HBFmtImplFactExif__get(),
                              HBFmtImplFactKXXCProbe__get(), HBFmtImplFactAac__get()};
  IHBFormatImplFact *one[] = {only_};
  // With a single factory, only that factory is tried. Otherwise the list is tried in this fixed
  // order, and the first factory to return an implementation wins.
  IHBFormatImplFact **list = only_ ? one : all;
  size_t count = only_ ? 1 : sizeof all / sizeof all[0];
  for (size_t i = 0; i < count; i++) {
    // info_ is reset for every factory so that no field set by one leaks into the next.
    info_.avail = length;
    info_.data = data;
    info_.offset = offset;
    info_.used = 0;
    info_.wantOffset = -1;
    IHBFormatImpl *impl = nullptr;
    if (list[i]->matchFormat(&info_, &impl) == 0 && impl) {
      *pos = std::clamp(info_.used, 0, length);
      brlog(kTag, BRLOG_DEBUG, "[FMT] Using '%s'\n", list[i]->getDesc());
      return impl;
    }
  }
  return nullptr;
}

void HBFmtParser::feed(const uint8_t *data, int32_t length, int64_t offset) {
  if (closed_ || state_ == HBFP_DONE || state_ == HBFP_FAILED) return;
  if (state_ == HBFP_SEEKING) {
    // While SEEKING, a block wholly before target_ is dropped. A block starting after target_
    // means the wanted bytes went by unseen, so the parse fails. A block spanning target_ is cut
    // to start there: target 5000 and a 4096-byte block at 4096 give skip 904, so 3192 bytes are
    // parsed from 5000.
    if (offset + length <= target_) return;
    if (offset > target_) {
      // The stream moved past the offset the parse needs.
      fail(BRERROR_BAD_STATE);
      return;
    }
    int32_t skip = static_cast<int32_t>(target_ - offset);
    data += skip;
    length -= skip;
    offset = target_;
    brlog(kTag, BRLOG_DEBUG2, "[FMT] Synced after seek: %lld\n", (long long)offset);
    setState(HBFP_PARSING);
  }

  std::vector<uint8_t> joined;
  // The carry is joined in front and offset moves back, so offsets stay file offsets: 10 carried
  // bytes plus a block at 4096 give 4106 bytes at 4086. A carry kept when seek() broke off parsing
  // ends at the old position, which is target_, so it still meets the bytes read from there.
  if (carryLen_ > 0) {
    joined.reserve(static_cast<size_t>(carryLen_ + length));
    joined.assign(carry_, carry_ + carryLen_);
    joined.insert(joined.end(), data, data + length);
    offset -= carryLen_;
    data = joined.data();
    length += carryLen_;
    carryLen_ = 0;
  }

  int32_t pos = 0;
  if (!impl_) {
    impl_.reset(match(data, length, offset, &pos));
    if (!impl_) {
      // A reader taking a few bytes at a time gets its implementation
      // chosen once the carry holds enough of the file's start.
      if (length < kCarrySize) {
        memcpy(carry_, data, static_cast<size_t>(length));
        carryLen_ = length;
      } else {
        // Once the joined start of the file reaches kCarrySize and no factory has matched, the
        // file counts as unsupported.
        fail(BRERROR_NO_ENTRY);
      }
      return;
    }
  }

  // Each turn hands the implementation the rest of the slice with its file offset. used is clamped
  // so pos never leaves the slice.
  while (pos < length && state_ == HBFP_PARSING) {
    info_.avail = length - pos;
    info_.data = data + pos;
    info_.offset = offset + pos;
    info_.used = 0;
    info_.wantOffset = -1;
    brerror_t rc = impl_->parseSlice(&info_);
    int32_t used = std::clamp(info_.used, 0, info_.avail);
    pos += used;
    // BRERROR_OUT_OF_RANGE ends the parse as DONE, not FAILED.
    if (rc == BRERROR_OUT_OF_RANGE) {
      setState(HBFP_DONE);
      return;
    }
    if (rc < 0 && rc != BRERROR_TRY_AGAIN) {
      fail(rc);
      return;
    }
    // A wanted offset behind the consumed bytes cannot be served, so the parse fails. One inside
    // this slice is jumped to directly. One at or past the slice end makes the parser wait in
    // SEEKING, and an offset equal to the end is met by the very next block.
    if (rc == 0 && info_.wantOffset >= 0) {
      int64_t want = info_.wantOffset;
      if (want < offset + pos) {
        fail(BRERROR_BAD_STATE);
        return;
      }
      if (want < offset + length) {
        pos = static_cast<int32_t>(want - offset);
        continue;
      }
      target_ = want;
      setState(HBFP_SEEKING);
      return;
    }
    if (rc == 0 && used > 0) continue;
    // Needs more bytes than this slice holds (or made no progress): carry
    // the rest in front of the next block.
    int32_t rest = length - pos;
    // A tail of kCarrySize bytes or more cannot be carried, so the parse fails instead of
    // stalling.
    if (rest >= kCarrySize) {
      brlog(kTag, BRLOG_ERROR, "[FMT] Can't buffer enough!!\n");
      fail(BRERROR_NO_MEMORY);
      return;
    }
    memcpy(carry_, data + pos, static_cast<size_t>(rest));
    carryLen_ = rest;
    return;
  }
}

// Pumps the stream through this object's own read, so each block passes through feed. It stops
// when the parse is DONE or FAILED, or when a read returns 0 or an error. The result is 0 at end
// of stream, the read's negative error, or BRERROR_NONE when the parse ended first.
brerror_t HBFmtParser::doFPFinishParse() {
  if (!stream_) return BRERROR_BAD_STATE;
  std::vector<uint8_t> block(kBlockSize);
  brerror_t rc = BRERROR_NONE;
  while (state_ != HBFP_DONE && state_ != HBFP_FAILED) {
    // Only a target ahead of the stream is sought; anything else is reached by reading on.
    if (state_ == HBFP_SEEKING && target_ > streamPos_) {
      brlog(kTag, BRLOG_DEBUG, "[FMT] Parser wants offset %lld\n", (long long)target_);
      // A stream that cannot seek is read on; its bytes are ignored until
      // the wanted offset.
      seek(target_, HBSEEK_SET);
    }
    brerror_t n = read(block.data(), kBlockSize);
    if (n <= 0) {
      // A file shorter than the carry never had its implementation chosen:
      // nothing more will come to match it.
      if (n == 0 && !impl_ && state_ == HBFP_PARSING) fail(BRERROR_NO_ENTRY);
      rc = n;
      break;
    }
  }
  brlog(kTag, BRLOG_DEBUG, "[FMT] Done pumping, fpstate=%d, tnr=%lld\n", state_,
        (long long)totalRead_);
  return rc;
}

// Strings are stored with leading and trailing spaces and tabs removed, so "  Title\t" becomes
// "Title", and blank strings are dropped. Other types are stored as given. A failed store is only
// logged, so one bad item does not stop the parse.
void HBFmtParser::notifyItemFound(const char *key, hbtype_t type, const void *value) {
  if (closed_) {
    brlog(kTag, BRLOG_DEBUG, "notifyItemFound: CLOSED\n");
    return;
  }
  // A null key or value is ignored.
  if (!key || !value) return;
  brerror_t rc;
  if (type != HBTYPE_STRING) {
    rc = items_->setAtKey(key, type, value, 0);
  } else {
    const char *text = static_cast<const char *>(value);
    const char *end = text + strlen(text);
    while (*text == ' ' || *text == '\t') text++;
    while (end > text && (end[-1] == ' ' || end[-1] == '\t')) end--;
    if (end == text) return;
    std::string trimmed(text, end);
    rc = items_->setAtKey(key, trimmed.c_str(), 0);
  }
  if (rc != BRERROR_NONE)
    brlog(kTag, BRLOG_WARNING, "notifyItemFound: '%s' not stored: %d\n", key, rc);
}

// A parser with its empty result map; null when memory runs out.
HBFmtParser *newParser(IHBStream *stream, IHBFormatImplFact *only) {
  // A map left without an allocator is released and counts as out of memory.
  HBMap *items = new (std::nothrow) HBMap("FMTITEMS", kItemsArenaStep, kItemsArenaStep, nullptr);
  if (!items) return nullptr;
  if (!items->getAllocator()) {
    items->dnref();
    return nullptr;
  }
  HBFmtParser *parser = new (std::nothrow) HBFmtParser(stream, only, items);
  // If the parser cannot be created, the map's only reference is dropped. Otherwise the parser
  // owns it.
  if (!parser) items->dnref();
  return parser;
}

}  // namespace

// The MIME check comes first and is an exact, case-sensitive match, so an unlisted type gives
// BRERROR_UNSUPPORTED even when the stream is null. A null mime skips the check. The parser picks
// its implementation later, from the first bytes read through it.
brerror_t HBFmtParser__new(IHBStream *stream, const char *mime, IHBFormatParser **out) {
  static const char *const accepted[] = {"image/jpeg",  "image/jpg", "audio/mpeg",
                                         "audio/mpg",   "audio/aac", "audio/mp4",
                                         "audio/x-m4a", "video/mp4", "video/quicktime"};
  if (mime) {
    bool known = false;
    for (const char *m : accepted) known = known || strcmp(m, mime) == 0;
    if (!known) return BRERROR_UNSUPPORTED;
  }
  if (!stream || !out) return BRERROR_INVALID_ARGUMENT;
  HBFmtParser *parser = newParser(stream, nullptr);
  if (!parser) return BRERROR_NO_MEMORY;
  *out = parser;
  return BRERROR_NONE;
}

// Needs a seekable stream. It reads up to kBlockSize bytes from the start, looping over short
// reads, then rewinds to 0 so the caller's reads through the parser begin at the file start. These
// head reads go straight to the stream and are not fed. Any seek or read error is returned
// unchanged.
brerror_t HBFmtParser__newWithFmtImplFact(IHBStream *stream, IHBFormatImplFact *factory,
                                          IHBFormatParser **out) {
  if (!stream || !factory || !out) return BRERROR_INVALID_ARGUMENT;
  int64_t start = stream->seek(0, HBSEEK_SET);
  if (start < 0) return static_cast<brerror_t>(start);
  std::vector<uint8_t> head(kBlockSize);
  int32_t got = 0;
  while (got < kBlockSize) {
    brerror_t n = stream->read(head.data() + got, kBlockSize - got);
    if (n < 0) return n;
    if (n == 0) break;
    got += n;
  }
  int64_t back = stream->seek(0, HBSEEK_SET);
  if (back < 0) return static_cast<brerror_t>(back);
  // If matching fails, HBRef releases the parser, and with it the map and the stream reference.
  HBRef<HBFmtParser> parser(newParser(stream, factory));
  if (!parser) return BRERROR_NO_MEMORY;
  brerror_t rc = parser->matchOnly(head.data(), got);
  if (rc != BRERROR_NONE) return rc;
  *out = parser.release();
  return BRERROR_NONE;
}

brerror_t HBStreamWithMimeType__new(IHBStream *stream, const char *mimeType, IHBStream **out) {
  if (!stream || !out) return BRERROR_INVALID_ARGUMENT;
  HBStreamWithMimeType *wrapped = new (std::nothrow) HBStreamWithMimeType(stream, mimeType);
  if (!wrapped) return BRERROR_NO_MEMORY;
  *out = wrapped;
  return BRERROR_NONE;
}

brerror_t hbfmt__newPictureStream(uint32_t expected, IHBMemStream **out) {
  // Sizes come from the file: a header that claims gigabytes must not
  // reserve them before a byte of the picture has arrived.
  const uint32_t reserve = std::min(expected, kPictureReserveMax);
  return HBMemStream__new(out, nullptr, reserve,
                          HBSTREAM_READ | HBSTREAM_WRITE | HBMEMSTREAM_ALLOC | HBMEMSTREAM_GROW);
}

// Converts a UTC calendar time to milliseconds since 1970-01-01 and returns false for fields out
// of range. Each day is bounded by its month's longest length, 29 for February. Second 60 is
// accepted and gives the same value as second 0 of the next minute.
bool hbfmt__utcToMs(int year, int month, int day, int hour, int minute, int second, int64_t *ms) {
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > kDays[month - 1] ||
      hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60) {
    return false;
  }
  // Days from 1970-01-01 of a proleptic Gregorian date (era arithmetic).
  int64_t y = year - (month <= 2 ? 1 : 0);
  // Years start on March 1, so January and February belong to the year before and the leap day
  // comes last. 146097 is the number of days in 400 Gregorian years, and 719468 is the number of
  // days from 0000-03-01 to 1970-01-01. For 1970-01-01: y 1969, era 4, yoe 369, doy 306, doe
  // 135080, so days = 584388 + 135080 - 719468 = 0.
  int64_t era = y / 400;
  int64_t yoe = y - era * 400;
  // doy counts days from March 1. For March the month term is 0, giving day - 1. For January it is
  // 10, giving (1530 + 2) / 5 = 306 plus day - 1.
  int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  int64_t days = era * 146097 + doe - 719468;
  *ms = ((days * 24 + hour) * 60 + minute) * 60000 + static_cast<int64_t>(second) * 1000;
  return true;
}

// Points *p at `need` bytes at file offset `at` in the current slice, and on success moves used
// past them. If `at` lies past the slice, it sets wantOffset and returns 1. If `at` lies before
// the slice, it returns BRERROR_BAD_STATE. If the bytes start in the slice but are cut short, used
// becomes their start and BRERROR_TRY_AGAIN makes feed carry them. Example: a 100-byte slice at
// 1000, at 1090, need 20 leaves only 10 bytes, so used is 90.
brerror_t hbfmt__at(HBFormatImplInfo_t *info, int64_t at, int32_t need, const uint8_t **p) {
  if (at < info->offset) return BRERROR_BAD_STATE;
  int64_t index = at - info->offset;
  if (index >= info->avail) {
    info->wantOffset = at;
    return 1;
  }
  int32_t i = static_cast<int32_t>(index);
  if (need > info->avail - i) {
    info->used = i;
    return BRERROR_TRY_AGAIN;
  }
  *p = info->data + i;
  info->used = i + need;
  return BRERROR_NONE;
}

// Like hbfmt__at, but takes whatever remains of the slice from `at` and leaves used alone.
brerror_t hbfmt__span(HBFormatImplInfo_t *info, int64_t at, const uint8_t **p, int32_t *count) {
  if (at < info->offset) return BRERROR_BAD_STATE;
  int64_t index = at - info->offset;
  if (index >= info->avail) {
    info->wantOffset = at;
    return 1;
  }
  *p = info->data + index;
  *count = info->avail - static_cast<int32_t>(index);
  return BRERROR_NONE;
}

namespace {

// Hands the slice's bytes from *pos up to file offset `end` to take(p, n)
// piece by piece, moving *pos and info->used past each piece it accepts:
// 1 at `end` or when take refuses a piece, else parseSlice's answer.
template <typename Take>
brerror_t consumeUpTo(HBFormatImplInfo_t *info, int64_t *pos, int64_t end, Take take) {
  while (*pos < end) {
    const uint8_t *p;
    int32_t n;
    brerror_t rc = hbfmt__span(info, *pos, &p, &n);
    // When the slice runs out, span has set wantOffset to the slice's end. Returning 0 then makes
    // feed wait in SEEKING for the next block at that offset.
    if (rc != 0) return rc == 1 ? 0 : rc;
    int32_t count = end - *pos < n ? static_cast<int32_t>(end - *pos) : n;
    if (!take(p, count)) return 1;
    *pos += count;
    // used follows *pos, so feed carries none of the bytes already taken.
    info->used = static_cast<int32_t>(*pos - info->offset);
  }
  return 1;
}

}  // namespace

// Appends the bytes up to `end` to *out across as many slices as needed, resuming from *pos on
// each call.
brerror_t hbfmt__gather(HBFormatImplInfo_t *info, int64_t *pos, int64_t end,
                        std::vector<uint8_t> *out) {
  return consumeUpTo(info, pos, end, [out](const uint8_t *p, int32_t n) {
    out->insert(out->end(), p, p + n);
    return true;
  });
}

// Writes the bytes up to `end` into *picture. A short write releases the picture, nulls *picture
// and stops the copy with 1, so callers must test *picture before using it.
brerror_t hbfmt__fillPicture(HBFormatImplInfo_t *info, int64_t *pos, int64_t end,
                             IHBMemStream **picture) {
  return consumeUpTo(info, pos, end, [picture](const uint8_t *p, int32_t n) {
    if ((*picture)->write(p, n) == n) return true;
    // A picture that cannot be stored is dropped.
    (*picture)->dnref();
    *picture = nullptr;
    return false;
  });
}

// Rewinds the picture so readers start at its first byte, then reports it under "vqz-tn" with the
// given MIME type. If the rewind or the wrapping fails, nothing is reported. The wrapper's
// reference is released after the call, and the caller keeps its own reference to the picture.
void hbfmt__reportPicture(IHBFormatImplSink *sink, IHBMemStream *picture, const char *mime) {
  IHBStream *withType = nullptr;
  if (picture->seek(0, HBSEEK_SET) == 0 &&
      HBStreamWithMimeType__new(picture, mime, &withType) == 0) {
    sink->notifyItemFound("vqz-tn", HBTYPE_IID_IHBSTREAM, static_cast<IHBObj *>(withType));
    withType->dnref();
  }
}

// The hash goes through notifyItemFound as a string item, so it is trimmed and stored like any
// other string.
void hbfmt__reportAlbumHash(IHBFormatImplSink *sink, const std::string &text) {
  char hash[32];
  HBDHT__generateHash(reinterpret_cast<const unsigned char *>(text.data()),
                      static_cast<int>(text.size()), hash, sizeof hash, 0);
  sink->notifyItemFound("vqz-UniqueAlbumID", HBTYPE_STRING, hash);
}
