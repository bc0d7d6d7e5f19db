/*
 * Unit tests for HBPKTMessage that build messages through the setters or from hand-written record
 * bytes, then check the exact bytes written, the values the getters read back and the error codes
 * for bad input. Most tests run the same input through both parseBuffer and parseStream, because a
 * stream has no declared end and applies its own 4,096-byte string limit. The helpers create a
 * root message on its own allocator, serialize by measuring first with a null stream, hex-encode
 * bytes for readable failures and wrap bytes in a growable memory stream.
 */
#include "rpc/hbpkt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "io/hbmemstream.h"
#include "testing/hbrpc_testing.h"

using hbrpctest::LogCapture;

namespace {

// With a null parent the message gets a new allocator of its own.
HBRef<HBPKTMessage> newMessage() {
  HBRef<HBPKTMessage> m;
  EXPECT_EQ(HBPKTMessage::createEmpty(m.out(), nullptr), 0);
  return m;
}

std::string bytesOf(HBPKTMessage *m) {
  // A null stream only measures, so the string below gets exactly the size that serializeBuffer
  // needs and fills.
  int64_t size = m->serializeStream(nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  EXPECT_EQ(m->serializeBuffer(out.data(), size), size);
  return out;
}

std::string hex(const std::string &bytes) {
  std::string out;
  char two[4];
  for (unsigned char c : bytes) {
    snprintf(two, sizeof two, "%02x", c);
    out += two;
  }
  return out;
}

// A memory stream holding `bytes`, read from the start.
HBRef<IHBMemStream> streamOf(const std::string &bytes) {
  HBRef<IHBMemStream> s;
  // The stream can be both read and written and has a growable buffer, so the test bytes can be
  // written into it before parseStream reads them.
  EXPECT_EQ(
      HBMemStream__new(s.out(), nullptr, 0, HBSTREAM_READ | HBSTREAM_WRITE | HBMEMSTREAM_GROW), 0);
  // Nothing is written for empty input, which leaves an empty stream for serializeStream to fill.
  if (!bytes.empty()) {
    EXPECT_EQ(s->write(bytes.data(), static_cast<int32_t>(bytes.size())),
              static_cast<int32_t>(bytes.size()));
  }
  return s;
}

// Zigzag maps n to 2n for n >= 0 and to -2n-1 for n < 0, then writes 7 bits per byte, low group
// first. 300 becomes 600 = 0x258, written d8 04; -64 becomes 127, a single byte 7f; 64 becomes
// 128, which needs 80 01.
TEST(HBPKTMessageTest, SignedIntegersAreZigZagVarints) {
  const struct {
    int64_t value;
    const char *hex;
  } cases[] = {
      {0, "0800"},
      {-1, "0801"},
      {1, "0802"},
      {-64, "087f"},
      {64, "088001"},
      {300, "08d804"},
      {INT64_MAX, "08feffffffffffffffff01"},
      {INT64_MIN, "08ffffffffffffffffff01"},
  };
  for (const auto &c : cases) {
    auto m = newMessage();
    ASSERT_EQ(m->setFieldSInt(1, c.value), 0);
    // Field 1, type 1: key 9.
    std::string expected = std::string("09") + (c.hex + 2);
    // c.hex + 2 drops the leading 08 (the field-1 uint key) from each table entry, so expected is
    // the sint key 09 followed by the zigzag varint.
    EXPECT_EQ(hex(bytesOf(m.get())), expected) << c.value;
    auto back = newMessage();
    std::string bytes = bytesOf(m.get());
    EXPECT_EQ(back->parseBuffer(bytes.data(), static_cast<int64_t>(bytes.size()), 0),
              static_cast<int64_t>(bytes.size()));
    const HBPKTValue *v = back->getFieldValue(1, 0);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->type, HBPKT_TYPE_SINT);
    EXPECT_EQ(v->s, c.value);
  }
}

TEST(HBPKTMessageTest, RecordsOfEveryTypeReadFromBufferAndStream) {
  // field 0 uint 150; field 1 sint -3; field 2 double 1.5 (type 2) and
  // field 3 double -2 (type 3); field 4 "hi"; field 5 nested {1: "x"}.
  static const char kRecords[] =
      "\x00\x96\x01"
      "\x09\x05"
      "\x12\x00\x00\x00\x00\x00\x00\xf8\x3f"
      "\x1b\x00\x00\x00\x00\x00\x00\x00\xc0"
      "\x24\x02hi"
      "\x2d\x03\x0c\x01x";
  // sizeof counts the literal's closing NUL, hence the -1; the embedded zero bytes rule out
  // strlen.
  std::string bytes(kRecords, sizeof kRecords - 1);
  // 96 01 is 0x16 + 1*128 = 150. The sint 05 is odd, so zigzag gives -(5+1)/2 = -3. Keys 12, 1b,
  // 24 and 2d are fields 2 to 5 with wire types 2 to 5. The total is 32 bytes.
  ASSERT_EQ(bytes.size(), 3u + 2 + 9 + 9 + 4 + 5);
  // Form 0 parses from a buffer and form 1 from a stream; both must consume all 32 bytes and yield
  // the same fields.
  for (int form = 0; form < 2; form++) {
    auto m = newMessage();
    int64_t rc;
    if (form == 0) {
      rc = m->parseBuffer(bytes.data(), static_cast<int64_t>(bytes.size()), 0);
    } else {
      auto s = streamOf(bytes);
      rc = m->parseStream(s.get(), 0);
    }
    ASSERT_EQ(rc, static_cast<int64_t>(bytes.size())) << form;
    EXPECT_EQ(m->getFieldValue(0, 0)->u, 150u);
    EXPECT_EQ(m->getFieldValue(1, 0)->s, -3);
    EXPECT_EQ(m->getFieldValue(2, 0)->d, 1.5);
    EXPECT_EQ(m->getFieldValue(3, 0)->d, -2.0);
    EXPECT_STREQ(m->getFieldString(4), "hi");
    ASSERT_NE(m->getFieldMessage(5), nullptr);
    EXPECT_STREQ(m->getFieldMessage(5)->getFieldString(1), "x");
    // Written back byte for byte.
    EXPECT_EQ(hex(bytesOf(m.get())), hex(bytes));
  }
}

TEST(HBPKTMessageTest, RepeatedFieldsKeepTheirValuesInOrderAndFieldsMayComeInAnyOrder) {
  // field 2 "b", field 1 "a1", field 2 "c", field 1 "a2".
  std::string bytes =
      "\x14\x01"
      "b"
      "\x0c\x02"
      "a1"
      "\x14\x01"
      "c"
      "\x0c\x02"
      "a2";
  // Key 14 is field 2 and key 0c is field 1, both byte strings. Parsing appends the values in
  // arrival order and then sorts the fields, joining the two runs of each field.
  auto m = newMessage();
  ASSERT_EQ(m->parseBuffer(bytes.data(), static_cast<int64_t>(bytes.size()), 0),
            static_cast<int64_t>(bytes.size()));
  uint32_t length = 0;
  EXPECT_STREQ(m->getFieldStringNIdx(1, 0, &length), "a1");
  EXPECT_STREQ(m->getFieldStringNIdx(1, 1, &length), "a2");
  // Field 1 holds two values, so index 2 is past the end.
  EXPECT_EQ(m->getFieldStringNIdx(1, 2, &length), nullptr);
  EXPECT_STREQ(m->getFieldStringNIdx(2, 1, &length), "c");
  // Written in field order, values in order.
  EXPECT_EQ(bytesOf(m.get()), std::string("\x0c\x02"
                                          "a1"
                                          "\x0c\x02"
                                          "a2"
                                          "\x14\x01"
                                          "b"
                                          "\x14\x01"
                                          "c"));
  // A setter replaces all values.
  ASSERT_EQ(m->setFieldString(1, "z"), 0);
  EXPECT_EQ(m->getFieldStringNIdx(1, 1, &length), nullptr);
  EXPECT_STREQ(m->getFieldString(1), "z");
  m->clearField(2);
  EXPECT_FALSE(m->hasField(2));
  EXPECT_TRUE(m->hasField(1));
}

// One varint record per field number, in the given order.
std::string uintRecords(const std::vector<uint32_t> &numbers) {
  std::string out;
  // Emits 7 bits per byte, low group first, setting the high bit on every byte except the last.
  auto varint = [&out](uint64_t v) {
    while (v >= 0x80) {
      out += static_cast<char>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    out += static_cast<char>(v);
  };
  for (uint32_t n : numbers) {
    // Key n*8 with wire type 0, then the value n itself, so every field's value equals its number.
    varint(static_cast<uint64_t>(n) << 3 | HBPKT_TYPE_UINT);
    varint(n);
  }
  return out;
}

TEST(HBPKTMessageTest, FieldOrderOnTheWireDoesNotChangeTheMessage) {
  const uint32_t kFields = 3000;
  std::vector<uint32_t> ascending;
  for (uint32_t n = 1; n <= kFields; ++n) ascending.push_back(n);
  std::vector<uint32_t> descending(ascending.rbegin(), ascending.rend());
  // Interleaved, with every field number twice: its values keep their order.
  std::vector<uint32_t> shuffled;
  // 7919 shares no factor with 3000, so i*7919 mod 3000 visits each residue once, and shuffled
  // holds each of 1..3000 exactly once.
  for (uint32_t i = 0; i < kFields; ++i) shuffled.push_back((i * 7919u) % kFields + 1);
  std::vector<uint32_t> twice = shuffled;
  twice.insert(twice.end(), descending.begin(), descending.end());

  auto parsed = [](const std::vector<uint32_t> &order) {
    auto m = newMessage();
    std::string bytes = uintRecords(order);
    EXPECT_EQ(m->parseBuffer(bytes.data(), static_cast<int64_t>(bytes.size()), 0),
              static_cast<int64_t>(bytes.size()));
    return m;
  };
  std::string expected = uintRecords(ascending);
  // Whatever the order on the wire, writing goes in field order, so every parse must serialize to
  // the ascending bytes.
  for (const auto *order : {&ascending, &descending, &shuffled}) {
    auto m = parsed(*order);
    EXPECT_EQ(bytesOf(m.get()), expected);
    for (uint32_t n : {1u, 2u, kFields / 2, kFields}) {
      const HBPKTValue *v = m->getFieldValue(n, 0);
      ASSERT_NE(v, nullptr) << n;
      EXPECT_EQ(v->u, n);
      EXPECT_EQ(m->getFieldValue(n, 1), nullptr);
    }
  }
  auto m = parsed(twice);
  for (uint32_t n = 1; n <= kFields; ++n) {
    // In twice, every number appears once in the shuffled run and once in the descending run, so
    // each field has exactly two values.
    ASSERT_NE(m->getFieldValue(n, 1), nullptr) << n;
    EXPECT_EQ(m->getFieldValue(n, 2), nullptr) << n;
  }
}

TEST(HBPKTMessageTest, NestedMessagesAndBinaryStringsRoundTrip) {
  auto m = newMessage();
  HBRef<HBPKTMessage> child;
  // The child is created on m's allocator, so the two share string storage.
  ASSERT_EQ(HBPKTMessage::createEmpty(child.out(), m.get()), 0);
  std::string binary("a\0b\xff", 4);
  ASSERT_EQ(child->setFieldStringN(7, binary.data(), 4), 0);
  // Field 1000000 gives key 8000004, a multi-byte varint, and the 300-byte string needs a two-byte
  // length.
  ASSERT_EQ(child->setFieldString(1000000, std::string(300, 'q').c_str()), 0);
  ASSERT_EQ(m->setFieldMessage(3, child.get()), 0);
  ASSERT_EQ(m->setFieldString(0, "map"), 0);
  // A message may not hold itself as a field.
  EXPECT_EQ(m->setFieldMessage(4, m.get()), BRERROR_INVALID_ARGUMENT);
  std::string bytes = bytesOf(m.get());

  auto back = newMessage();
  ASSERT_EQ(back->parseBuffer(bytes.data(), static_cast<int64_t>(bytes.size()), 0),
            static_cast<int64_t>(bytes.size()));
  HBPKTMessage *nested = back->getFieldMessageIdx(3, 0);
  ASSERT_NE(nested, nullptr);
  uint32_t length = 0;
  const char *got = nested->getFieldStringN(7, &length);
  ASSERT_EQ(length, 4u);
  EXPECT_EQ(std::string(got, length), binary);
  EXPECT_EQ(std::string(nested->getFieldString(1000000)), std::string(300, 'q'));
  // A nested message outlives its parent through its own reference.
  nested->upref();
  back.reset();
  // Adding 299 points at the last of the 300 characters, so STREQ also checks that the NUL
  // terminator still follows after the parent is gone.
  EXPECT_STREQ(nested->getFieldString(1000000) + 299, "q");
  nested->dnref();
}

TEST(HBPKTMessageTest, SerializingMeasuresWritesStreamsAndRefusesSmallBuffers) {
  auto m = newMessage();
  // An empty message has no records, so it measures 0 bytes.
  EXPECT_EQ(m->serializeStream(nullptr), 0);
  ASSERT_EQ(m->setFieldString(1, std::string(10000, 'x').c_str()), 0);
  int64_t size = m->serializeStream(nullptr);
  // The key 0c is one byte and 10000 is below 16384, so it fits in two varint bytes: 10003 in
  // total.
  EXPECT_EQ(size, 1 + 2 + 10000);
  char small[100];
  // The 100-byte buffer is refused outright rather than partly filled.
  EXPECT_EQ(m->serializeBuffer(small, sizeof small), BRERROR_NO_SPACE);
  auto s = streamOf("");
  EXPECT_EQ(m->serializeStream(s.get()), size);
  void *data;
  uint32_t length;
  ASSERT_EQ(s->getBuffer(&data, &length), 0);
  EXPECT_EQ(length, static_cast<uint32_t>(size));
}

// bufferResult is compared only for the buffer form. logged is checked only for the buffer form;
// null means no log line is checked.
struct BadCase {
  const char *what;
  std::string bytes;
  int64_t bufferResult;
  const char *logged;
};

TEST(HBPKTMessageTest, MalformedInputStopsWithAnErrorAndKeepsEarlierFields) {
  // Each input starts with field 1 "a", which must survive the failure. Then come: a field-2
  // string declaring 9 bytes with 3 left; a field-2 message declaring 5 with 1 left; a 2-byte
  // nested message whose inner length 81 01 continues past the nested end; a uint varint 80 with
  // no following byte; a double with 3 of its 8 bytes; and eleven ff bytes, more than the ten
  // 7-bit groups a 64-bit value can fill.
  const BadCase cases[] = {
      {"string longer than the rest",
       std::string("\x0c\x01"
                   "a"
                   "\x14\x09"
                   "abc",
                   8),
       BRERROR_INVALID_ARGUMENT, "Wanted to consume 9 bytes for string, but I only have 3 left!"},
      {"message longer than the rest",
       std::string("\x0c\x01"
                   "a"
                   "\x15\x05\x08",
                   6),
       BRERROR_INVALID_ARGUMENT, "Wanted to consume 5 bytes for msg, but I only have 1 left!"},
      {"length running past a nested end",
       std::string("\x0c\x01"
                   "a"
                   "\x15\x02\x0c\x81\x01",
                   8),
       BRERROR_INVALID_ARGUMENT, nullptr},
      {"truncated integer",
       std::string("\x0c\x01"
                   "a"
                   "\x10\x80",
                   5),
       BRERROR_INVALID_ARGUMENT, nullptr},
      {"truncated double",
       std::string("\x0c\x01"
                   "a"
                   "\x12\x00\x00\x00",
                   6),
       BRERROR_INVALID_ARGUMENT, nullptr},
      {"over-long integer",
       std::string("\x0c\x01"
                   "a"
                   "\x10") +
           std::string(11, '\xff'),
       BRERROR_INVALID_ARGUMENT, nullptr},
  };
  for (const BadCase &c : cases) {
    for (int form = 0; form < 2; form++) {
      LogCapture log;
      auto m = newMessage();
      int64_t rc;
      if (form == 0) {
        rc = m->parseBuffer(c.bytes.data(), static_cast<int64_t>(c.bytes.size()), 0);
      } else {
        auto s = streamOf(c.bytes);
        rc = m->parseStream(s.get(), 0);
      }
      // A stream has no declared end: a long string there is just cut short.
      EXPECT_LT(rc, 0) << c.what << " form " << form;
      // Only the buffer form knows the declared end, so only it has an exact expected code.
      if (form == 0) {
        EXPECT_EQ(rc, c.bufferResult) << c.what;
      }
      EXPECT_STREQ(m->getFieldString(1), "a") << c.what;
      if (c.logged && form == 0) {
        EXPECT_TRUE(log.has(c.logged)) << c.what << log.all();
      }
    }
  }
}

TEST(HBPKTMessageTest, UnknownWireTypesAreSkippedAfterTheKey) {
  LogCapture log;
  auto m = newMessage();
  // Key 0e is field 1 with wire type 6. The parser skips just that key byte and resumes at 0c.
  std::string bytes =
      "\x0e\x0c\x01"
      "a";  // field 1 type 6, then field 1 "a"
  EXPECT_EQ(m->parseBuffer(bytes.data(), 4, 0), 4);
  EXPECT_STREQ(m->getFieldString(1), "a");
  EXPECT_TRUE(log.has("Did not recognize type: 6"));

  auto none = newMessage();
  // 0f is field 1 and 07 is field 0, both with wire type 7. Both are skipped and no field results,
  // so the parse returns 0 although it read two bytes.
  EXPECT_EQ(none->parseBuffer("\x0f\x07", 2, 0), 0);
  EXPECT_TRUE(log.has("Got some bytes but could not parse anything!"));
}

TEST(HBPKTMessageTest, NestingDeeperThanTheLimitIsRefused) {
  std::string inner = "\x08\x01";
  // Each pass wraps inner as field 1 of type 5 (key 0d) with a one-byte length, so 34 passes put
  // the uint 34 levels deep, past HBPKT_MAX_DEPTH. inner grows by 2 bytes per pass to 70, so every
  // length stays below 128; the assert checks this.
  for (int i = 0; i < HBPKT_MAX_DEPTH + 2; i++) {
    std::string wrapped = "\x0d";
    wrapped += static_cast<char>(inner.size() < 128 ? inner.size() : 0);
    ASSERT_LT(inner.size(), 128u);
    inner = wrapped + inner;
  }
  auto m = newMessage();
  EXPECT_EQ(m->parseBuffer(inner.data(), static_cast<int64_t>(inner.size()), 0),
            BRERROR_INVALID_ARGUMENT);
  auto s = streamOf(inner);
  // The same message is reused, since a parse replaces its fields.
  EXPECT_EQ(m->parseStream(s.get(), 0), BRERROR_INVALID_ARGUMENT);
}

TEST(HBPKTMessageTest, StreamRefusesStringsOver4kAndStaysInStep) {
  LogCapture log;
  std::string bytes = "\x0c";
  // 88 27 is 8 + 39*128 = 5000, which is over the stream limit, so the stream parse skips the
  // string.
  bytes += "\x88\x27";  // 5000
  bytes += std::string(5000, 'z');
  bytes +=
      "\x14\x02"
      "ok";
  bytes += "\x1c";
  // 80 20 is 32*128 = 4096, exactly the limit, so this string is kept.
  bytes += "\x80\x20";  // exactly 4096
  bytes += std::string(4096, 'k');
  auto m = newMessage();
  auto s = streamOf(bytes);
  // The skipped 5000 bytes still count as consumed, so the parse stays in step and reads field 2
  // next.
  EXPECT_EQ(m->parseStream(s.get(), 0), static_cast<int64_t>(bytes.size()));
  EXPECT_FALSE(m->hasField(1));
  EXPECT_STREQ(m->getFieldString(2), "ok");
  uint32_t length = 0;
  m->getFieldStringN(3, &length);
  EXPECT_EQ(length, 4096u);
  EXPECT_TRUE(log.has("Cowardly refusing to allocate more than 4k in a shot!"));

  // From a buffer the long string is kept.
  auto b = newMessage();
  EXPECT_EQ(b->parseBuffer(bytes.data(), static_cast<int64_t>(bytes.size()), 0),
            static_cast<int64_t>(bytes.size()));
  b->getFieldStringN(1, &length);
  EXPECT_EQ(length, 5000u);
}

TEST(HBPKTMessageTest, EndlessStreamsStopAtTheValueLimit) {
  // The loop builds 262,154 pairs of 08 01, each one field-1 uint value. That is more than
  // HBPKT_MAX_VALUES, while the 524,308 bytes stay far below HBPKT_MAX_STREAM_BYTES, so the value
  // count is what stops both parses.
  std::string bytes;
  while (bytes.size() < 2 * (HBPKT_MAX_VALUES + 10)) bytes += "\x08\x01";
  auto m = newMessage();
  auto s = streamOf(bytes);
  EXPECT_EQ(m->parseStream(s.get(), 0), BRERROR_NO_SPACE);
  auto b = newMessage();
  EXPECT_EQ(b->parseBuffer(bytes.data(), static_cast<int64_t>(bytes.size()), 0), BRERROR_NO_SPACE);
}

TEST(HBPKTMessageTest, DumpLogMasksSecretValuesOfMapMessages) {
  auto m = newMessage();
  // Field 0 "map" makes this a map message whose following fields pair keys with values: 1 with 2,
  // 3 with 4, 5 with 6.
  m->setFieldString(0, "map");
  m->setFieldString(1, "password");
  m->setFieldString(2, "hunter2");
  m->setFieldString(3, "valtoken");
  m->setFieldString(4, "abcdefgh");
  m->setFieldString(5, "email");
  m->setFieldString(6, "me@example.test");
  LogCapture log;
  m->dumpLog("PKT-S", 16);
  std::string all = log.all();
  EXPECT_EQ(all.find("hunter2"), std::string::npos);
  EXPECT_EQ(all.find("abcdefgh"), std::string::npos);
  // The password value is replaced entirely by X's.
  EXPECT_NE(all.find("XXXXXXXXXXXX"), std::string::npos);
  // The valtoken value shows only its first four characters followed by a UTF-8 ellipsis. The
  // email value is printed unmasked.
  EXPECT_NE(all.find("abcd\xE2\x80\xA6"), std::string::npos);
  EXPECT_NE(all.find("me@example.test"), std::string::npos);
}

}  // namespace
