// HBFmtImplExif: camera, capture time and position from the EXIF block of
// a JPEG photo. The TIFF structure is walked forward only: after each
// directory the parse moves to the nearest remembered offset ahead of it
// (a sub-directory or a value), so the rest of the photo is never read.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/brlog.h"
#include "hbfmt_impl.h"

namespace {

// Tag passed to every brlog call in this file.
const char kTag[] = "EXIF";

// Offsets remembered from directory entries to be visited later; the order of the names is also
// the index into slots_ and counts_.
enum Slot { kMake, kModel, kDate, kLatitude, kLongitude, kExifDir, kGpsDir, kSlotCount };
enum Dir { kFirstDir, kExifSubDir, kGpsSubDir };
enum Step { kMarker, kTiffHeader, kDirCount, kDirEntry, kNext, kValue };

// Each parseSlice call consumes as many steps as the available data allows and keeps its place in
// pos_ and step_ between calls.
class HBFmtImplExif final : public IHBFormatImpl {
 public:
  // start is the absolute offset of the APP1 marker that matchFormat found; every slot starts
  // empty at -1.
  HBFmtImplExif(int64_t start, IHBFormatImplSink *sink) : sink_(sink), pos_(start) {
    for (auto &s : slots_) s = -1;
  }

  brerror_t parseSlice(HBFormatImplInfo_t *info) override {
    for (;;) {
      const uint8_t *p = nullptr;
      brerror_t rc;
      switch (step_) {
        case kMarker:
          // Needs the 2-byte marker, the 2-byte length and "Exif\0\0". A result of 1 from
          // hbfmt__at becomes 0 for the caller, and any other nonzero code is returned as it is.
          if ((rc = hbfmt__at(info, pos_, 10, &p)) != 0) return rc == 1 ? 0 : rc;
          if (p[0] != 0xFF || p[1] != 0xE1 || memcmp(p + 4, "Exif\0\0", 6) != 0)
            return BRERROR_NO_ENTRY;
          pos_ += 10;
          // All offsets in TIFF entries are relative to the TIFF header, which base_ now marks.
          base_ = pos_;
          step_ = kTiffHeader;
          break;
        case kTiffHeader: {
          if ((rc = hbfmt__at(info, pos_, 8, &p)) != 0) return rc == 1 ? 0 : rc;
          if (p[0] == 'M' && p[1] == 'M') {
            bigEndian_ = true;
          } else if (p[0] == 'I' && p[1] == 'I') {
            bigEndian_ = false;
          } else {
            brlog(kTag, BRLOG_DEBUG, "Exif TIFF header missing!\n");
            return BRERROR_NO_ENTRY;
          }
          // The byte order must be set first, because u16 and u32 read through bigEndian_.
          if (u16(p + 2) != 42) {
            brlog(kTag, BRLOG_DEBUG, "Exif TIFF header corrupted!\n");
            return BRERROR_NO_ENTRY;
          }
          int64_t first = base_ + u32(p + 4);
          // The first directory must lie beyond the 8-byte header just read; an offset pointing
          // back into it or before it is refused.
          if (first < pos_ + 8) return BRERROR_NO_ENTRY;
          pos_ = first;
          dir_ = kFirstDir;
          step_ = kDirCount;
          break;
        }
        case kDirCount:
          if ((rc = hbfmt__at(info, pos_, 2, &p)) != 0) return rc == 1 ? 0 : rc;
          entriesLeft_ = u16(p);
          pos_ += 2;
          // A directory with zero entries goes straight to choosing the next offset.
          step_ = entriesLeft_ ? kDirEntry : kNext;
          break;
        case kDirEntry:
          if ((rc = hbfmt__at(info, pos_, 12, &p)) != 0) return rc == 1 ? 0 : rc;
          entry(p);
          pos_ += 12;
          // The 4-byte next-directory offset after the entries is not read; kNext picks from the
          // remembered slots instead.
          if (--entriesLeft_ == 0) step_ = kNext;
          break;
        case kNext:
          // When nothing remembered lies ahead, the walk is over and BRERROR_OUT_OF_RANGE is
          // returned.
          if (!next()) return BRERROR_OUT_OF_RANGE;
          break;
        case kValue: {
          // The size is fixed before the read, so hbfmt__at can ask for exactly the bytes that
          // value() uses.
          int32_t need = valueSize();
          if ((rc = hbfmt__at(info, pos_, need, &p)) != 0) return rc == 1 ? 0 : rc;
          value(p, need);
          pos_ += need;
          step_ = kNext;
          break;
        }
      }
    }
  }

 private:
  uint16_t u16(const uint8_t *p) const { return bigEndian_ ? hbfmt__be16(p) : hbfmt__le16(p); }
  uint32_t u32(const uint8_t *p) const { return bigEndian_ ? hbfmt__be32(p) : hbfmt__le32(p); }

  // Text of at most `count` bytes (less than 5: inside the entry) up to its
  // first zero byte.
  void report(const char *key, const uint8_t *p, uint32_t count) {
    char text[100];
    // Copies at most 99 bytes so the terminator always fits. An inline value of count 4 copies all
    // four bytes, and any zero among them ends the reported text early.
    size_t n = count < sizeof text - 1 ? count : sizeof text - 1;
    memcpy(text, p, n);
    text[n] = '\0';
    sink_->notifyItemFound(key, HBTYPE_STRING, text);
  }

  void remember(Slot slot, const uint8_t *p, uint32_t count) {
    // Bytes 8 to 11 of an entry hold the value's offset from base_ when the value does not fit
    // inside the entry.
    slots_[slot] = base_ + u32(p + 8);
    counts_[slot] = count;
  }

  void textTag(Slot slot, const char *key, const char *name, uint16_t format, uint32_t count,
               const uint8_t *p) {
    // Format 2 is ASCII in the TIFF standard; any other format is logged and skipped.
    if (format != 2) {
      brlog(kTag, BRLOG_DEBUG, "EXIF %s: Tag Format: %x\n", name, format);
      return;
    }
    // A count up to 4 bytes is stored inside the entry itself: "LG" plus its terminator is 3 bytes
    // and is read inline, while "Sony" plus its terminator is 5 bytes and is read from its offset.
    if (count < 5) {
      if (slot == kDate) {
        dateText(p + 8, count);
      } else {
        report(key, p + 8, count);
      }
    } else {
      remember(slot, p, count);
    }
  }

  void entry(const uint8_t *p) {
    uint16_t tag = u16(p);
    uint16_t format = u16(p + 2);
    // Each entry is 12 bytes: tag, format, count, and then a value or offset.
    uint32_t count = u32(p + 4);
    switch (dir_) {
      case kFirstDir:
        if (tag == 271) textTag(kMake, "EXIF-Make", "Make", format, count, p);
        if (tag == 272) textTag(kModel, "EXIF-Model", "Model", format, count, p);
        // Pointers to the Exif and GPS sub-directories must be format 4, a 32-bit offset.
        if (tag == 34665 || tag == 34853) {
          if (format != 4) {
            brlog(kTag, BRLOG_DEBUG, "EXIF %s: Tag Format: %x\n",
                  tag == 34665 ? "ExifIFD" : "GPSIFD", format);
          } else {
            remember(tag == 34665 ? kExifDir : kGpsDir, p, count);
          }
        }
        break;
      case kExifSubDir:
        // 34858 TimeZoneOffset is not used: EXIF times are taken as UTC.
        if (tag == 36867)
          textTag(kDate, "EXIF-DateTimeOriginal", "DateTimeOriginal", format, count, p);
        break;
      case kGpsSubDir:
        if (tag == 1 || tag == 3) {
          if (format != 2) {
            brlog(kTag, BRLOG_DEBUG, "EXIF GPS%sRef: Tag Format: %x\n",
                  tag == 1 ? "Latitude" : "Longitude", format);
          } else if (tag == 1) {
            // The reference letter sits inline at byte 8; any letter other than 'N' (for latitude)
            // or 'E' (for longitude) makes the sign negative.
            latitudeSign_ = p[8] == 'N' ? 1 : -1;
          } else {
            longitudeSign_ = p[8] == 'E' ? 1 : -1;
          }
        }
        if (tag == 2 || tag == 4) {
          // Each coordinate must be three rationals (format 5); its 24 bytes are always read from
          // an offset.
          if (format != 5 || count != 3) {
            brlog(kTag, BRLOG_DEBUG, "EXIF GPS%s: Tag Format: %x\n",
                  tag == 2 ? "Latitude" : "Longitude", format);
          } else {
            remember(tag == 2 ? kLatitude : kLongitude, p, count);
          }
        }
        break;
    }
  }

  // Moves to the nearest remembered offset ahead; offsets behind are gone.
  bool next() {
    int best = -1;
    for (int i = 0; i < kSlotCount; i++) {
      // An offset behind pos_ can no longer be reached without seeking back, so it is dropped. For
      // example, with pos_ at 100, Make at 120, Exif at 80 and GPS at 200, Exif is dropped and
      // Make is chosen.
      if (slots_[i] < pos_) {
        slots_[i] = -1;
        continue;
      }
      if (best < 0 || slots_[i] < slots_[best]) best = i;
    }
    if (best < 0) return false;
    pos_ = slots_[best];
    slots_[best] = -1;
    current_ = static_cast<Slot>(best);
    // A sub-directory restarts the entry loop under its own directory kind; any other slot reads a
    // single value.
    if (current_ == kExifDir || current_ == kGpsDir) {
      dir_ = current_ == kExifDir ? kExifSubDir : kGpsSubDir;
      step_ = kDirCount;
    } else {
      step_ = kValue;
    }
    return true;
  }

  int32_t valueSize() const {
    if (current_ == kLatitude || current_ == kLongitude) return 24;
    // Capped at 99 so that report() and dateText() copy the whole value into their 100-byte
    // buffers.
    return counts_[current_] < 99 ? static_cast<int32_t>(counts_[current_]) : 99;
  }

  void dateText(const uint8_t *p, uint32_t count) {
    char text[100];
    size_t n = count < sizeof text - 1 ? count : sizeof text - 1;
    memcpy(text, p, n);
    text[n] = '\0';
    int y, mo, d, h, mi, s;
    int64_t ms;
    // Expects "YYYY:MM:DD HH:MM:SS". A zero month, as in "0000:00:00 00:00:00", fails the calendar
    // check, so no item is sent.
    if (sscanf(text, "%d:%d:%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s) != 6 ||
        !hbfmt__utcToMs(y, mo, d, h, mi, s, &ms)) {
      brlog(kTag, BRLOG_DEBUG, "EXIF DateTimeOriginal unreadable: '%s'\n", text);
      return;
    }
    char decimal[32];
    snprintf(decimal, sizeof decimal, "%" PRId64, ms);
    sink_->notifyItemFound("EXIF-DateTimeOriginal", HBTYPE_STRING, decimal);
  }

  // Degrees, minutes and seconds as three rationals; false when a
  // denominator is zero.
  bool degrees(const uint8_t *p, double *out) const {
    double parts[3];
    for (int i = 0; i < 3; i++) {
      uint32_t num = u32(p + 8 * i), den = u32(p + 8 * i + 4);
      if (den == 0) return false;
      parts[i] = static_cast<double>(num) / den;
    }
    *out = parts[0] + parts[1] / 60 + parts[2] / 3600;
    return true;
  }

  void value(const uint8_t *p, int32_t size) {
    switch (current_) {
      case kMake: report("EXIF-Make", p, static_cast<uint32_t>(size)); break;
      case kModel: report("EXIF-Model", p, static_cast<uint32_t>(size)); break;
      case kDate: dateText(p, static_cast<uint32_t>(size)); break;
      case kLatitude: haveLatitude_ = degrees(p, &latitude_); break;
      case kLongitude: haveLongitude_ = degrees(p, &longitude_); break;
      default: break;
    }
    // Reported once both halves are known, whichever came last.
    if ((current_ == kLatitude || current_ == kLongitude) && haveLatitude_ && haveLongitude_) {
      char text[64];
      snprintf(text, sizeof text, "%lf,%lf", latitude_ * latitudeSign_,
               longitude_ * longitudeSign_);
      sink_->notifyItemFound("EXIF-GPSCoordinates", HBTYPE_STRING, text);
    }
  }

  IHBFormatImplSink *sink_;
  int64_t pos_;
  int64_t base_ = 0;
  bool bigEndian_ = false;
  Step step_ = kMarker;
  Dir dir_ = kFirstDir;
  uint32_t entriesLeft_ = 0;
  // Absolute offsets, with -1 meaning none; set in the constructor.
  int64_t slots_[kSlotCount];
  // Byte counts from the entries, used only by valueSize.
  uint32_t counts_[kSlotCount] = {};
  // The slot whose value or directory is being read; valid once next() has chosen it.
  Slot current_ = kMake;
  int latitudeSign_ = 1;
  int longitudeSign_ = 1;
  double latitude_ = 0, longitude_ = 0;
  bool haveLatitude_ = false, haveLongitude_ = false;
};

class HBFmtImplFactExif final : public IHBFormatImplFact {
 public:
  brerror_t matchFormat(HBFormatImplInfo_t *info, IHBFormatImpl **impl) override {
    // Requires 10 readable bytes at i, so the memcmp of bytes 4 to 9 stays inside the available
    // data.
    for (int32_t i = 0; i + 10 <= info->avail; i++) {
      const uint8_t *p = info->data + i;
      if (p[0] == 0xFF && p[1] == 0xE1 && memcmp(p + 4, "Exif\0\0", 6) == 0) {
        // Tells the caller where the block starts inside the data it was given.
        info->used = i;
        *impl = new (std::nothrow) HBFmtImplExif(info->offset + i, info->sink);
        return *impl ? BRERROR_NONE : BRERROR_NO_MEMORY;
      }
    }
    return BRERROR_NO_ENTRY;
  }
  const char *getDesc() override { return "EXIF"; }
};

}  // namespace

IHBFormatImplFact *HBFmtImplFactExif__get() {
  // A single factory object, built on first call and shared by every caller.
  static HBFmtImplFactExif factory;
  return &factory;
}
