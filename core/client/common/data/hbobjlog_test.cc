/*
 * Checks the log dumps end to end: each test builds maps, list iterators and string objects, dumps
 * them with tag "TEST" and compares the captured lines. Run-time addresses differ from run to run,
 * so expected lines are matched through withoutPointers. The tests also check what a dump leaves
 * behind: the iterator's position, reference counts that still let every object be freed, and
 * whether a nested object was touched at all when its severity is filtered out.
 */
#include "data/hbobjlog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/hbstr.h"
#include "testing/brlog_testing.h"
#include "testing/hbobj_testing.h"

namespace {

// An IHBMap that is not an HBMap: it forwards to one but hides its class.
class ForwardingMap : public HBObject<ForwardingMap, IHBMap> {
 public:
  using Interfaces = HBIfcTable<HBIfc<IHBMap, HBTYPE_IID_IHBOBJ, HBTYPE_IID_IHBMAP>>;

  // Takes a reference on the wrapped map and gives it back in the destructor, so the map outlives
  // the wrapper even after the test drops its own reference.
  explicit ForwardingMap(HBMap *inner) : inner_(inner) { inner_->upref(); }
  brerror_t getAtKey(const char *key, hbtype_t *type, void **out) override {
    return inner_->getAtKey(key, type, out);
  }
  const char *getStringAtKey(const char *key) override { return inner_->getStringAtKey(key); }
  brerror_t iterateKeys(IHBIter **out) override { return inner_->iterateKeys(out); }
  brerror_t getAtKey(const char *key, hbtype_t type, void **out) override {
    return inner_->getAtKey(key, type, out);
  }

 private:
  ~ForwardingMap() override { inner_->dnref(); }
  HBMap *inner_;
};

class HBObjLogTest : public ::testing::Test {
 protected:
  // Keeps each line up to the "} " that follows an object's braced tag and puts "PTR" after it, so
  // a line ending in an address compares equal across runs; lines without "} 0x" are kept whole.
  std::vector<std::string> withoutPointers() const {
    std::vector<std::string> out;
    for (std::string line : logs_.lines) {
      size_t at = line.find("} 0x");
      if (at != std::string::npos) line = line.substr(0, at + 2) + "PTR\n";
      out.push_back(line);
    }
    return out;
  }
  // Only the dumps' own lines (tag "TEST"), not the arena's.
  BRLogCapture logs_{20, "TEST"};
};

TEST_F(HBObjLogTest, MapWithNestedValues) {
  // The expected lines come in key order (child, list, name, size, str), not in the order the keys
  // are set below.
  auto *map = new HBMap(nullptr, 512, 512, nullptr);
  map->setAtKey("name", "file.jpg", 0);
  map->setAtKey("size", HBTYPE_INT32, reinterpret_cast<void *>(-5), 0);
  HBMap *child = map->createChild(nullptr);
  child->setAtKey("id", "7", 0);
  map->setAtKey("child", HBTYPE_IID_IHBMAP, static_cast<IHBMap *>(child), 0);
  // The test drops its own references right after storing, yet the dump still reaches the child,
  // the iterator and the boxed string through the map.
  child->dnref();
  brlist_t *list = nullptr;
  brlist__new(&list);
  brlist__append(list, const_cast<char *>("x"));
  brlist__append(list, const_cast<char *>("y"));
  auto *items = new HBListIterator(list, HBTYPE_STRING, HBLISTITER_OWNS_LIST, "items");
  map->setAtKey("list", HBTYPE_IID_IHBITER, static_cast<IHBIter *>(items), 0);
  items->dnref();
  auto *str = new HBStrHeap("boxed");
  map->setAtKey("str", HBTYPE_IID_IHBSTR, static_cast<IHBStr *>(str), 0);
  str->dnref();

  // Nested values are entered: the child's key, the iterator's two items (labelled with the
  // iterator's name) and the boxed text each get lines indented three more blanks.
  HBMap__logMap("TEST", BRLOG_INFO, map);
  EXPECT_EQ(withoutPointers(), (std::vector<std::string>{
                                   "TEST|8|  -- [child] -> {0x10000001} PTR\n",
                                   "TEST|8|     -- [id] -> [7]\n",
                                   "TEST|8|  -- [list] -> {0x10000002} PTR\n",
                                   "TEST|8|     -- Str(items) -> [x]\n",
                                   "TEST|8|     -- Str(items) -> [y]\n",
                                   "TEST|8|  -- [name] -> [file.jpg]\n",
                                   "TEST|8|  -- [size] -> [-5]\n",
                                   "TEST|8|  -- [str] -> {0x10000008} PTR\n",
                                   "TEST|8|     -- Str -> [boxed]\n",
                               }));

  // Another IHBMap goes through its keys the same way.
  logs_.lines.clear();
  // A map known only through IHBMap is walked by its keys and gives the same nine lines; the
  // getStringAtKey checks expect text back for plain and boxed strings and null for an int32.
  auto *other = new ForwardingMap(map);
  IHBObj__log("TEST", 8, other);
  EXPECT_EQ(logs_.lines.size(), 9u);
  EXPECT_EQ(logs_.lines[5], "TEST|8|  -- [name] -> [file.jpg]\n");
  EXPECT_STREQ(IHBMap__getStringAtKey(other, "name"), "file.jpg");
  EXPECT_STREQ(IHBMap__getStringAtKey(other, "str"), "boxed");
  EXPECT_EQ(IHBMap__getStringAtKey(other, "size"), nullptr);
  other->dnref();
  map->dnref();
}

TEST_F(HBObjLogTest, ListIteratorFromItsPositionThenReset) {
  auto *map = new HBMap(nullptr, 128, 128, nullptr);
  brlist_t *list = nullptr;
  brlist__new(&list);
  // The same map is appended twice, and its key is set only after that: the dump shows the map's
  // current content.
  auto *items = new HBListIterator(list, HBTYPE_IID_IHBMAP, HBLISTITER_OWNS_LIST, nullptr);
  items->appendChild(static_cast<IHBMap *>(map));
  items->appendChild(static_cast<IHBMap *>(map));
  map->setAtKey("k", "v", 0);
  // Moves past the first element, so the dump sees one element, numbered [0] from where the walk
  // started.
  items->getNext(nullptr, nullptr);
  HBListIterator__logIterator("TEST", 8, items);
  EXPECT_EQ(withoutPointers(), (std::vector<std::string>{
                                   "TEST|8|  -- [0] -> {0x10000001} PTR\n",
                                   "TEST|8|     -- [k] -> [v]\n",
                               }));
  void *out = nullptr;
  // The dump reset the iterator, so getNext hands out the first element again, with a reference
  // the test drops.
  EXPECT_EQ(items->getNext(nullptr, &out), 0);  // reset: the first element again
  static_cast<IHBObj *>(out)->dnref();
  items->dnref();
  map->dnref();
}

TEST_F(HBObjLogTest, SecretsAreMaskedAndUnknownObjectsNamed) {
  auto *map = new HBMap(nullptr, 256, 256, nullptr);
  // Both keys are masked to four characters: matching ignores case and finds the word inside a
  // longer key. "Password" is listed first because uppercase sorts before lowercase.
  map->setAtKey("valtoken", "abcdef123456", 0);
  map->setAtKey("Password", "hunter2", 0);
  HBMap__logMap("TEST", BRLOG_INFO, map);
  map->dnref();
  EXPECT_EQ(logs_.lines, (std::vector<std::string>{
                             "TEST|8|  -- [Password] -> [hunt\xE2\x80\xA6]\n",
                             "TEST|8|  -- [valtoken] -> [abcd\xE2\x80\xA6]\n",
                         }));
  logs_.lines.clear();
  IHBIter *iter = nullptr;
  // An iterator made this way is not walked: it gets a single line marking it unknown, followed by
  // its address.
  HBObjIter__newWithValue(&iter, HBTYPE_STRING, const_cast<char *>("s"), 0);
  IHBObj__log("TEST", 8, iter);
  iter->dnref();
  ASSERT_EQ(logs_.lines.size(), 1u);
  EXPECT_EQ(logs_.lines[0].rfind("TEST|8|  ---> {UNKNOWN-IHBOBJ} 0x", 0), 0u);
}

TEST_F(HBObjLogTest, DeepAndCyclicStructuresAreCutOff) {
  auto *map = new HBMap(nullptr, 256, 256, nullptr);
  // The map holds itself, so only the depth limit ends the dump.
  map->setAtKey("self", HBTYPE_IID_IHBMAP, static_cast<IHBMap *>(map), 0);
  HBMap__logMap("TEST", BRLOG_INFO, map);
  // Levels 0 to 84, one line each, then the cut-off line.
  ASSERT_EQ(logs_.lines.size(), static_cast<size_t>(HBOBJLOG_MAX_DEPTH + 2));
  // The cut-off line carries the indentation of level 84: 3 * 84 = 252 blanks.
  EXPECT_EQ(logs_.lines.back(), "TEST|8|" + std::string(3 * HBOBJLOG_MAX_DEPTH, ' ') +
                                    "  -- ... (nested deeper than 84 levels, not shown)\n");
  map->removeAtKey("self");  // breaks the reference cycle
  map->dnref();
}

// The sink would drop those lines anyway: what shows that the dump stopped
// early is that nobody asked the nested object for an interface.
TEST_F(HBObjLogTest, NothingIsWalkedAboveTheThreshold) {
  HBCounts counts;
  auto *probe = new HBCountingObj(&counts);
  auto *map = new HBMap(nullptr, 128, 128, nullptr);
  map->setAtKey("k", "v", 0);
  map->setAtKey("probe", HBTYPE_IID_IHBOBJ, probe, 0);
  probe->dnref();
  HBMap__logMap("TEST", BRLOG_TRACE1, map);
  // IHBObj__log on the same map is held back in the same way as HBMap__logMap.
  IHBObj__log("TEST", 33, static_cast<IHBMap *>(map));
  EXPECT_TRUE(logs_.lines.empty());
  EXPECT_EQ(counts.getifcs, 0);

  // At BRLOG_INFO the walk reaches the probe and asks it for interfaces; the two keys give three
  // lines in all.
  HBMap__logMap("TEST", BRLOG_INFO, map);
  EXPECT_GT(counts.getifcs, 0);
  EXPECT_EQ(logs_.lines.size(), 3u);
  map->dnref();
}

}  // namespace
