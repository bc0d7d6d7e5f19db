/*
 * Tests HBObject's reference count and its table-driven getifc through two sample classes. Sample
 * offers two interfaces, IFirst and ISecond, each with its own IHBObj base, and answers a class id
 * as well. One of its interfaces is gated by offersInterface, which getifc consults before looking
 * in the table. Silent has an empty table. The tests check which pointer each id returns, that
 * every successful getifc adds exactly one reference, that refused ids leave the out pointer
 * alone, and that counts taken and dropped on several threads still destroy the object once.
 */
#include "data/hbobj.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Test-only ids, none of them among the ids declared in hbobj.h.
constexpr hbtype_t kIidFirst = 0x1000f001;
constexpr hbtype_t kIidSecond = 0x1000f002;
constexpr hbtype_t kIidOptional = 0x3000f003;
constexpr hbtype_t kCidSample = 0x3800f004;

class IFirst : public IHBObj {
 public:
  virtual int first() = 0;
};

class ISecond : public IHBObj {
 public:
  virtual int second() = 0;
};

// Two interfaces, each with its own IHBObj, a class id and one interface
// that is offered only while `optional` is set.
class Sample final : public HBObject<Sample, IFirst, ISecond> {
 public:
  using Interfaces =
      HBIfcTable<HBIfc<IFirst, HBTYPE_IID_IHBOBJ, kIidFirst>,
                 HBIfc<ISecond, kIidSecond, kIidOptional>, HBIfc<Sample, kCidSample>>;
  // Returns false only for kIidOptional while optional is unset; getifc then refuses that id even
  // though the table lists it.
  bool offersInterface(hbtype_t id) const { return id != kIidOptional || optional; }

  explicit Sample(bool *destroyed) : destroyed_(destroyed) {}
  int first() override { return 1; }
  int second() override { return 2; }
  // Exposes the protected refCount so tests can read the count.
  int32_t refs() const { return refCount(); }

  bool optional = false;

 private:
  // The destructor is private, so only dnref can delete a Sample; it records the deletion through
  // the flag.
  ~Sample() override { *destroyed_ = true; }
  bool *destroyed_;
};

// The empty table makes getifc refuse every id, including HBTYPE_IID_IHBOBJ.
class Silent final : public HBObject<Silent, IFirst> {
 public:
  using Interfaces = HBIfcTable<>;
  int first() override { return 1; }
};

// HBTYPE_IID_IHBOBJ is listed with IFirst, so it returns the IFirst face of the object. Each
// successful call adds exactly one reference, so the count rises by one per case.
TEST(HBObjectTest, EveryListedIdAnswersItsInterfaceWithOneNewReference) {
  bool destroyed = false;
  Sample *obj = new Sample(&destroyed);
  struct Case {
    hbtype_t id;
    void *expected;
  };
  const Case cases[] = {
      {HBTYPE_IID_IHBOBJ, static_cast<IFirst *>(obj)},
      {kIidFirst, static_cast<IFirst *>(obj)},
      {kIidSecond, static_cast<ISecond *>(obj)},
      {kCidSample, obj},
  };
  int32_t refs = 1;
  for (const Case &c : cases) {
    void *out = nullptr;
    EXPECT_EQ(obj->getifc(c.id, &out), BRERROR_NONE) << std::hex << c.id;
    EXPECT_EQ(out, c.expected) << std::hex << c.id;
    EXPECT_EQ(obj->refs(), ++refs) << std::hex << c.id;
  }
  // The second interface really is the second face of the object.
  void *second = nullptr;
  ASSERT_EQ(obj->getifc(kIidSecond, &second), BRERROR_NONE);
  EXPECT_EQ(static_cast<ISecond *>(second)->second(), 2);
  // Counts the reference taken by the getifc call above.
  refs++;
  while (refs > 1) EXPECT_EQ(obj->dnref(), --refs);
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(obj->dnref(), 0);
  EXPECT_TRUE(destroyed);
}

TEST(HBObjectTest, UnknownOrRefusedInterfaceAnswersNoEntryAndLeavesOutAlone) {
  bool destroyed = false;
  HBRef<Sample> obj(new Sample(&destroyed));
  void *sentinel = &destroyed;
  // Covers an id that is not listed, one that is refused by offersInterface, 0 and HBTYPE_ANY;
  // none may touch out or add a reference.
  for (hbtype_t id : {HBTYPE_IID_IHBMAP, kIidOptional, hbtype_t{0}, HBTYPE_ANY}) {
    void *out = sentinel;
    EXPECT_EQ(obj->getifc(id, &out), BRERROR_NO_ENTRY) << std::hex << id;
    EXPECT_EQ(out, sentinel) << std::hex << id;
  }
  EXPECT_EQ(obj->refs(), 1);

  obj->optional = true;
  void *out = nullptr;
  ASSERT_EQ(obj->getifc(kIidOptional, &out), BRERROR_NONE);
  EXPECT_EQ(out, static_cast<ISecond *>(obj.get()));
  // Drops the reference getifc added; the HBRef drops the creator's reference.
  static_cast<ISecond *>(out)->dnref();
}

TEST(HBObjectTest, EmptyTableAnswersNothingNotEvenIHBObj) {
  HBRef<Silent> obj(new Silent);
  void *out = nullptr;
  EXPECT_EQ(obj->getifc(HBTYPE_IID_IHBOBJ, &out), BRERROR_NO_ENTRY);
  EXPECT_EQ(out, nullptr);
}

// Four threads each pair every reference they take with one drop, 20000 times. The atomic count
// must end at 1, and only the final dnref destroys the object.
TEST(HBObjectTest, ReferencesTakenOnManyThreadsDestroyTheObjectOnce) {
  bool destroyed = false;
  Sample *obj = new Sample(&destroyed);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([obj] {
      for (int i = 0; i < 20000; i++) {
        void *out = nullptr;
        if (obj->getifc(kIidSecond, &out) == BRERROR_NONE) static_cast<ISecond *>(out)->dnref();
        obj->upref();
        obj->dnref();
      }
    });
  }
  for (auto &thread : threads) thread.join();
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(obj->refs(), 1);
  EXPECT_EQ(obj->dnref(), 0);
  EXPECT_TRUE(destroyed);
}

}  // namespace
