/*
 * Carves 8-byte-aligned pieces out of a chain of malloc'd blocks, or out of one caller-supplied
 * buffer, and takes memory back only in bulk. allocMem advances an offset in the current block and
 * calls grow when the rest is too small. grow moves the current block onto the full_ chain and
 * makes the new block current. flushAllocator frees that chain and rewinds the current block, and
 * the destructor frees everything. The list and tree node allocators send each node request back
 * into allocMem, with this arena as their state.
 */
#include "data/hbstralloc.h"

#include <cstdlib>
#include <cstring>

#include "base/brlog.h"

// A heap block: this header, then the block's bytes.
struct HBStringAllocator::Block {
  // Links retired blocks on full_, newest first.
  Block *next;
  // Usable bytes after the header; flushAllocator subtracts it from allocatedSize_.
  size_t size;
  // The bytes start right after the header, which is why grow asks malloc for sizeof(Block) plus
  // size.
  char *data() { return reinterpret_cast<char *>(this + 1); }
};

namespace {

// Once there are more than this many blocks, each further retirement logs a hint that the grow
// size is small.
constexpr int kManyBlocks = 100;

// The allocator's state points at the arena and the second argument is ignored; each node is one
// allocMem piece, so it can be null when the arena is exhausted.
void *listNodeAlloc(brlist__node_allocator_t *allocator, void *) {
  return static_cast<HBStringAllocator *>(allocator->state)->allocMem(sizeof(brlist__node_t));
}
brrbtree__node_s *treeNodeAlloc(brrbtree__node_allocator_s *allocator, void *) {
  return static_cast<brrbtree__node_s *>(
      static_cast<HBStringAllocator *>(allocator->state)->allocMem(sizeof(brrbtree__node_s)));
}
// Arena memory is only ever reclaimed as a whole.
void listNodeRelease(brlist__node_allocator_t *, void *) {}
void treeNodeRelease(brrbtree__node_allocator_s *, brrbtree__node_s *) {}

}  // namespace

// The first block is sized exactly by initialSize. With 0, nothing is allocated until the first
// allocMem, and then only if growSize is non-zero.
HBStringAllocator::HBStringAllocator(size_t initialSize, size_t growSize)
    : freeOnDestroy_(true), growSize_(growSize) {
  listNodes_ = {listNodeAlloc, listNodeRelease, this};
  treeNodes_ = {treeNodeAlloc, treeNodeRelease, this};
  if (initialSize > 0) grow(initialSize, true);
}

// growSize_ is 0, so allocMem never grows and the caller's buffer is the only memory. current_
// stays null, which tells the destructor to free buffer_ itself. A null buffer gives size 0, so
// every request fails.
HBStringAllocator::HBStringAllocator(void *buffer, size_t size, uint32_t flags)
    : freeOnDestroy_((flags & HBSTRALLOC_KEEP_BUFFER) == 0),
      buffer_(static_cast<char *>(buffer)),
      size_(buffer ? size : 0),
      growSize_(0),
      allocatedSize_(buffer ? size : 0),
      blockCount_(buffer ? 1 : 0) {
  listNodes_ = {listNodeAlloc, listNodeRelease, this};
  treeNodes_ = {treeNodeAlloc, treeNodeRelease, this};
}

HBStringAllocator::~HBStringAllocator() {
  // Only a caller's buffer with HBSTRALLOC_KEEP_BUFFER skips freeing; the own-blocks constructor
  // always sets freeOnDestroy_.
  if (!freeOnDestroy_) return;
  while (full_) {
    Block *next = full_->next;
    free(full_);
    full_ = next;
  }
  // An own block is freed through its header, the pointer malloc returned, not through buffer_,
  // which points past the header.
  if (current_) {
    free(current_);
  } else {
    free(buffer_);
  }
}

int32_t HBStringAllocator::saupref() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

// acq_rel makes every holder's earlier writes visible to the thread that deletes at 0.
int32_t HBStringAllocator::sadnref() {
  int32_t count = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count == 0) delete this;
  return count;
}

// With growSize_ 1000 and need 2507: blocks = 2 + 1 = 3, so size is 3000. A need at or below
// growSize_ gets exactly growSize_. Both overflow checks return false instead of wrapping.
bool HBStringAllocator::grow(size_t need, bool exact) {
  size_t size = need;
  if (exact) {
    size = need;
  } else if (growSize_ > 0 && need > growSize_) {
    size_t blocks = need / growSize_ + (need % growSize_ != 0 ? 1 : 0);
    if (blocks > SIZE_MAX / growSize_) return false;
    size = blocks * growSize_;
  } else if (growSize_ > 0) {
    size = growSize_;
  }
  if (size > SIZE_MAX - sizeof(Block)) return false;
  auto *block = static_cast<Block *>(malloc(sizeof(Block) + size));
  if (!block) return false;
  block->size = size;
  block->next = nullptr;
  // The old current block goes to the head of full_ so flush and the destructor can free it; its
  // unused tail is abandoned.
  if (current_) {
    current_->next = full_;
    full_ = current_;
    if (blockCount_ > kManyBlocks) {
      brlog("STRALLOC", BRLOG_DEBUG, "Allocated %d extra buffers. Maybe larger growsize?\n",
            blockCount_);
    }
  }
  current_ = block;
  buffer_ = block->data();
  used_ = 0;
  size_ = size;
  // Counts usable bytes only, not headers.
  allocatedSize_ += size;
  blockCount_++;
  brlog("STRALLOC", BRLOG_DEBUG, "m_buffer newly alloced: %p\n", static_cast<void *>(buffer_));
  return true;
}

// Each piece reserves len + 7 bytes, so rounding the start up to a multiple of 8 always leaves len
// bytes inside the reservation. For example, a start of 0x1003 becomes 0x1008, and 5 of the 7
// spare bytes are padding. The 7 bytes are spent even when the start is already aligned.
void *HBStringAllocator::allocMem(ssize_t len) {
  if (len <= 0 || static_cast<size_t>(len) > SIZE_MAX - 7) return nullptr;
  size_t need = static_cast<size_t>(len) + 7;
  // A caller's buffer (growSize_ 0) fails here instead of growing.
  if (!buffer_ || size_ - used_ < need) {
    if (growSize_ == 0 || !grow(need, false)) return nullptr;
  }
  auto start = reinterpret_cast<uintptr_t>(buffer_ + used_);
  used_ += need;
  return reinterpret_cast<void *>((start + 7) & ~static_cast<uintptr_t>(7));
}

char *HBStringAllocator::adoptString(const char *text, ssize_t len) {
  if (!text) return nullptr;
  // A negative len measures text with strlen; the +1 reserves the terminating NUL.
  size_t length = len < 0 ? strlen(text) : static_cast<size_t>(len);
  auto *copy = static_cast<char *>(allocMem(static_cast<ssize_t>(length + 1)));
  if (!copy) return nullptr;
  memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

// The block that is kept is the current one, which after growth has the grow size and not
// initialSize.
void HBStringAllocator::flushAllocator() {
  int32_t refs = getReferenceCount();
  if (refs > 1) {
    brlog("STRALLOC", BRLOG_WARNING, "You are flushing a string alocator that is multi-owned: %d\n",
          refs);
  }
  while (full_) {
    Block *next = full_->next;
    allocatedSize_ -= full_->size;
    blockCount_--;
    free(full_);
    full_ = next;
  }
  used_ = 0;
  // After the loop only the current block (or the caller's buffer) should remain, so a count above
  // 1 is logged.
  if (blockCount_ > 1)
    brlog("STRALLOC", BRLOG_ERROR, "Too many allocs after flush: %d\n", blockCount_);
}

// Both overrides log and abort, so sadnref can never reach delete on an object whose memory is a
// stack frame.
int32_t HBStringAllocatorOnStack::saupref() {
  brlog("STRALLOC", BRLOG_ERROR, "You can't reference count an on-stack string buffer!");
  BRABORT();
}

int32_t HBStringAllocatorOnStack::sadnref() {
  brlog("STRALLOC", BRLOG_ERROR, "You can't reference count an on-stack string buffer!");
  BRABORT();
}

// The header and every later node come from the arena through its node allocators; null when even
// the header cannot be had.
brlist_t *HBStringAllocator__allocList(HBStringAllocator *allocator) {
  auto *list = static_cast<brlist_t *>(allocator->allocMem(sizeof(brlist_t)));
  if (list) brlist__init(list, allocator->listNodeAllocator());
  return list;
}

brrbtree_t *HBStringAllocator__allocTree(HBStringAllocator *allocator, brht__compare_f compare) {
  auto *tree = static_cast<brrbtree_t *>(allocator->allocMem(sizeof(brrbtree_t)));
  if (tree) brrbtree__init(tree, compare, allocator->treeNodeAllocator());
  return tree;
}
