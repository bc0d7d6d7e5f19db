// hbobj: the base interface of every framework object and the hbtype_t tags.
//
// Objects are reference counted: created with a count of 1 owned by the
// creator; a reference received through an out-parameter is owned by the
// receiver. Counts change atomically, so references may be taken and dropped
// on any thread. HBRef is the scope holder used inside modules.
//
// HBObject supplies upref, dnref and getifc to a concrete class, so that no
// class types the count or the interface switch by hand:
//
//   class HBFoo final : public HBObject<HBFoo, IHBFoo, IHBBar> {
//    public:
//     using Interfaces = HBIfcTable<HBIfc<IHBFoo, HBTYPE_IID_IHBOBJ, HBTYPE_IID_IHBFOO>,
//                                   HBIfc<IHBBar, HBTYPE_IID_IHBBAR>>;
//     ...
//    private:
//     ~HBFoo() override;
//   };
//
// A class id is an entry whose type is the class itself. An interface
// offered only in some states is listed and then refused by a public
// `bool offersInterface(hbtype_t id) const` in the class.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "base/brerror.h"
#include "base/brlog.h"

typedef uint32_t hbtype_t;

// Public interface ids.
constexpr hbtype_t HBTYPE_IID_IHBOBJ = 0x10000000;
constexpr hbtype_t HBTYPE_IID_IHBMAP = 0x10000001;
constexpr hbtype_t HBTYPE_IID_IHBITER = 0x10000002;
constexpr hbtype_t HBTYPE_IID_IHBSTREAM = 0x10000003;
constexpr hbtype_t HBTYPE_IID_IHBSTR = 0x10000008;
constexpr hbtype_t HBTYPE_IID_IHBHTTPCONNPOOL = 0x1000000a;
constexpr hbtype_t HBTYPE_IID_IHBFILESTREAM = 0x1000000c;
constexpr hbtype_t HBTYPE_IID_IHBSEEKABLESTREAM = 0x1000000d;
constexpr hbtype_t HBTYPE_IID_IHBNAMEDARGUMENT = 0x1000000e;
constexpr hbtype_t HBTYPE_IID_IHBRPCSERIALIZABLE = 0x10000011;
constexpr hbtype_t HBTYPE_IID_IHBRPCARGUMENTVALUE = 0x10000018;
constexpr hbtype_t HBTYPE_IID_IHBURI = 0x10000028;
constexpr hbtype_t HBTYPE_IID_IHBURL = 0x10000029;
constexpr hbtype_t HBTYPE_IID_IHBMETADATAFILE = 0x10000043;
constexpr hbtype_t HBTYPE_IID_IHBVFS = 0x10000050;
constexpr hbtype_t HBTYPE_IID_IHBVFSRPC = 0x10000054;

// Secondary interfaces a class offers beside its main one.
constexpr hbtype_t HBTYPE_IID_IHBSTREAMSPACEALLOC = 0x30000005;
constexpr hbtype_t HBTYPE_IID_IHBPOSIXFILESTREAM = 0x3000000c;
constexpr hbtype_t HBTYPE_IID_IHBVFSRPCMETADATA = 0x3000000e;
constexpr hbtype_t HBTYPE_IID_IHBPIPEREADABLE = 0x3000000f;

// Class ids: answered only by objects of exactly that class.
constexpr hbtype_t HBTYPE_CID_HBMAP = 0x38000002;
constexpr hbtype_t HBTYPE_CID_HBLISTITERATOR = 0x38000003;

// Plain values, stored in the value slot itself and carrying no reference.
// Tags from 0x40008000 upward hold numbers (and may be 0); lower ones hold
// pointers.
constexpr hbtype_t HBTYPE_PLAIN_BIT = 0x40000000;
constexpr hbtype_t HBTYPE_NULL = 0x40000000;
constexpr hbtype_t HBTYPE_STRING = 0x40000001;
constexpr hbtype_t HBTYPE_UUID = 0x40000002;
constexpr hbtype_t HBTYPE_INT = 0x40008000;
constexpr hbtype_t HBTYPE_INT32 = 0x4000c000;

// In a request: whatever is stored; the callee writes the stored tag back.
constexpr hbtype_t HBTYPE_ANY = 0xFFFFFFFF;

inline bool hbtype__isPlain(hbtype_t type) {
  return type != HBTYPE_ANY && (type & HBTYPE_PLAIN_BIT) != 0;
}

class IHBObj {
 public:
  virtual int32_t upref() = 0;
  // Destroys the object when the count reaches 0; returns the new count.
  virtual int32_t dnref() = 0;
  // Stores the interface `id` in *out with one new reference (0), or
  // returns -3 and leaves *out unchanged.
  virtual brerror_t getifc(hbtype_t id, void **out) = 0;

 protected:
  virtual ~IHBObj() = default;
};

// The atomic count of a concrete object. `release()` returns the new count;
// the owner deletes itself when it reaches 0.
class HBRefCount {
 public:
  int32_t retain() { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }
  int32_t release() { return count_.fetch_sub(1, std::memory_order_acq_rel) - 1; }
  int32_t get() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int32_t> count_{1};
};

// The ids getifc answers with a pointer to `Ifc`.
template <class Ifc, hbtype_t... Ids>
struct HBIfc {
  template <class Self>
  static bool find(Self *self, hbtype_t id, void **out) {
    if (!((id == Ids) || ...)) return false;
    *out = static_cast<Ifc *>(self);
    return true;
  }
};

// Every interface a class answers, as HBIfc entries; empty answers none.
template <class... Entries>
struct HBIfcTable {
  template <class Self>
  static bool find([[maybe_unused]] Self *self, [[maybe_unused]] hbtype_t id,
                   [[maybe_unused]] void **out) {
    return (Entries::find(self, id, out) || ...);
  }
};

// The count and the getifc of `Derived`, which implements `Bases` (the
// interfaces, or an abstract class above them) and names its answers in a
// public `Interfaces` table. The object deletes itself through its virtual
// destructor when the count reaches 0; a count below 0 (one release too
// many) aborts rather than run on with a freed object.
template <class Derived, class... Bases>
class HBObject : public Bases... {
 public:
  int32_t upref() override { return refs_.retain(); }
  int32_t dnref() override {
    int32_t left = refs_.release();
    BRASSERT(left >= 0);
    if (left == 0) delete this;
    return left;
  }
  brerror_t getifc(hbtype_t id, void **out) override {
    Derived *self = static_cast<Derived *>(this);
    if (!self->offersInterface(id)) return BRERROR_NO_ENTRY;
    if (!Derived::Interfaces::find(self, id, out)) return BRERROR_NO_ENTRY;
    upref();
    return BRERROR_NONE;
  }
  // Every listed interface, unless the class says otherwise.
  bool offersInterface(hbtype_t) const { return true; }

 protected:
  HBObject() = default;
  ~HBObject() override = default;
  // A snapshot for tests and logs; another thread may change it at once.
  int32_t refCount() const { return refs_.get(); }

 private:
  HBRefCount refs_;
};

// Holds one reference and drops it on scope exit.
template <typename T>
class HBRef {
 public:
  HBRef() = default;
  explicit HBRef(T *adopted) : ptr_(adopted) {}
  HBRef(const HBRef &) = delete;
  HBRef &operator=(const HBRef &) = delete;
  HBRef(HBRef &&other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  HBRef &operator=(HBRef &&other) noexcept {
    if (this != &other) reset(std::exchange(other.ptr_, nullptr));
    return *this;
  }
  ~HBRef() { reset(); }

  void reset(T *adopted = nullptr) {
    if (ptr_) ptr_->dnref();
    ptr_ = adopted;
  }
  // For out-parameters: HBFoo__new(ref.out(), ...).
  T **out() {
    reset();
    return &ptr_;
  }
  T *release() { return std::exchange(ptr_, nullptr); }
  T *get() const { return ptr_; }
  T *operator->() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }

 private:
  T *ptr_ = nullptr;
};
