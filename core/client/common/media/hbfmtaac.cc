// HBFmtImplAac: creation time, music tags and cover picture from the boxes
// of an MP4 file. Only the path moov > mvhd and moov > udta > meta > ilst >
// item > data/mean/name is entered; every other box is skipped by asking the
// parser for the offset after it, so a large "mdat" is never read.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/brlog.h"
#include "hbfmt_impl.h"

namespace {

// Tag under which every log line of this parser is written.
const char kTag[] = "MP4";
// Bound on the stack of entered boxes. The only path entered is moov > udta > meta > ilst > item,
// so it is at most five deep; a deeper push fails with BRERROR_NO_SPACE.
constexpr int kMaxDepth = 9;
constexpr size_t kTextSize = 4096;
// MP4 times count seconds from 1904. For example, 3600000000 - 2082844800 gives 1517155200 Unix
// seconds, which is reported as 1517155200000 ms.
constexpr int64_t kMp4EpochOffset = 2082844800;  // seconds from 1904 to 1970

// The step that parseSlice resumes at, stored in step_ so that a slice may end in the middle of a
// header, a payload or a picture.
enum Step { kBoxHeader, kLeaf, kGather, kImage };

// Packs the four bytes big-endian, the order in which hbfmt__be32 reads a box type, so
// fourcc("moov") equals the be32 of the bytes m, o, o, v.
uint32_t fourcc(const char *t) {
  return static_cast<uint32_t>(static_cast<uint8_t>(t[0])) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(t[1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(t[2])) << 8 | static_cast<uint8_t>(t[3]);
}

const uint32_t kMoov = fourcc("moov"), kMvhd = fourcc("mvhd"), kUdta = fourcc("udta"),
               kMeta = fourcc("meta"), kIlst = fourcc("ilst"), kData = fourcc("data"),
               kMean = fourcc("mean"), kName = fourcc("name"), kNam = fourcc("\xA9nam"),
               kArt = fourcc(
                   "\xA9"
                   "ART"),
               kAlb = fourcc(
                   "\xA9"
                   "alb"),
               kGen = fourcc("\xA9gen"), kGnre = fourcc("gnre"), kTrkn = fourcc("trkn"),
               kPlid = fourcc("plID"), kCovr = fourcc("covr"), kFree = fourcc("----");

// The ilst children that are entered. Their "data" boxes are read, plus "mean" and "name" under
// "----"; every other item is skipped whole.
bool isItem(uint32_t t) {
  return t == kNam || t == kArt || t == kAlb || t == kGen || t == kGnre || t == kTrkn ||
         t == kPlid || t == kCovr || t == kFree;
}

// A box by file offsets: start is its size field, end is one past its last byte.
struct Box {
  int64_t start;
  int64_t end;
  uint32_t type;
};

class HBFmtImplAac final : public IHBFormatImpl {
 public:
  // `start` is the offset of the ftyp box (matchFormat sets used to 0), so the first header read
  // is ftyp's own, which is then skipped.
  HBFmtImplAac(int64_t start, IHBFormatImplSink *sink) : sink_(sink), pos_(start) {}
  // Still held only when the implementation is destroyed in the middle of a picture.
  ~HBFmtImplAac() override {
    if (picture_) picture_->dnref();
  }

  // Steps run while they return 1. Anything else goes to the parser: 0 to wait for a later slice
  // or a seek, a partial-data code, or an error, including BRERROR_OUT_OF_RANGE once the movie box
  // ends.
  brerror_t parseSlice(HBFormatImplInfo_t *info) override {
    for (;;) {
      brerror_t rc;
      switch (step_) {
        case kBoxHeader: rc = boxHeader(info); break;
        case kLeaf: rc = leaf(info); break;
        case kGather: rc = gather(info); break;
        case kImage: rc = image(info); break;
      }
      if (rc != 1) return rc;
    }
  }

 private:
  int depth() const { return static_cast<int>(stack_.size()); }
  uint32_t parentType() const { return stack_.empty() ? 0 : stack_.back().type; }

  // Each step returns 1 to go on in this slice, or parseSlice's answer.
  brerror_t boxHeader(HBFormatImplInfo_t *info) {
    // Closes every box whose end pos_ has reached, innermost first. A child ending exactly at its
    // parent's end closes both in one pass.
    while (!stack_.empty() && pos_ >= stack_.back().end) {
      bool moovDone = stack_.back().type == kMoov;
      stack_.pop_back();
      // Nothing outside the movie box is read: the parse is complete.
      if (moovDone) return BRERROR_OUT_OF_RANGE;
    }
    const uint8_t *p;
    brerror_t rc = hbfmt__at(info, pos_, 8, &p);
    // hbfmt__at's 1 (header beyond the slice, wantOffset set) becomes 0 so the parser seeks there;
    // other codes pass through.
    if (rc != 0) return rc == 1 ? 0 : rc;
    uint64_t size = hbfmt__be32(p);
    uint32_t type = hbfmt__be32(p + 4);
    int64_t header = 8;
    // A size of 0 ends the parse.
    if (size == 0) return BRERROR_OUT_OF_RANGE;
    // Size 1 means a 64-bit size follows the type. All 16 bytes are asked for at the same pos_,
    // since the first call only guaranteed 8.
    if (size == 1) {
      if ((rc = hbfmt__at(info, pos_, 16, &p)) != 0) return rc == 1 ? 0 : rc;
      size = hbfmt__be64(p + 8);
      header = 16;
    }
    // Top-level boxes are unbounded. A nested box must fit its parent: with the parent ending at
    // 1000, a box at 990 of size 16 fails and one of size 10 passes.
    const int64_t parentEnd = stack_.empty() ? INT64_MAX : stack_.back().end;
    if (size < static_cast<uint64_t>(header) || size > static_cast<uint64_t>(parentEnd - pos_)) {
      brlog(kTag, BRLOG_DEBUG, "[%d]Box Check: Beyond end of parent box! [%d]%lld < [%d]%lld\n",
            depth(), depth(), (long long)parentEnd, depth() + 1,
            (long long)(pos_ + static_cast<int64_t>(size)));
      return BRERROR_OUT_OF_RANGE;
    }
    box_ = {pos_, pos_ + static_cast<int64_t>(size), type};
    content_ = pos_ + header;
    const uint32_t parent = parentType();
    bool descend = (depth() == 0 && type == kMoov) || (parent == kMoov && type == kUdta) ||
                   (parent == kUdta && type == kMeta) || (parent == kMeta && type == kIlst) ||
                   (parent == kIlst && isItem(type));
    bool leaf = (parent == kMoov && type == kMvhd) ||
                (isItem(parent) &&
                 (type == kData || ((type == kMean || type == kName) && parent == kFree)));
    if (descend) {
      if (depth() >= kMaxDepth) {
        brlog(kTag, BRLOG_DEBUG, "[%d]Box Push: Too deep!\n", depth());
        return BRERROR_NO_SPACE;
      }
      // Each "----" item starts with both flags cleared, so a previous freeform item's mean/name
      // cannot count for it.
      if (type == kFree) meanMatched_ = nameMatched_ = false;
      stack_.push_back(box_);
      // "meta" is a full box: its version and flags come before its children.
      pos_ = content_ + (type == kMeta ? 4 : 0);
      return 1;
    }
    if (leaf) {
      pos_ = content_;
      step_ = kLeaf;
      return 1;
    }
    // Only logs. Setting pos_ past the box makes the next hbfmt__at ask the parser for that
    // offset, so the box's bytes are never read.
    if (box_.end > info->offset + info->avail) {
      brlog(kTag, BRLOG_DEBUG2, "[%d]Box Skip: Ask for offset %lld+%lld\n", depth(),
            (long long)box_.start, (long long)(box_.end - box_.start));
    }
    pos_ = box_.end;
    return 1;
  }

  brerror_t leaf(HBFormatImplInfo_t *info) {
    const int64_t length = box_.end - content_;
    const uint8_t *p;
    brerror_t rc;
    if (box_.type == kMvhd) {
      if (length < 1) return skipBox();
      // Version byte first: version 0 keeps a 32-bit creation time at byte 4 (8 bytes needed),
      // version 1 a 64-bit one (12 bytes).
      if ((rc = hbfmt__at(info, pos_, 1, &p)) != 0) return rc == 1 ? 0 : rc;
      int version = p[0];
      int32_t need = version == 0 ? 8 : 12;
      if (version > 1) {
        brlog(kTag, BRLOG_DEBUG, "[%d]Box 'mvhd': Skipping unknown version: %d\n", depth(),
              version);
        return skipBox();
      }
      if (length < need) return skipBox();
      if ((rc = hbfmt__at(info, pos_, need, &p)) != 0) return rc == 1 ? 0 : rc;
      uint64_t created = version == 0 ? hbfmt__be32(p + 4) : hbfmt__be64(p + 4);
      // 0 is what writers put when they know no time.
      if (created > 0 && created < static_cast<uint64_t>(INT64_MAX / 1000)) {
        char text[32];
        snprintf(text, sizeof text, "%" PRId64,
                 (static_cast<int64_t>(created) - kMp4EpochOffset) * 1000);
        sink_->notifyItemFound("EXIF-DateTimeOriginal", HBTYPE_STRING, text);
      }
      return skipBox();
    }
    if (box_.type == kMean || box_.type == kName) {
      // Four bytes of version and flags precede the 16- or 15-character name. A box of any other
      // length leaves the flag as it was.
      const int64_t expected = box_.type == kMean ? 20 : 19;
      if (length == expected) {
        if ((rc = hbfmt__at(info, pos_, static_cast<int32_t>(expected), &p)) != 0)
          return rc == 1 ? 0 : rc;
        if (box_.type == kMean) {
          meanMatched_ = memcmp(p + 4, "com.apple.iTunes", 16) == 0;
        } else {
          nameMatched_ = memcmp(p + 4, "iTunes_CDDB_IDs", 15) == 0;
        }
      }
      return skipBox();
    }
    // "data": type indicator with the kind in its last byte, then a locale.
    if (length < 8) return skipBox();
    if ((rc = hbfmt__at(info, pos_, 8, &p)) != 0) return rc == 1 ? 0 : rc;
    // Only the last byte of the type indicator selects how the payload is read.
    kind_ = p[3];
    pos_ += 8;
    const uint32_t item = parentType();
    const int64_t payload = box_.end - pos_;
    if (kind_ == 13 || kind_ == 14) {
      // Kinds 13 and 14 are taken only under covr and only for the first picture. Just 4 bytes are
      // gathered, enough to recognise the image before streaming it.
      if (item != kCovr || pictureTaken_ || payload <= 0) return skipBox();
      gatherUpTo(4);
      imageNext_ = true;
      return 1;
    }
    // Kind 1 gathers up to kTextSize - 1 = 4095 bytes of text; kinds 0 and 21 gather up to 64
    // bytes for trkn, gnre and plID.
    if (kind_ == 1 || kind_ == 0 || kind_ == 21) {
      gatherUpTo(kind_ == 1 ? kTextSize - 1 : 64);
      imageNext_ = false;
      return 1;
    }
    return skipBox();
  }

  void gatherUpTo(size_t cap) {
    gathered_.clear();
    int64_t payload = box_.end - pos_;
    // For example, a 10000-byte text payload gathers 4095 bytes; skipBox later jumps over the
    // rest.
    gatherEnd_ = pos_ + (payload < static_cast<int64_t>(cap) ? payload : static_cast<int64_t>(cap));
    step_ = kGather;
  }

  brerror_t skipBox() {
    pos_ = box_.end;
    step_ = kBoxHeader;
    return 1;
  }

  brerror_t gather(HBFormatImplInfo_t *info) {
    // Returns 1 only once gatherEnd_ is reached; until then hbfmt__gather's 0 or -5 goes back
    // through parseSlice.
    brerror_t rc = hbfmt__gather(info, &pos_, gatherEnd_, &gathered_);
    if (rc != 1) return rc;
    if (imageNext_) return startImage();
    item();
    return skipBox();
  }

  brerror_t startImage() {
    const uint8_t *p = gathered_.data();
    if (gathered_.size() >= 3 && p[0] == 0xFF && p[1] == 0xD8 && p[2] == 0xFF) {
      mime_ = "image/jpeg";
    } else if (gathered_.size() >= 4 && p[0] == 0x89 && memcmp(p + 1, "PNG", 3) == 0) {
      mime_ = "image/png";
    } else {
      brlog(kTag, BRLOG_DEBUG, "[%d]Box 'covr': unknown image\n", depth());
      brlog_hexdump(kTag, BRLOG_DEBUG, p, gathered_.size(), 0);
      return skipBox();
    }
    // Sized to the whole image; a picture that cannot be stored is dropped.
    const int32_t head = static_cast<int32_t>(gathered_.size());
    // Room for the whole image: the gathered head plus the rest of the box, capped at UINT32_MAX.
    // For example, 4 + 50000 = 50004.
    if (hbfmt__newPictureStream(
            static_cast<uint32_t>(std::min<int64_t>(box_.end - pos_ + head, UINT32_MAX)),
            &picture_) != BRERROR_NONE) {
      return skipBox();
    }
    // Set as soon as the stream exists, so a failed first write still keeps later covr data from
    // being tried.
    pictureTaken_ = true;
    if (picture_->write(gathered_.data(), head) != head) {
      picture_->dnref();
      picture_ = nullptr;
      return skipBox();
    }
    step_ = kImage;
    return 1;
  }

  brerror_t image(HBFormatImplInfo_t *info) {
    // hbfmt__fillPicture may release picture_ and null it when storing fails; then nothing is
    // reported.
    brerror_t rc = hbfmt__fillPicture(info, &pos_, box_.end, &picture_);
    if (rc != 1) return rc;
    if (picture_) {
      hbfmt__reportPicture(sink_, picture_, mime_.c_str());
      picture_->dnref();
      picture_ = nullptr;
    }
    return skipBox();
  }

  void item() {
    const uint32_t item = parentType();
    const uint8_t *p = gathered_.data();
    const size_t n = gathered_.size();
    if (kind_ == 1) {
      std::string text(reinterpret_cast<const char *>(p), n);
      // Assigning from c_str() cuts the text at its first zero byte.
      text = text.c_str();  // a zero byte ends the text
      const char *key = item == kNam    ? "title"
                        : item == kArt  ? "artist"
                        : item == kAlb  ? "album"
                        : item == kGen  ? "genre"
                        : item == kTrkn ? "originalTrackNumber"
                                        : nullptr;
      if (key) {
        sink_->notifyItemFound(key, HBTYPE_STRING, text.c_str());
      } else if (item == kFree && meanMatched_ && nameMatched_ && !text.empty()) {
        hbfmt__reportAlbumHash(sink_, text);
      }
      return;
    }
    char text[64];
    if (item == kTrkn) {
      if (n < 6) {
        brlog(kTag, BRLOG_DEBUG, "Malformed track number!\n");
        return;
      }
      // Numbers come from bytes 2 and 4. For example, 00 00 00 03 00 0C gives "3/12".
      snprintf(text, sizeof text, "%hu/%hu", hbfmt__be16(p + 2), hbfmt__be16(p + 4));
      sink_->notifyItemFound("originalTrackNumber", HBTYPE_STRING, text);
    } else if (item == kGnre && n >= 2) {
      // The stored number is one above the ID3v1 index: 1 gives index 0, "Blues", while 0 gives
      // -1, "Unknown".
      sink_->notifyItemFound("genre", HBTYPE_STRING, id3v1__genreName(hbfmt__be16(p) - 1));
    } else if (item == kPlid && n >= 8) {
      // The first 8 payload bytes as 16 hex digits form the album identity text.
      snprintf(text, sizeof text, "%02X%02X%02X%02X%02X%02X%02X%02X", p[0], p[1], p[2], p[3], p[4],
               p[5], p[6], p[7]);
      hbfmt__reportAlbumHash(sink_, text);
    }
  }

  IHBFormatImplSink *sink_;
  // File offset of the next byte this implementation needs; it survives between slices.
  int64_t pos_;
  Step step_ = kBoxHeader;
  std::vector<Box> stack_;
  Box box_ = {0, 0, 0};
  // Offset just past the current box's header, where a leaf's content begins.
  int64_t content_ = 0;
  int kind_ = 0;
  bool meanMatched_ = false, nameMatched_ = false;
  bool imageNext_ = false;
  int64_t gatherEnd_ = 0;
  std::vector<uint8_t> gathered_;
  std::string mime_;
  IHBMemStream *picture_ = nullptr;
  bool pictureTaken_ = false;
};

class HBFmtImplFactAac final : public IHBFormatImplFact {
 public:
  brerror_t matchFormat(HBFormatImplInfo_t *info, IHBFormatImpl **impl) override {
    // The first box type must sit at bytes 4 to 7; at least 12 bytes must be in the slice.
    if (info->avail < 12 || memcmp(info->data + 4, "ftyp", 4) != 0) return BRERROR_NO_ENTRY;
    info->used = 0;
    *impl = new (std::nothrow) HBFmtImplAac(info->offset, info->sink);
    return *impl ? BRERROR_NONE : BRERROR_NO_MEMORY;
  }
  const char *getDesc() override { return "MP4"; }
};

}  // namespace

IHBFormatImplFact *HBFmtImplFactAac__get() {
  // A function-local static, so C++ initialises the single factory once, even when several threads
  // call this at the same time.
  static HBFmtImplFactAac factory;
  return &factory;
}
