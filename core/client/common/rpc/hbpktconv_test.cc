/*
 * Tests the packet conversions by building argument arrays, variadic pairs and maps, converting
 * them, and sending each message through serialization and parsing before decoding it into a map.
 * hbrpctest::flatten turns that map into dotted and indexed key paths for comparison. The tests
 * also check field numbering directly, the decoding of malformed messages with the log text
 * captured, and the element types of decoded lists.
 */
#include "rpc/hbpktconv.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "data/hblistiter.h"
#include "data/hbmap.h"
#include "data/hbserialize.h"
#include "data/hbstr.h"
#include "testing/hbrpc_testing.h"

using hbrpctest::Flat;
using hbrpctest::LogCapture;

namespace {

HBRef<HBPKTMessage> newMessage() {
  HBRef<HBPKTMessage> m;
  // A top-level message: nothing is passed as the second argument.
  EXPECT_EQ(HBPKTMessage::createEmpty(m.out(), nullptr), 0);
  return m;
}

HBRef<HBMap> newMap() { return HBRef<HBMap>(new HBMap(nullptr, 4096, 4096, nullptr)); }

// Through the wire and back into a map.
Flat roundTrip(HBPKTMessage *m, brerror_t *rc = nullptr) {
  // Calling serializeStream with a null stream only measures the size. The buffer write must
  // produce exactly that many bytes, and the parse must consume all of them.
  int64_t size = m->serializeStream(nullptr);
  std::string bytes(static_cast<size_t>(size), '\0');
  EXPECT_EQ(m->serializeBuffer(bytes.data(), size), size);
  auto back = newMessage();
  EXPECT_EQ(back->parseBuffer(bytes.data(), size, 0), size);
  auto map = newMap();
  // When `rc` is given, the decoding result is handed back instead of asserted, so a failing
  // decode still yields the entries it stored.
  brerror_t r = HBPKTConv__messageToHBMap(back.get(), map.get());
  if (rc)
    *rc = r;
  else
    EXPECT_EQ(r, 0);
  return hbrpctest::flatten(map.get());
}

// A list of two maps and one text.
HBRef<HBListIterator> sampleList(HBMap *owner, const char *name) {
  // The list owns its items: two child maps of `owner` and a heap text. The local HBRef references
  // are dropped after each append, and the list is rewound so the conversion reads it from its
  // first item.
  HBRef<HBListIterator> list(
      new HBListIterator(nullptr, HBTYPE_IID_IHBOBJ, HBLISTITER_OWNS_LIST, name));
  for (const char *n : {"a", "b"}) {
    HBRef<HBMap> item(owner->createChild(nullptr));
    item->setAtKey("name", n, 0);
    list->appendChild(static_cast<IHBMap *>(item.get()));
  }
  HBRef<HBStrHeap> text(new HBStrHeap("t"));
  list->appendChild(static_cast<IHBStr *>(text.get()));
  list->reset();
  return list;
}

TEST(HBPKTConvTest, ArgumentsBecomeNumberedPairsOfAMapMessage) {
  auto map = newMap();
  map->setAtKey("k", "v", 0);
  auto list = sampleList(map.get(), nullptr);
  // The HBTYPE_INT32 argument is neither text nor a container and is dropped, and the null text
  // becomes "". The four remaining pairs take fields 1 to 8, with "items" at field 7 and its list
  // at field 8.
  HBSoapArg_s args[] = {
      {"valtoken", "demo-token", HBTYPE_STRING},
      {"skipped", reinterpret_cast<void *>(5), HBTYPE_INT32},
      {"empty", nullptr, 0},
      {"props", static_cast<IHBMap *>(map.get()), HBTYPE_IID_IHBMAP},
      {"items", static_cast<IHBIter *>(list.get()), HBTYPE_IID_IHBITER},
  };
  auto m = newMessage();
  ASSERT_EQ(HBPKTConv__soapArgsToMessage(args, 5, m.get()), 0);
  EXPECT_STREQ(m->getFieldString(0), "map");
  EXPECT_STREQ(m->getFieldString(1), "valtoken");
  EXPECT_STREQ(m->getFieldString(2), "demo-token");
  EXPECT_STREQ(m->getFieldString(3), "empty");
  EXPECT_STREQ(m->getFieldString(4), "");
  EXPECT_STREQ(m->getFieldString(5), "props");
  EXPECT_STREQ(m->getFieldMessage(6)->getFieldString(0), "map");
  EXPECT_STREQ(m->getFieldMessage(8)->getFieldString(0), "iter");
  // Five arguments less the dropped one make four pairs, so field 9 is never written.
  EXPECT_FALSE(m->hasField(9));
  EXPECT_EQ(roundTrip(m.get()), (Flat{{"valtoken", "demo-token"},
                                      {"empty", ""},
                                      {"props.k", "v"},
                                      {"items[0].name", "a"},
                                      {"items[1].name", "b"},
                                      {"items[2]", "t"}}));
  // The list can be read again after the conversion.
  hbtype_t type = HBTYPE_ANY;
  void *first = nullptr;
  // Succeeds only because fillList rewound the list after reading it.
  ASSERT_EQ(list->getNext(&type, &first), 0);
  static_cast<IHBObj *>(first)->dnref();
}

// Wraps the variadic arguments in a va_list; the pair list ends at a null name.
brerror_t fromPairs(HBPKTMessage *m, ...) {
  va_list list;
  va_start(list, m);
  brerror_t rc = HBPKTConv__valistToMessage(list, m);
  va_end(list);
  return rc;
}

TEST(HBPKTConvTest, VariadicPairsFollowTheArrayAndNoArgumentsMeanAnEmptyMessage) {
  auto empty = newMessage();
  ASSERT_EQ(HBPKTConv__soapArgsToMessage(nullptr, 0, empty.get()), 0);
  // Neither call adds a pair, so field 0 is never set and the message serializes to zero bytes.
  ASSERT_EQ(fromPairs(empty.get(), nullptr), 0);
  EXPECT_EQ(empty->serializeStream(nullptr), 0);

  HBSoapArg_s args[] = {{"a", "1", HBTYPE_STRING}};
  auto m = newMessage();
  ASSERT_EQ(HBPKTConv__soapArgsToMessage(args, 1, m.get()), 0);
  // The variadic pairs follow the array's pair at fields 3/4 and 5/6, and the null value for "c"
  // becomes "".
  ASSERT_EQ(fromPairs(m.get(), "b", "2", "c", nullptr, nullptr), 0);
  EXPECT_STREQ(m->getFieldString(3), "b");
  EXPECT_STREQ(m->getFieldString(5), "c");
  EXPECT_EQ(roundTrip(m.get()), (Flat{{"a", "1"}, {"b", "2"}, {"c", ""}}));
}

// A record with a text, a number, an object and an unsupported plain field.
class Record : public HBObject<Record, IHBRPCSerializable> {
 public:
  using Interfaces =
      HBIfcTable<HBIfc<IHBRPCSerializable, HBTYPE_IID_IHBOBJ, HBTYPE_IID_IHBRPCSERIALIZABLE>>;
  // The table ends at the entry with a null name; its identifier field is a plain type that the
  // encoder replaces with a marker.
  const HBRPCSerializableField_s *getRPCFieldTable() override {
    static const HBRPCSerializableField_s table[] = {{"name", HBTYPE_STRING},
                                                     {"size", HBTYPE_INT},
                                                     {"child", HBTYPE_IID_IHBMAP},
                                                     {"id", HBTYPE_UUID},
                                                     {nullptr, 0}};
    return table;
  }
  // Index 0 yields the name; every other index, here only "size", yields 1 << 40, which is
  // 1099511627776.
  brerror_t getRPCFieldText(int index, char *buffer, int32_t size) override {
    if (index == 0) return HBRPCSerialize__stringHelper(buffer, size, "pic.jpg");
    return HBRPCSerialize__int64Helper(buffer, size, 1LL << 40);
  }
  // Returns the child map for any index, which fillSerializable asks for only on the map field.
  brerror_t getRPCFieldObject(int, hbtype_t iid, void **out) override {
    return HBRPCSerialize__objectHelper(static_cast<IHBMap *>(child), iid, out);
  }
  HBMap *child = nullptr;

 private:
  // Releases the child map whose reference the test hands over at creation.
  ~Record() override { child->dnref(); }
};

// -42 stored in the pointer comes back as "-42". The 16 bytes 'A' to 'P' come back as one 16-byte
// text, and the record decodes as a nested map with its marker field. A null value of a non-text
// type makes the whole conversion fail.
TEST(HBPKTConvTest, MapsWithNumbersIdentifiersAndRecordsConvert) {
  auto map = newMap();
  map->setAtKey("text", "hello", 0);
  map->setAtKey("count", HBTYPE_INT32, reinterpret_cast<void *>(-42), 0);
  unsigned char uuid[16];
  for (int i = 0; i < 16; i++) uuid[i] = static_cast<unsigned char>('A' + i);
  map->setAtKey("uuid", HBTYPE_UUID, uuid, 0);
  auto *record = new Record;
  record->child = map->createChild(nullptr);
  record->child->setAtKey("x", "y", 0);
  map->setAtKey("record", HBTYPE_IID_IHBRPCSERIALIZABLE, static_cast<IHBRPCSerializable *>(record),
                0);
  // The record is used from here on only through the map, which still refers to it.
  record->dnref();

  auto m = newMessage();
  ASSERT_EQ(HBPKTConv__mapToMessage(map.get(), m.get()), 0);
  EXPECT_EQ(roundTrip(m.get()), (Flat{{"text", "hello"},
                                      {"count", "-42"},
                                      {"uuid", "ABCDEFGHIJKLMNOP"},
                                      {"record.name", "pic.jpg"},
                                      {"record.size", "1099511627776"},
                                      {"record.child.x", "y"},
                                      {"record.id", "___UNSUPPORTED_TYPE___"}}));

  auto bad = newMap();
  bad->setAtKey("null", HBTYPE_NULL, nullptr, 0);
  auto b = newMessage();
  EXPECT_EQ(HBPKTConv__mapToMessage(bad.get(), b.get()), BRERROR_UNSUPPORTED);
}

TEST(HBPKTConvTest, DecodingRules) {
  LogCapture log;
  // A value field missing: the empty text.
  auto m = newMessage();
  // Field 2 is missing, so "a" decodes to "" with a debug log line, and the signed value at field
  // 4 becomes the text "7".
  m->setFieldString(0, "map");
  m->setFieldString(1, "a");
  m->setFieldString(3, "b");
  m->setFieldSInt(4, 7);
  EXPECT_EQ(roundTrip(m.get()), (Flat{{"a", ""}, {"b", "7"}}));
  EXPECT_TRUE(log.has("no value specified for field: 1 key: a, assuming empty string"));

  // A key that is not a string: -6, earlier entries kept.
  auto k = newMessage();
  k->setFieldString(0, "map");
  k->setFieldString(1, "a");
  k->setFieldString(2, "1");
  // The key at field 3 is an integer, so decoding stops there and only "a" is kept.
  k->setFieldSInt(3, 5);
  brerror_t rc = 0;
  EXPECT_EQ(roundTrip(k.get(), &rc), (Flat{{"a", "1"}}));
  EXPECT_EQ(rc, BRERROR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.has("Supposedly parsing a map-message, but I have not key at field: 3"));

  // Not a map message.
  auto i = newMessage();
  // A top-level message whose kind is "iter" is not a map and is rejected.
  i->setFieldString(0, "iter");
  i->setFieldString(1, "x");
  roundTrip(i.get(), &rc);
  EXPECT_EQ(rc, BRERROR_INVALID_ARGUMENT);
}

// The first list holds two maps and a text, so its element type falls back to HBTYPE_IID_IHBOBJ;
// the second holds only texts and keeps HBTYPE_IID_IHBSTR.
TEST(HBPKTConvTest, DecodedListsTakeTheCommonTypeOfTheirItems) {
  auto map = newMap();
  auto maps = sampleList(map.get(), nullptr);
  auto m = newMessage();
  HBSoapArg_s args[] = {{"mixed", static_cast<IHBIter *>(maps.get()), HBTYPE_IID_IHBITER}};
  ASSERT_EQ(HBPKTConv__soapArgsToMessage(args, 1, m.get()), 0);
  // A second list of texts only.
  HBRef<HBPKTMessage> texts;
  HBPKTMessage::createEmpty(texts.out(), m.get());
  texts->setFieldString(0, "iter");
  texts->setFieldString(1, "p");
  texts->setFieldString(2, "q");
  // Placed at fields 3/4, after the single pair the argument conversion wrote at 1/2.
  m->setFieldString(3, "texts");
  m->setFieldMessage(4, texts.get());

  auto out = newMap();
  ASSERT_EQ(HBPKTConv__messageToHBMap(m.get(), out.get()), 0);
  for (const auto &[key, expected] : {std::pair<const char *, hbtype_t>{"mixed", HBTYPE_IID_IHBOBJ},
                                      {"texts", HBTYPE_IID_IHBSTR}}) {
    IHBIter *iter = nullptr;
    // Each lookup hands out a reference to the list, released after its first item has been
    // checked.
    ASSERT_EQ(out->getAtKey(key, HBTYPE_IID_IHBITER, reinterpret_cast<void **>(&iter)), 0);
    hbtype_t type = HBTYPE_ANY;
    void *item = nullptr;
    ASSERT_EQ(iter->getNext(&type, &item), 0);
    EXPECT_EQ(type, expected) << key;
    static_cast<IHBObj *>(item)->dnref();
    iter->dnref();
  }
}

}  // namespace
