/*
 * HBMap is a typed map with string keys, and its entries, keys and string values are allocated
 * from an HBStringAllocator arena. A red-black tree ordered by strcmp does the lookups, and an
 * optional list keeps insertion order. setAtKey first inserts the new entry, then finds any old
 * entry with the same key as the tree node just before it, and only then unlinks that old entry.
 * Object values are referenced while stored and released by unlink and flush. The free functions
 * read any IHBMap through its interface, using the HBMap fast path when they can.
 */
#include "data/hbmap.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "base/brhashtable.h"
#include "base/brlog.h"
#include "data/hbstr.h"
#include "data/hbstralloc.h"

namespace {

IHBObj *asObj(const void *value) { return static_cast<IHBObj *>(const_cast<void *>(value)); }

// A null object value counts as holding nothing, so no upref or dnref is done for it.
bool holdsObject(const HBMapEntry *entry) { return !hbtype__isPlain(entry->type) && entry->value; }

}  // namespace

// Walks the keys of a map it keeps alive, in the map's iteration order.
class HBMapIterator : public HBIterBase {
 public:
  // The iterator holds a reference on the map, so the map and the entries it walks outlive the
  // iterator.
  explicit HBMapIterator(HBMap *map) : map_(map), position_(map->first()) { map_->upref(); }

  brerror_t getNext(hbtype_t *type, void **out) override {
    // The tag is checked before the end test, so an unsupported tag fails without moving the
    // position.
    if (type && *type != HBTYPE_ANY && *type != HBTYPE_STRING) return BRERROR_UNSUPPORTED;
    if (!position_) return BRERROR_OUT_OF_RANGE;
    if (type) *type = HBTYPE_STRING;
    // The key is handed out uncopied. It points into the arena and is valid while its entry
    // exists.
    if (out) *out = const_cast<char *>(position_->key);
    position_ = map_->next(position_);
    return BRERROR_NONE;
  }

 private:
  ~HBMapIterator() override { map_->dnref(); }

  HBMap *map_;
  const HBMapEntry *position_;
};

// If this arena allocation fails, allocator_ stays null and every later setAtKey returns -19.
HBMap::HBMap(const char *name, size_t size, size_t growSize, IHBObj *parent)
    : flags_(HBMAP_FLAG_OWNS_ALLOCATOR),
      allocator_(new (std::nothrow) HBStringAllocator(size, growSize)) {
  init(name, parent);
}

HBMap::HBMap(const char *name, HBStringAllocator *allocator, IHBObj *parent)
    : flags_(0), allocator_(allocator) {
  // A shared arena takes one reference here, and the destructor gives it back.
  if (allocator_) allocator_->saupref();
  init(name, parent);
}

// The name lives on the heap, not in the arena, so that a flush that
// rewinds the arena cannot overwrite it.
void HBMap::init(const char *name, IHBObj *parent) {
  if (name) name_ = strdup(name);
  parent_ = parent;
  if (parent_) parent_->upref();
  // Tree and list nodes come from the arena's node allocators when there is one.
  brrbtree__init(&tree_, brht__strcmp, allocator_ ? allocator_->treeNodeAllocator() : nullptr);
  brlist__init(&order_, allocator_ ? allocator_->listNodeAllocator() : nullptr);
}

HBMap::~HBMap() {
  if (parent_) parent_->dnref();
  // flush runs while the arena is still referenced, because the entries it walks live in that
  // arena.
  flush();
  if (allocator_) allocator_->sadnref();
  free(name_);
}

HBMapEntry *HBMap::first() const {
  if (flags_ & HBMAP_FLAG_INSERTION_ORDER) {
    return order_.first ? static_cast<HBMapEntry *>(order_.first->value) : nullptr;
  }
  brrbtree__node_s *node = brrbtree__first(const_cast<brrbtree_t *>(&tree_));
  return node ? static_cast<HBMapEntry *>(node->data) : nullptr;
}

HBMapEntry *HBMap::next(const HBMapEntry *entry) const {
  if (flags_ & HBMAP_FLAG_INSERTION_ORDER) {
    brlist__node_t *node = entry->orderNode ? entry->orderNode->next : nullptr;
    return node ? static_cast<HBMapEntry *>(node->value) : nullptr;
  }
  brrbtree__node_s *node = brrbtree__next(const_cast<brrbtree_t *>(&tree_), entry->treeNode);
  return node ? static_cast<HBMapEntry *>(node->data) : nullptr;
}

HBMapEntry *HBMap::getAtKey(const char *key) {
  if (!key) return nullptr;
  brrbtree__node_s *node = brrbtree__findexact(&tree_, key);
  return node ? static_cast<HBMapEntry *>(node->data) : nullptr;
}

// Example: with an INT32 entry and *type HBTYPE_ANY, *type becomes HBTYPE_INT32 and the stored
// value is written to *out; asking for HBTYPE_STRING instead gives -16.
brerror_t HBMap::getAtKey(const char *key, hbtype_t *type, void **out) {
  HBMapEntry *entry = getAtKey(key);
  if (!entry) return BRERROR_NO_ENTRY;
  if (!type) return BRERROR_NONE;
  if (*type == HBTYPE_ANY) *type = entry->type;
  if (!out) return BRERROR_NONE;
  if (hbtype__isPlain(entry->type)) {
    if (*type != entry->type) return BRERROR_UNSUPPORTED;
    *out = entry->value;
    return BRERROR_NONE;
  }
  if (!entry->value) {
    *out = nullptr;
    return BRERROR_NONE;
  }
  return asObj(entry->value)->getifc(*type, out);
}

// Unlike the pointer form, a tag mismatch and a null object both give -3 here, and a null `out`
// only tests presence.
brerror_t HBMap::getAtKey(const char *key, hbtype_t type, void **out) {
  HBMapEntry *entry = getAtKey(key);
  if (!entry) return BRERROR_NO_ENTRY;
  if (hbtype__isPlain(entry->type)) {
    if (type != entry->type) return BRERROR_NO_ENTRY;
    if (out) *out = entry->value;
    return BRERROR_NONE;
  }
  if (!entry->value) return BRERROR_NO_ENTRY;
  if (!out) return BRERROR_NONE;
  return asObj(entry->value)->getifc(type, out);
}

const char *HBMap::getStringAtKey(const char *key) {
  HBMapEntry *entry = getAtKey(key);
  if (!entry) return nullptr;
  if (entry->type == HBTYPE_STRING) return static_cast<const char *>(entry->value);
  if (!holdsObject(entry)) return nullptr;
  void *str = nullptr;
  if (asObj(entry->value)->getifc(HBTYPE_IID_IHBSTR, &str) != BRERROR_NONE) return nullptr;
  // The map's own reference keeps the text alive.
  const char *text = static_cast<IHBStr *>(str)->getString();
  static_cast<IHBStr *>(str)->dnref();
  return text;
}

brerror_t HBMap::iterateKeys(IHBIter **out) {
  auto *iter = new (std::nothrow) HBMapIterator(this);
  if (!iter) return BRERROR_NO_MEMORY;
  *out = iter;
  return BRERROR_NONE;
}

brerror_t HBMap::setAtKey(const char *key, hbtype_t type, const void *value, uint32_t flags) {
  if (!key || type == HBTYPE_ANY) return BRERROR_INVALID_ARGUMENT;
  // A null value is accepted for HBTYPE_NULL and for tags from HBTYPE_INT upward; every other tag
  // needs a pointer.
  if (!value && type != HBTYPE_NULL && type < HBTYPE_INT) return BRERROR_NULL_VALUE;

  // Everything that can fail happens before an old entry goes, so that a
  // failure leaves the map as it was.
  bool copy = (flags & HBMAP_SET_NO_COPY) == 0;
  auto *entry =
      allocator_ ? static_cast<HBMapEntry *>(allocator_->allocMem(sizeof(HBMapEntry))) : nullptr;
  // With HBMAP_SET_NO_COPY the caller's key pointer is stored as given; otherwise the key is
  // copied into the arena.
  const char *storedKey = entry && copy ? allocator_->adoptString(key, -1) : key;
  const void *storedValue = value;
  if (entry && storedKey && copy && type == HBTYPE_STRING) {
    storedValue = allocator_->adoptString(static_cast<const char *>(value), -1);
  }
  if (entry && storedKey && (type != HBTYPE_STRING || storedValue)) {
    // The new node goes in beside any equal key, and the old entry is still there at this point.
    entry->treeNode = brrbtree__insert(&tree_, const_cast<char *>(storedKey), entry);
  }
  if (!entry || !storedKey || (type == HBTYPE_STRING && !storedValue) || !entry->treeNode) {
    brlog("HBMAP", BRLOG_ERROR, "OOM in Map allocator: '%s'\n", key);
    return BRERROR_NO_MEMORY;
  }
  // One descent: an equal key lands right after the entry it replaces.
  brrbtree__node_s *before = brrbtree__prev(&tree_, entry->treeNode);
  HBMapEntry *existing = before && strcmp(static_cast<const char *>(before->key), key) == 0
                             ? static_cast<HBMapEntry *>(before->data)
                             : nullptr;
  if (existing && (flags & HBMAP_SET_NO_REPLACE)) {
    // Only the new tree node is removed. The entry and its copied strings stay in the arena until
    // the next flush.
    brrbtree__remove(&tree_, entry->treeNode);
    brlog("HBMAP", BRLOG_ERROR, "Collision in Map: '%s'\n", key);
    return BRERROR_EXISTS;
  }
  entry->key = storedKey;
  entry->type = type;
  entry->value = const_cast<void *>(storedValue);
  entry->orderNode = nullptr;
  // The old entry is unlinked below, so a replaced key moves to the end of the insertion order.
  if (flags_ & HBMAP_FLAG_INSERTION_ORDER) {
    if (brlist__append(&order_, entry) != BRERROR_NONE) {
      brrbtree__remove(&tree_, entry->treeNode);
      brlog("HBMAP", BRLOG_ERROR, "OOM in Map allocator: '%s'\n", key);
      return BRERROR_NO_MEMORY;
    }
    entry->orderNode = order_.last;
  }
  // The new reference is taken before the old one is dropped: replacing a
  // value with itself must not destroy it on the way.
  if (holdsObject(entry)) asObj(entry->value)->upref();
  // unlink leaves the old key and value memory in the arena; only the tree node, the list node and
  // the object reference go.
  if (existing) unlink(existing);
  return BRERROR_NONE;
}

brerror_t HBMap::setAtKey(const char *key, const char *text, uint32_t flags) {
  return setAtKey(key, HBTYPE_STRING, text, flags);
}

void HBMap::unlink(HBMapEntry *entry) {
  brrbtree__remove(&tree_, entry->treeNode);
  if (entry->orderNode) brlist__removenode(&order_, entry->orderNode);
  if (holdsObject(entry)) asObj(entry->value)->dnref();
}

brerror_t HBMap::removeAtKey(const char *key) {
  HBMapEntry *entry = getAtKey(key);
  if (!entry) return BRERROR_NO_ENTRY;
  unlink(entry);
  return BRERROR_NONE;
}

// The walk follows the tree, so the first match in key order is the one removed.
brerror_t HBMap::removeByValueSlowly(hbtype_t type, const void *value) {
  for (brrbtree__node_s *node = brrbtree__first(&tree_); node;
       node = brrbtree__next(&tree_, node)) {
    auto *entry = static_cast<HBMapEntry *>(node->data);
    if (entry->value == value && (type == HBTYPE_ANY || entry->type == type)) {
      unlink(entry);
      return BRERROR_NONE;
    }
  }
  return BRERROR_NO_ENTRY;
}

brerror_t HBMap::setFlags(uint32_t flags) {
  // Example: flags_ 0x1 and flags 0x100 give changed = 0x100 and flags_ 0x101. Bit 0x1 lies
  // outside the mask and never changes.
  uint32_t changed = (flags_ ^ flags) & HBMAP_FLAGS_CHANGEABLE;
  if ((changed & HBMAP_FLAG_INSERTION_ORDER) && tree_.count > 0) {
    BRABORT_AS("brerror_t HBMap::setFlags(bruint_t)");
  }
  flags_ ^= changed;
  return BRERROR_NONE;
}

HBMap *HBMap::createChild(const char *name) {
  if (!allocator_) return nullptr;
  // The child gets a reference on the shared arena through the constructor and has no reference
  // parent.
  auto *child = new (std::nothrow) HBMap(name, allocator_, nullptr);
  if (child) child->setFlags(flags_ & HBMAP_FLAGS_CHANGEABLE);
  return child;
}

brerror_t HBMap::setReferenceParent(IHBObj *parent) {
  // The new parent is referenced before the old one is released, so passing the current parent
  // again does not destroy it.
  if (parent) parent->upref();
  if (parent_) parent_->dnref();
  parent_ = parent;
  return BRERROR_NONE;
}

void HBMap::flush() {
  for (brrbtree__node_s *node = brrbtree__first(&tree_); node;
       node = brrbtree__next(&tree_, node)) {
    auto *entry = static_cast<HBMapEntry *>(node->data);
    if (holdsObject(entry)) asObj(entry->value)->dnref();
  }
  brrbtree__removeall(&tree_);
  brlist__removeall(&order_);
  // A count of 1 means no child map shares the arena, so rewinding it cannot overwrite another
  // map's strings.
  if ((flags_ & HBMAP_FLAG_OWNS_ALLOCATOR) && allocator_ && allocator_->getReferenceCount() == 1) {
    allocator_->flushAllocator();
  }
}

const char *IHBMap__getStringAtKey(IHBMap *map, const char *key) {
  void *self = nullptr;
  if (map->getifc(HBTYPE_CID_HBMAP, &self) == BRERROR_NONE) {
    // HBRef releases the reference that getifc added, and the text stays alive through the map's
    // own reference.
    HBRef<HBMap> hbmap(static_cast<HBMap *>(self));
    return hbmap->getStringAtKey(key);
  }
  void *value = nullptr;
  if (map->getAtKey(key, HBTYPE_STRING, &value) == BRERROR_NONE) {
    return static_cast<const char *>(value);
  }
  // A null object value also succeeds with null here, so `value` is tested before it is used.
  if (map->getAtKey(key, HBTYPE_IID_IHBSTR, &value) == BRERROR_NONE && value) {
    auto *str = static_cast<IHBStr *>(value);
    const char *text = str->getString();
    str->dnref();
    return text;
  }
  return nullptr;
}

brerror_t HBMap__iterateValues(IHBMap *inMap, hbtype_t *type, IHBIter **out) {
  if (!BRVERIFY_AS(inMap, "hbmap", "inMap != ((brptrint_t)0)")) return BRERROR_INVALID_ARGUMENT;
  HBRef<IHBIter> keys;
  brerror_t rc = inMap->iterateKeys(keys.out());
  if (rc != BRERROR_NONE) return rc;
  if (!out) {
    brerror_t count = 0;
    while (keys->getNext(nullptr, nullptr) == BRERROR_NONE) count++;
    return count;
  }

  brlist_t *values = nullptr;
  if (brlist__new(&values) != BRERROR_NONE) return BRERROR_NO_MEMORY;
  hbtype_t elementType = type ? *type : HBTYPE_ANY;
  void *key = nullptr;
  while (keys->getNext(nullptr, &key) == BRERROR_NONE) {
    void *value = nullptr;
    // elementType is passed by pointer. With HBTYPE_ANY the first value fixes it, and any later
    // value that does not match fails, logs a warning and is skipped.
    if (inMap->getAtKey(static_cast<const char *>(key), &elementType, &value) != BRERROR_NONE) {
      brlog("HBMAP", BRLOG_WARNING,
            "HBMap__iterateValues couldn't find value at key: %s. Check for synchronization "
            "issues!\n",
            static_cast<const char *>(key));
      continue;
    }
    if (brlist__append(values, value) != BRERROR_NONE) {
      // The value that could not be appended still carries the reference getifc gave, so it is
      // released here.
      if (!hbtype__isPlain(elementType) && value) asObj(value)->dnref();
      rc = BRERROR_NO_MEMORY;
      break;
    }
  }
  auto *iter =
      new (std::nothrow) HBListIterator(values, elementType, HBLISTITER_OWNS_LIST, nullptr);
  if (!iter) {
    // Without an iterator nothing owns the collected references, so they are released by hand
    // before the list is freed.
    for (brlist__node_t *node = values->first; node; node = node->next) {
      if (!hbtype__isPlain(elementType) && node->value) asObj(node->value)->dnref();
    }
    brlist__destroy(values);
    return BRERROR_NO_MEMORY;
  }
  if (rc != BRERROR_NONE) {
    // The owning iterator releases the values gathered before the append failure.
    iter->dnref();
    return rc;
  }
  if (type) *type = elementType;
  *out = iter;
  // The result counts the collected values, which can be fewer than the keys when some were
  // skipped.
  return static_cast<brerror_t>(values->count);
}
