/*
 * Implements a bounded ring of word and pointer pairs behind one mutex. put writes at write and
 * signals not_empty, and get reads at read and signals not_full. count tells full from empty,
 * since read and write are equal in both cases. Waiters loop on count, so a wake-up without a
 * change is harmless.
 */
#include "base/brmsgqueue.h"

#include <new>

#include "base/brlog.h"
#include "base/brthread.h"

namespace {

struct Cell {
  uint32_t word;
  void *pointer;
};

}  // namespace

struct brmsgqueue_s {
  int32_t capacity = 0;
  Cell *ring = nullptr;
  // Guarded by mutex.
  int32_t read = 0;
  int32_t write = 0;
  int32_t count = 0;
  brmutex_t mutex = nullptr;
  brcond_t not_empty = nullptr;
  brcond_t not_full = nullptr;

  // Each member is checked for null so that a queue half-built by a failed brmsgqueue__new can be
  // deleted here.
  ~brmsgqueue_s() {
    delete[] ring;
    if (not_full) brcond__destroy(not_full);
    if (not_empty) brcond__destroy(not_empty);
    if (mutex) brmutex__destroy(mutex);
  }
};

brerror_t brmsgqueue__new(brmsgqueue_t *out, int32_t capacity) {
  BRASSERT(out != nullptr);
  *out = nullptr;
  // out is cleared first, so every failing return leaves the caller with null.
  if (capacity < 1) return BRERROR_INVALID_ARGUMENT;
  brmsgqueue_s *queue = new (std::nothrow) brmsgqueue_s;
  if (!queue) return BRERROR_UNSPECIFIED;
  queue->capacity = capacity;
  // Value-initialised cells start with word 0 and a null pointer.
  queue->ring = new (std::nothrow) Cell[capacity]();
  if (!queue->ring || brmutex__new_named(&queue->mutex, BRMUTEX_HERE) != 0 ||
      brcond__new(&queue->not_empty) != 0 || brcond__new(&queue->not_full) != 0) {
    delete queue;
    return BRERROR_UNSPECIFIED;
  }
  *out = queue;
  return BRERROR_NONE;
}

brerror_t brmsgqueue__destroy(brmsgqueue_t queue) {
  BRASSERT(queue != nullptr);
  delete queue;
  return BRERROR_NONE;
}

brerror_t brmsgqueue__put(brmsgqueue_t queue, uint32_t word, void *pointer, bool wait) {
  BRASSERT(queue != nullptr);
  BRMutexLock lock(queue->mutex);
  while (queue->count == queue->capacity) {
    if (!wait) return BRERROR_UNSPECIFIED;
    brcond__wait(queue->not_full, queue->mutex);
  }
  queue->ring[queue->write] = Cell{word, pointer};
  // Example: with capacity 3, write 2 wraps to 0.
  queue->write = (queue->write + 1) % queue->capacity;
  queue->count++;
  brcond__signal(queue->not_empty);
  return BRERROR_NONE;
}

brerror_t brmsgqueue__get(brmsgqueue_t queue, uint32_t *word, void **pointer, int32_t ms) {
  BRASSERT(queue != nullptr);
  // One deadline for the whole wait, so that a wake-up lost to another
  // reader does not restart the time-out.
  BRMutexLock lock(queue->mutex);
  int64_t deadline = ms >= 0 ? brthread__getticks() + ms : -1;
  while (queue->count == 0) {
    brerror_t err = deadline < 0 ? brcond__wait(queue->not_empty, queue->mutex)
                                 : brcond__timedwaituntil(queue->not_empty, queue->mutex, deadline);
    // A failed or timed-out wait is returned only if the queue is still empty. A pair that arrived
    // meanwhile is taken instead.
    if (err != BRERROR_NONE && queue->count == 0) return err;
  }
  Cell &cell = queue->ring[queue->read];
  if (word) *word = cell.word;
  if (pointer) *pointer = cell.pointer;
  // The slot is cleared so the ring keeps no stale pointer after its pair leaves.
  cell = Cell{};
  queue->read = (queue->read + 1) % queue->capacity;
  queue->count--;
  brcond__signal(queue->not_full);
  return BRERROR_NONE;
}

int32_t brmsgqueue__length(brmsgqueue_t queue) {
  BRASSERT(queue != nullptr);
  BRMutexLock lock(queue->mutex);
  return queue->count;
}
