/*
 * Encodes and decodes tagged binary messages in which each record is a varint key, with the field
 * number shifted left by three and the value type in the low three bits, followed by a varint, a
 * zigzag varint, eight little-endian bytes of a double, or a varint length and that many bytes of
 * string or nested message. An HBPKTMessage keeps its fields in an array sorted by number, each
 * with a singly linked chain of values carved from an HBStringAllocator arena that nested messages
 * share with their parent. Serializing runs measure first, because measure caches every nested
 * message's size in measured_ and writeRecords emits those sizes as length prefixes. Parsing reads
 * through a Reader over a caller's buffer or a stream, appends records in arrival order and then
 * sorts and joins the fields, within limits on depth, value count, stream length and streamed
 * string size.
 */
#include "rpc/hbpkt.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/brlog.h"
#include "data/hbserialize.h"
#include "data/hbstralloc.h"

namespace {

constexpr int32_t kIOBuffer = 4096;

// Bytes a value takes as a varint at seven bits per byte: 127 needs 1, 128 and 300 need 2, and a
// full 64-bit value needs 10.
int varintSize(uint64_t v) {
  int n = 1;
  while (v >= 0x80) {
    v >>= 7;
    n++;
  }
  return n;
}

// Writes the low seven bits first, with the high bit set on every byte but the last, so 300
// becomes 0xAC 0x02; out needs room for up to 10 bytes.
int putVarint(uint8_t *out, uint64_t v) {
  int n = 0;
  while (v >= 0x80) {
    out[n++] = static_cast<uint8_t>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out[n++] = static_cast<uint8_t>(v);
  return n;
}

// Places the type in the low three bits and the field number above them, so for a type that fits
// three bits, field 2 gives key 16 plus the type.
uint64_t keyOf(uint32_t field, HBPKTDataType_e type) {
  return (static_cast<uint64_t>(field) << 3) | type;
}

// False for any control byte below 0x20 or DEL, which dumpAt then logs as binary; bytes from 0x80
// up count as printable, so UTF-8 text passes.
bool printable(const char *bytes, uint32_t length) {
  for (uint32_t i = 0; i < length; i++) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

// The source of a parse: a caller's buffer, or a stream read through a
// 4,096-byte buffer.
struct HBPKTMessage::Reader {
  // Without a stream, data, length and position describe a caller's buffer; with one, bytes come
  // through buffer[bufferPos..bufferFill).
  const uint8_t *data = nullptr;
  int64_t length = 0;
  int64_t position = 0;  // in `data`
  IHBStream *stream = nullptr;
  uint8_t buffer[kIOBuffer];
  int32_t bufferPos = 0;
  int32_t bufferFill = 0;
  // Bytes taken so far from either source over the whole parse; each message measures its own span
  // from the value it saw at its start.
  int64_t consumed = 0;
  // Values decoded across the whole parse, nested messages included, checked against
  // HBPKT_MAX_VALUES.
  int64_t values = 0;
  // The last negative read result, kept so that a caller that turns a failure into a generic error
  // can still return the stream's own.
  brerror_t streamError = 0;

  // 1 for a byte, 0 at the end of the data, or the stream's error.
  brerror_t byte(uint8_t *out) {
    if (!stream) {
      if (position >= length) return 0;
      *out = data[position++];
      consumed++;
      return 1;
    }
    // Refills only once the buffer is drained; a read of 0 means the stream has ended.
    if (bufferPos == bufferFill) {
      brerror_t n = stream->read(buffer, kIOBuffer);
      if (n < 0) return streamError = n;
      if (n == 0) return 0;
      bufferPos = 0;
      bufferFill = n;
    }
    *out = buffer[bufferPos++];
    consumed++;
    return 1;
  }

  // Copies (or, with a null `out`, skips) exactly `n` bytes: 0, -24 at a
  // premature end, or the stream's error.
  brerror_t take(void *out, int64_t n) {
    uint8_t *to = static_cast<uint8_t *>(out);
    if (!stream) {
      // In buffer mode the whole span is checked before anything moves, so a short span copies
      // nothing.
      if (length - position < n) return BRERROR_EOF;
      if (to) memcpy(to, data + position, static_cast<size_t>(n));
      position += n;
      consumed += n;
      return 0;
    }
    while (n > 0) {
      if (bufferPos == bufferFill) {
        brerror_t got = stream->read(buffer, kIOBuffer);
        if (got < 0) return streamError = got;
        if (got == 0) return BRERROR_EOF;
        bufferPos = 0;
        bufferFill = got;
      }
      int32_t piece = bufferFill - bufferPos;
      if (piece > n) piece = static_cast<int32_t>(n);
      if (to) {
        memcpy(to, buffer + bufferPos, static_cast<size_t>(piece));
        to += piece;
      }
      bufferPos += piece;
      consumed += piece;
      n -= piece;
    }
    return 0;
  }

  // 1 with the value, 0 at the end of the data before its first byte, -6
  // for a truncated or over-long integer, or the stream's error.
  brerror_t varint(uint64_t *out) {
    uint64_t value = 0;
    // Ten bytes at most, at shifts 0, 7, and so on up to 63.
    for (int shift = 0; shift < 70; shift += 7) {
      uint8_t b;
      brerror_t rc = byte(&b);
      if (rc < 0) return rc;
      // Running out before the first byte is a clean end; running out later means a cut-off
      // integer.
      if (rc == 0) return shift == 0 ? 0 : BRERROR_INVALID_ARGUMENT;
      // At shift 63 only the lowest payload bit still fits in 64 bits, so any of bits 1 to 6 would
      // overflow; a continuation bit there runs the loop out to the error below.
      if (shift == 63 && (b & 0x7e)) return BRERROR_INVALID_ARGUMENT;
      value |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) {
        *out = value;
        return 1;
      }
    }
    return BRERROR_INVALID_ARGUMENT;
  }
};

// The sink of a serialization: a caller's buffer, a stream behind a
// 4,096-byte buffer, or nothing (measuring).
struct HBPKTMessage::Writer {
  // With direct set, bytes go into a caller's buffer of directSize bytes; otherwise they gather in
  // buffer and go to stream whenever it fills and at the final flush.
  uint8_t *direct = nullptr;
  int64_t directSize = 0;
  IHBStream *stream = nullptr;
  uint8_t buffer[kIOBuffer];
  int32_t fill = 0;
  // Bytes accepted so far, which the serialize calls return.
  int64_t total = 0;

  brerror_t flush() {
    int32_t done = 0;
    while (done < fill) {
      brerror_t n = stream->write(buffer + done, fill - done);
      if (n < 0) return n;
      // A write of 0 bytes becomes an error, since retrying it would loop without end.
      if (n == 0) return BRERROR_IO;
      done += n;
    }
    fill = 0;
    return 0;
  }

  brerror_t put(const void *data, int64_t n) {
    const uint8_t *from = static_cast<const uint8_t *>(data);
    if (direct) {
      // The room is checked before copying, so a short buffer receives nothing of this piece.
      if (directSize - total < n) return BRERROR_NO_SPACE;
      memcpy(direct + total, from, static_cast<size_t>(n));
      total += n;
      return 0;
    }
    while (n > 0) {
      // Flushes only when the buffer is full, so the last partial buffer waits for the explicit
      // flush in serializeStream.
      if (fill == kIOBuffer) {
        brerror_t rc = flush();
        if (rc < 0) return rc;
      }
      int32_t piece = kIOBuffer - fill;
      if (piece > n) piece = static_cast<int32_t>(n);
      memcpy(buffer + fill, from, static_cast<size_t>(piece));
      fill += piece;
      from += piece;
      n -= piece;
      total += piece;
    }
    return 0;
  }

  brerror_t putVarint(uint64_t v) {
    uint8_t bytes[10];
    // Encodes into a 10-byte scratch, the most a 64-bit varint needs.
    return put(bytes, ::putVarint(bytes, v));
  }
};

HBPKTMessage::HBPKTMessage(HBStringAllocator *allocator) : allocator_(allocator) {}

// Releases the nested messages before giving back this message's reference on the arena that holds
// its values and strings.
HBPKTMessage::~HBPKTMessage() {
  clearAll();
  free(fields_);
  allocator_->sadnref();
}

// A nested message shares its parent's arena and takes a reference on it, while a root message
// gets an arena of its own; on failure the arena reference is given back and *out is left
// untouched.
brerror_t HBPKTMessage::createEmpty(HBPKTMessage **out, HBPKTMessage *parent) {
  HBStringAllocator *allocator;
  if (parent) {
    allocator = parent->allocator_;
    allocator->saupref();
  } else {
    allocator = new (std::nothrow) HBStringAllocator(1024, 4096);
    if (!allocator) return BRERROR_NO_MEMORY;
  }
  auto *message = new (std::nothrow) HBPKTMessage(allocator);
  if (!message) {
    allocator->sadnref();
    return BRERROR_NO_MEMORY;
  }
  *out = message;
  return BRERROR_NONE;
}

// Deletes the message when the last reference is released; the count returned is the one left.
int32_t HBPKTMessage::dnref() {
  int32_t count = refs_.release();
  if (count == 0) delete this;
  return count;
}

// Only the IHBObj interface is offered, and the caller receives a new reference with it.
brerror_t HBPKTMessage::getifc(hbtype_t id, void **out) {
  if (id != HBTYPE_IID_IHBOBJ) return BRERROR_NO_ENTRY;
  upref();
  *out = static_cast<IHBObj *>(this);
  return BRERROR_NONE;
}

// Binary search for the first field whose number is not below number; it depends on fields_
// staying sorted, which fieldFor, clearField and sortFields keep.
HBPKTMessage::Field *HBPKTMessage::findField(uint32_t number) {
  uint32_t lo = 0, hi = count_;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (fields_[mid].number < number) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo < count_ && fields_[lo].number == number ? &fields_[lo] : nullptr;
}

HBPKTMessage::Field *HBPKTMessage::fieldFor(uint32_t number) {
  // Fields mostly arrive in order, so the end is tried first.
  uint32_t at = count_;
  // Only when number does not exceed the last field's can it already exist or need inserting in
  // the middle; otherwise it is appended at count_.
  if (count_ > 0 && fields_[count_ - 1].number >= number) {
    if (Field *found = findField(number)) return found;
    at = 0;
    while (fields_[at].number < number) at++;
  }
  if (count_ == capacity_) {
    // Grows by doubling from 8 entries; a failed realloc leaves fields_ as it was and returns
    // null.
    uint32_t capacity = capacity_ ? capacity_ * 2 : 8;
    auto *grown = static_cast<Field *>(realloc(fields_, capacity * sizeof(Field)));
    if (!grown) return nullptr;
    fields_ = grown;
    capacity_ = capacity;
  }
  // Shifts the later fields up one slot so the numbers stay sorted.
  memmove(&fields_[at + 1], &fields_[at], (count_ - at) * sizeof(Field));
  fields_[at] = Field{number, nullptr, nullptr};
  count_++;
  return &fields_[at];
}

// Values live in the arena and start zeroed, so next, the pointers and the numbers all begin
// empty.
HBPKTValue *HBPKTMessage::newValue(HBPKTDataType_e type) {
  auto *value = static_cast<HBPKTValue *>(allocator_->allocMem(sizeof(HBPKTValue)));
  if (!value) return nullptr;
  memset(value, 0, sizeof *value);
  value->type = type;
  return value;
}

void HBPKTMessage::releaseValues(HBPKTValue *value) {
  // The values' memory stays in the arena; only nested messages hold
  // references of their own.
  for (; value; value = value->next) {
    if (value->type == HBPKT_TYPE_MESSAGE && value->message) value->message->dnref();
  }
}

// Value memory stays in the arena; only the field count drops, and fields_ keeps its capacity.
void HBPKTMessage::clearAll() {
  for (uint32_t i = 0; i < count_; i++) releaseValues(fields_[i].first);
  count_ = 0;
}

// Appends at the tail so a repeated field keeps its values in order.
void HBPKTMessage::appendValue(Field *field, HBPKTValue *value) {
  if (field->last) {
    field->last->next = value;
  } else {
    field->first = value;
  }
  field->last = value;
}

// Set semantics: a repeated field loses all its values and keeps just this one.
brerror_t HBPKTMessage::replaceWith(uint32_t number, HBPKTValue *value) {
  Field *field = fieldFor(number);
  if (!field) return BRERROR_NO_MEMORY;
  releaseValues(field->first);
  field->first = field->last = value;
  return BRERROR_NONE;
}

brerror_t HBPKTMessage::setFieldSInt(uint32_t field, int64_t v) {
  HBPKTValue *value = newValue(HBPKT_TYPE_SINT);
  if (!value) return BRERROR_NO_MEMORY;
  value->s = v;
  return replaceWith(field, value);
}

brerror_t HBPKTMessage::setFieldString(uint32_t field, const char *text) {
  // A null text is stored as the empty string.
  if (!text) text = "";
  return setFieldStringN(field, text, static_cast<uint32_t>(strlen(text)));
}

brerror_t HBPKTMessage::setFieldStringN(uint32_t field, const void *bytes, uint32_t length) {
  HBPKTValue *value = newValue(HBPKT_TYPE_STRING);
  if (!value) return BRERROR_NO_MEMORY;
  // One extra byte holds a terminator, so the getters can hand the bytes out as a C string even
  // when they hold no NUL of their own.
  auto *copy = static_cast<char *>(allocator_->allocMem(static_cast<ssize_t>(length) + 1));
  if (!copy) return BRERROR_NO_MEMORY;
  if (length) memcpy(copy, bytes, length);
  copy[length] = '\0';
  value->str.bytes = copy;
  value->str.length = length;
  return replaceWith(field, value);
}

brerror_t HBPKTMessage::setFieldMessage(uint32_t field, HBPKTMessage *message) {
  // Refuses null and the message itself, which would nest it inside itself.
  if (!message || message == this) return BRERROR_INVALID_ARGUMENT;
  HBPKTValue *value = newValue(HBPKT_TYPE_MESSAGE);
  if (!value) return BRERROR_NO_MEMORY;
  // The field takes its own reference, which is given back if storing fails.
  message->upref();
  value->message = message;
  brerror_t rc = replaceWith(field, value);
  if (rc < 0) message->dnref();
  return rc;
}

// index walks the chain of a repeated field; the result is null when the field is missing or has
// fewer values.
const HBPKTValue *HBPKTMessage::getFieldValue(uint32_t field, uint32_t index) {
  Field *f = findField(field);
  if (!f) return nullptr;
  HBPKTValue *value = f->first;
  for (; value && index > 0; index--) value = value->next;
  return value;
}

const char *HBPKTMessage::getFieldString(uint32_t field) {
  return getFieldStringNIdx(field, 0, nullptr);
}

const char *HBPKTMessage::getFieldStringN(uint32_t field, uint32_t *length) {
  return getFieldStringNIdx(field, 0, length);
}

const char *HBPKTMessage::getFieldStringNIdx(uint32_t field, uint32_t index, uint32_t *length) {
  const HBPKTValue *value = getFieldValue(field, index);
  // A missing value or one of another type gives null.
  if (!value || value->type != HBPKT_TYPE_STRING) return nullptr;
  if (length) *length = value->str.length;
  return value->str.bytes;
}

HBPKTMessage *HBPKTMessage::getFieldMessage(uint32_t field) { return getFieldMessageIdx(field, 0); }

HBPKTMessage *HBPKTMessage::getFieldMessageIdx(uint32_t field, uint32_t index) {
  const HBPKTValue *value = getFieldValue(field, index);
  return value && value->type == HBPKT_TYPE_MESSAGE ? value->message : nullptr;
}

// A field entry with no values counts as absent.
bool HBPKTMessage::hasField(uint32_t field) {
  Field *f = findField(field);
  return f && f->first;
}

void HBPKTMessage::clearField(uint32_t field) {
  Field *f = findField(field);
  if (!f) return;
  releaseValues(f->first);
  // Removes the entry and closes the gap so the array stays sorted.
  uint32_t at = static_cast<uint32_t>(f - fields_);
  memmove(&fields_[at], &fields_[at + 1], (count_ - at - 1) * sizeof(Field));
  count_--;
}

// Computes the encoded size of this message's records and caches it in measured_; each nested
// message caches its own size during the same pass, and writeRecords reads those caches for its
// length prefixes.
int64_t HBPKTMessage::measure(int depth) {
  if (depth > HBPKT_MAX_DEPTH) {
    brlog("HBPKT", BRLOG_ERROR, "Message nested deeper than %d levels!\n", HBPKT_MAX_DEPTH);
    return BRERROR_INVALID_ARGUMENT;
  }
  int64_t size = 0;
  for (uint32_t i = 0; i < count_; i++) {
    for (HBPKTValue *v = fields_[i].first; v; v = v->next) {
      size += varintSize(keyOf(fields_[i].number, v->type));
      switch (v->type) {
        case HBPKT_TYPE_UINT: size += varintSize(v->u); break;
        case HBPKT_TYPE_SINT:
          // Zigzag maps small magnitudes to small varints: 0 to 0, -1 to 1, 1 to 2, -2 to 3, so -2
          // takes one byte.
          size +=
              varintSize((static_cast<uint64_t>(v->s) << 1) ^ static_cast<uint64_t>(v->s >> 63));
          break;
        case HBPKT_TYPE_DOUBLE:
        // Both double types always take 8 bytes.
        case HBPKT_TYPE_DOUBLE2: size += 8; break;
        case HBPKT_TYPE_STRING: size += varintSize(v->str.length) + v->str.length; break;
        case HBPKT_TYPE_MESSAGE: {
          int64_t nested = v->message->measure(depth + 1);
          if (nested < 0) return nested;
          // A nested message costs its length prefix plus its body; an error from a nested message
          // stops the whole measure.
          size += varintSize(static_cast<uint64_t>(nested)) + nested;
          break;
        }
      }
    }
  }
  measured_ = size;
  return size;
}

// Writes records in field order and values in chain order, matching measure byte for byte; nested
// lengths come from measured_, so the message must not change between measure and this call.
brerror_t HBPKTMessage::writeRecords(Writer *w, int depth) {
  for (uint32_t i = 0; i < count_; i++) {
    for (HBPKTValue *v = fields_[i].first; v; v = v->next) {
      brerror_t rc = w->putVarint(keyOf(fields_[i].number, v->type));
      if (rc < 0) return rc;
      switch (v->type) {
        case HBPKT_TYPE_UINT: rc = w->putVarint(v->u); break;
        case HBPKT_TYPE_SINT:
          rc = w->putVarint((static_cast<uint64_t>(v->s) << 1) ^ static_cast<uint64_t>(v->s >> 63));
          break;
        case HBPKT_TYPE_DOUBLE:
        case HBPKT_TYPE_DOUBLE2: {
          uint64_t bits;
          // Copies the double's bits and writes them lowest byte first, whatever the host's byte
          // order.
          memcpy(&bits, &v->d, 8);
          uint8_t bytes[8];
          for (int b = 0; b < 8; b++) bytes[b] = static_cast<uint8_t>(bits >> (8 * b));
          rc = w->put(bytes, 8);
          break;
        }
        case HBPKT_TYPE_STRING:
          rc = w->putVarint(v->str.length);
          if (rc == 0) rc = w->put(v->str.bytes, v->str.length);
          break;
        case HBPKT_TYPE_MESSAGE:
          rc = w->putVarint(static_cast<uint64_t>(v->message->measured_));
          if (rc == 0) rc = v->message->writeRecords(w, depth + 1);
          break;
      }
      if (rc < 0) return rc;
    }
  }
  return BRERROR_NONE;
}

int64_t HBPKTMessage::serializeStream(IHBStream *stream) {
  // Measuring also fills in the nested sizes writeRecords needs; with a null stream only the size
  // is returned.
  int64_t size = measure(0);
  if (size < 0 || !stream) return size;
  auto *w = new (std::nothrow) Writer;
  if (!w) return BRERROR_NO_MEMORY;
  w->stream = stream;
  brerror_t rc = writeRecords(w, 0);
  // The last partial buffer is written only here.
  if (rc == 0) rc = w->flush();
  int64_t total = w->total;
  delete w;
  return rc < 0 ? rc : total;
}

int64_t HBPKTMessage::serializeBuffer(void *bytes, int64_t size) {
  int64_t needed = measure(0);
  if (needed < 0) return needed;
  // A buffer that is too small fails before any byte is written.
  if (needed > size) return BRERROR_NO_SPACE;
  // An empty message writes nothing and needs no Writer.
  if (needed == 0) return 0;
  auto *w = new (std::nothrow) Writer;
  if (!w) return BRERROR_NO_MEMORY;
  w->direct = static_cast<uint8_t *>(bytes);
  w->directSize = size;
  brerror_t rc = writeRecords(w, 0);
  int64_t total = w->total;
  delete w;
  return rc < 0 ? rc : total;
}

// `limit`: the bytes this message spans, or -1 for "to the end of the
// stream". Returns 0 or an error.
HBPKTMessage::Field *HBPKTMessage::appendField(uint32_t number) {
  // Parsing appends in arrival order: a record joins the last field only when its number matches;
  // any other number, even one seen earlier, gets a new entry that sortFields merges later.
  if (count_ > 0 && fields_[count_ - 1].number == number) return &fields_[count_ - 1];
  if (count_ == capacity_) {
    uint32_t capacity = capacity_ ? capacity_ * 2 : 8;
    auto *grown = static_cast<Field *>(realloc(fields_, capacity * sizeof(Field)));
    if (!grown) return nullptr;
    fields_ = grown;
    capacity_ = capacity;
  }
  fields_[count_] = Field{number, nullptr, nullptr};
  return &fields_[count_++];
}

void HBPKTMessage::sortFields() {
  auto before = [](const Field &a, const Field &b) { return a.number < b.number; };
  bool ascending = true;
  // Strictly ascending numbers mean no duplicate entries, the usual case, and skip the sort.
  for (uint32_t i = 1; i < count_ && ascending; i++) {
    ascending = fields_[i - 1].number < fields_[i].number;
  }
  if (ascending) return;
  // Stable, so that the values of a repeated field keep their arrival order
  // when its runs are joined below.
  std::stable_sort(fields_, fields_ + count_, before);
  uint32_t out = 0;
  // Joins each run of equal numbers into its first entry by chaining their value lists; arrival
  // order 1, 2, 1 sorts to 1, 1, 2 and ends as field 1 holding both values in arrival order, then
  // field 2.
  for (uint32_t i = 0; i < count_; i++) {
    Field &field = fields_[i];
    if (out > 0 && fields_[out - 1].number == field.number) {
      Field &into = fields_[out - 1];
      // An entry with no values adds nothing to its run.
      if (!field.first) continue;
      if (into.last) {
        into.last->next = field.first;
      } else {
        into.first = field.first;
      }
      into.last = field.last;
      continue;
    }
    fields_[out++] = field;
  }
  count_ = out;
}

int64_t HBPKTMessage::parseRecords(Reader *r, int64_t limit, int depth) {
  // Records may come in any order: they are appended as they arrive and put
  // in order once, so that parsing stays O(n log n) whatever the order.
  int64_t rc = parseRecordsInArrivalOrder(r, limit, depth);
  // Sorts even after an error, so the fields parsed so far stay searchable by findField.
  sortFields();
  return rc;
}

int64_t HBPKTMessage::parseRecordsInArrivalOrder(Reader *r, int64_t limit, int depth) {
  // Every check below measures from where this message began, because consumed counts the whole
  // parse.
  const int64_t start = r->consumed;
  for (;;) {
    int64_t used = r->consumed - start;
    // A message with a limit ends exactly when its bytes are used up.
    if (limit >= 0 && used >= limit) return 0;
    int64_t left = limit >= 0 ? limit - used : INT64_MAX;
    // Caps how much a stream parse may read, checked before each record.
    if (r->stream && r->consumed > HBPKT_MAX_STREAM_BYTES) {
      brlog("HBPKT", BRLOG_ERROR, "Packet stream longer than %lld bytes!\n",
            static_cast<long long>(HBPKT_MAX_STREAM_BYTES));
      return BRERROR_NO_SPACE;
    }
    uint64_t key;
    brerror_t rc = r->varint(&key);
    if (rc < 0) return rc;
    if (rc == 0) {
      // End of data before a key ends an unlimited parse cleanly, but inside a limited message it
      // means the data is shorter than the message claimed.
      if (limit < 0) return 0;
      return BRERROR_INVALID_ARGUMENT;
    }
    // The key alone may already run past the end of a nested message.
    if (limit >= 0 && r->consumed - start > limit) {
      brlog("HBPKT", BRLOG_ERROR, "Record key runs past the end of its message!\n");
      return BRERROR_INVALID_ARGUMENT;
    }
    if ((key >> 3) > UINT32_MAX) {
      brlog("HBPKT", BRLOG_ERROR, "Field number out of range: %llu\n",
            static_cast<unsigned long long>(key >> 3));
      return BRERROR_INVALID_ARGUMENT;
    }
    uint32_t number = static_cast<uint32_t>(key >> 3);
    int type = static_cast<int>(key & 7);
    if (type > HBPKT_TYPE_MESSAGE) {
      brlog("HBPKT", BRLOG_WARNING, "Did not recognize type: %lld\n", static_cast<long long>(type));
      continue;
    }
    // The count is shared by the whole parse, nested messages included.
    if (++r->values > HBPKT_MAX_VALUES) {
      brlog("HBPKT", BRLOG_ERROR, "Packet holds more than %lld values!\n",
            static_cast<long long>(HBPKT_MAX_VALUES));
      return BRERROR_NO_SPACE;
    }
    HBPKTValue *value = newValue(static_cast<HBPKTDataType_e>(type));
    if (!value) return BRERROR_NO_MEMORY;
    switch (type) {
      case HBPKT_TYPE_UINT:
      case HBPKT_TYPE_SINT: {
        uint64_t v;
        rc = r->varint(&v);
        if (rc <= 0) return rc < 0 ? rc : BRERROR_INVALID_ARGUMENT;
        if (limit >= 0 && r->consumed - start > limit) return BRERROR_INVALID_ARGUMENT;
        if (type == HBPKT_TYPE_UINT) {
          value->u = v;
        } else {
          // Undoes the zigzag: 3 gives 1 ^ -1 = -2, and 2 gives 1.
          value->s = static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1);
        }
        break;
      }
      case HBPKT_TYPE_DOUBLE:
      case HBPKT_TYPE_DOUBLE2: {
        uint8_t bytes[8];
        // The eight bytes must fit inside this message's limit as well as in the source.
        left = limit >= 0 ? limit - (r->consumed - start) : INT64_MAX;
        if (left < 8 || r->take(bytes, 8) < 0) {
          brlog("HBPKT", BRLOG_ERROR, "Truncated floating-point value!\n");
          // A stream failure returns the stream's own error; a short input returns invalid
          // argument.
          return r->streamError ? r->streamError : BRERROR_INVALID_ARGUMENT;
        }
        uint64_t bits = 0;
        // Reassembles the little-endian bytes, so bytes[0] ends up in the lowest eight bits.
        for (int b = 7; b >= 0; b--) bits = (bits << 8) | bytes[b];
        memcpy(&value->d, &bits, 8);
        break;
      }
      case HBPKT_TYPE_STRING:
      case HBPKT_TYPE_MESSAGE: {
        uint64_t length;
        rc = r->varint(&length);
        if (rc <= 0) return rc < 0 ? rc : BRERROR_INVALID_ARGUMENT;
        left = limit >= 0 ? limit - (r->consumed - start) : INT64_MAX;
        // In buffer mode the bytes actually left in the caller's buffer also bound the length, so
        // a claimed length past the data fails here instead of in take.
        if (!r->stream) left = left < r->length - r->position ? left : r->length - r->position;
        bool isString = type == HBPKT_TYPE_STRING;
        // The key and length themselves may already run past a nested end.
        if (left < 0 || length > static_cast<uint64_t>(left)) {
          brlog("HBPKT", BRLOG_ERROR,
                "Wanted to consume %lld bytes for %s, but I only have %lld left!\n",
                static_cast<long long>(length), isString ? "string" : "msg",
                static_cast<long long>(left < 0 || left == INT64_MAX ? 0 : left));
          return BRERROR_INVALID_ARGUMENT;
        }
        if (!isString) {
          if (depth + 1 > HBPKT_MAX_DEPTH) {
            brlog("HBPKT", BRLOG_ERROR, "Message nested deeper than %d levels!\n", HBPKT_MAX_DEPTH);
            return BRERROR_INVALID_ARGUMENT;
          }
          HBPKTMessage *nested;
          // The nested message shares this message's arena and holds its own reference on it.
          rc = createEmpty(&nested, this);
          if (rc < 0) return rc;
          value->message = nested;
          // The nested message is attached before its records are parsed, so clearAll releases it
          // even when that parse fails.
          Field *field = appendField(number);
          if (!field) {
            nested->dnref();
            return BRERROR_NO_MEMORY;
          }
          appendValue(field, value);
          // Parses exactly length bytes, leaving the reader at this message's next record.
          int64_t nrc = nested->parseRecords(r, static_cast<int64_t>(length), depth + 1);
          if (nrc < 0) return nrc;
          // The value is already stored, so the shared append below is skipped.
          continue;
        }
        // Over-long strings from a stream are not allocated; the record is dropped and parsing
        // goes on.
        if (r->stream && length > HBPKT_MAX_STREAM_STRING) {
          brlog("HBPKT", BRLOG_ERROR, "Cowardly refusing to allocate more than 4k in a shot!\n");
          // Its bytes are passed over so that the next record is read in
          // step.
          rc = r->take(nullptr, static_cast<int64_t>(length));
          if (rc < 0) return rc == BRERROR_EOF ? BRERROR_INVALID_ARGUMENT : rc;
          continue;
        }
        auto *copy = static_cast<char *>(allocator_->allocMem(static_cast<ssize_t>(length) + 1));
        if (!copy) return BRERROR_NO_MEMORY;
        rc = r->take(copy, static_cast<int64_t>(length));
        // A string cut short by the end of the data is a format error rather than a plain end.
        if (rc < 0) return rc == BRERROR_EOF ? BRERROR_INVALID_ARGUMENT : rc;
        copy[length] = '\0';
        value->str.bytes = copy;
        value->str.length = static_cast<uint32_t>(length);
        break;
      }
    }
    Field *field = appendField(number);
    if (!field) return BRERROR_NO_MEMORY;
    appendValue(field, value);
  }
}

int64_t HBPKTMessage::parseBuffer(const void *bytes, int64_t length, uint32_t) {
  // Earlier contents are released first, so after a failed parse the message holds only what that
  // parse decoded.
  clearAll();
  // Null or empty input gives an empty message and returns 0.
  if (!bytes || length <= 0) return 0;
  auto *r = new (std::nothrow) Reader;
  if (!r) return BRERROR_NO_MEMORY;
  r->data = static_cast<const uint8_t *>(bytes);
  r->length = length;
  // The limit equals length, so the whole buffer is one message.
  int64_t rc = parseRecords(r, length, 0);
  int64_t consumed = r->consumed;
  delete r;
  if (rc < 0) return rc;
  // Bytes that were read without storing any field give 0 after a warning, as when every record
  // was passed over.
  if (consumed > 0 && count_ == 0) {
    brlog("HBPKT", BRLOG_WARNING, "Got some bytes but could not parse anything!\n");
    return 0;
  }
  return consumed;
}

int64_t HBPKTMessage::parseStream(IHBStream *stream, uint32_t) {
  clearAll();
  if (!stream) return BRERROR_INVALID_ARGUMENT;
  auto *r = new (std::nothrow) Reader;
  if (!r) return BRERROR_NO_MEMORY;
  r->stream = stream;
  // A limit of -1 means no limit: the parse ends when the stream reports its end before a record
  // key.
  int64_t rc = parseRecords(r, -1, 0);
  int64_t consumed = r->consumed;
  delete r;
  if (rc < 0) return rc;
  if (consumed > 0 && count_ == 0) {
    brlog("HBPKT", BRLOG_WARNING, "Got some bytes but could not parse anything!\n");
    return 0;
  }
  return consumed;
}

void HBPKTMessage::dumpLog(const char *tag, int level) {
  // The check against the global threshold skips the whole walk when the level would not be
  // logged.
  if (level > g_brlog_maxthreshold.load(std::memory_order_relaxed)) return;
  dumpAt(tag, level, 0);
}

void HBPKTMessage::dumpAt(const char *tag, int level, int depth) {
  int indent = depth * 3;
  const char *kind = getFieldString(0);
  // Field 0 holding the string "map" marks a map whose odd fields hold keys and whose next even
  // fields hold the values.
  bool isMap = kind && strcmp(kind, "map") == 0;
  for (uint32_t i = 0; i < count_; i++) {
    uint32_t number = fields_[i].number;
    for (HBPKTValue *v = fields_[i].first; v; v = v->next) {
      switch (v->type) {
        case HBPKT_TYPE_UINT:
          brlog(tag, level, "%*s[%u] uint %llu\n", indent, "", number,
                static_cast<unsigned long long>(v->u));
          break;
        case HBPKT_TYPE_SINT:
          brlog(tag, level, "%*s[%u] sint %lld\n", indent, "", number,
                static_cast<long long>(v->s));
          break;
        case HBPKT_TYPE_DOUBLE:
        case HBPKT_TYPE_DOUBLE2:
          brlog(tag, level, "%*s[%u] double %.17g\n", indent, "", number, v->d);
          break;
        case HBPKT_TYPE_STRING: {
          const char *text = v->str.bytes;
          char scratch[32];
          if (isMap && number > 0 && number % 2 == 0) {
            // Each even-numbered value is logged as HBRPCSerialize__loggedValue returns it, given
            // the key from the field before it and 32 bytes of scratch.
            text = HBRPCSerialize__loggedValue(getFieldString(number - 1), text, scratch,
                                               sizeof scratch);
          }
          // strlen stops at the first NUL, so only the bytes before it are checked; the printed
          // text is capped at 128 characters, while the length shown is the full one.
          if (printable(text, static_cast<uint32_t>(strlen(text)))) {
            brlog(tag, level, "%*s[%u] string(%u) '%.128s'\n", indent, "", number, v->str.length,
                  text);
          } else {
            brlog(tag, level, "%*s[%u] string(%u) (binary)\n", indent, "", number, v->str.length);
          }
          break;
        }
        case HBPKT_TYPE_MESSAGE:
          brlog(tag, level, "%*s[%u] message\n", indent, "", number);
          // Recursion stops at HBPKT_MAX_DEPTH.
          if (depth < HBPKT_MAX_DEPTH) v->message->dumpAt(tag, level, depth + 1);
          break;
      }
    }
  }
}
