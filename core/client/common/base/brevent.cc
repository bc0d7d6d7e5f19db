/*
 * Runs an event loop that multiplexes socket readiness and timers over a fixed pool of event
 * records, owned by the thread that created the manager. Records move from the free list to the
 * pending list when created or updated off that thread, into the socket and time trees when the
 * owner applies them, and onto the remove list when another thread removes them. Each dispatch
 * applies pending work, polls with a timeout taken from the earliest timer, fires socket then
 * timer callbacks, and finishes queued removals. One mutex guards shared state, callbacks run
 * without it, other threads wake the loop through an eventfd, and reference counts decide when a
 * record returns to the free list.
 */
#include "base/brevent.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <new>

#include "base/brlist.h"
#include "base/brlog.h"
#include "base/brrbtree.h"
#include "base/brthread.h"

namespace {

const char *const kTag = "BREVENT";

// Names the list a record sits on. kNoList means none, which is the state of an active record or
// one being removed. stateText and the misuse checks read this field instead of searching the
// lists.
enum : uint8_t { kNoList, kFreeList, kPendingList, kRemoveList };

// Bookkeeping kept apart from the caller-visible flags.
enum : uint32_t {
  kRemoveDone = 1,   // removal finished and remove callback run
  kPollDropped = 2,  // the poll reported the descriptor closed
  kTimeDropped = 4,  // left the time tree while its removal was queued
};

// validate masks caller-given flags to these bits, and brem__updateEvent compares an event's flags
// under the same mask to spot an update that changes nothing.
constexpr uint32_t kCallerBits = 0x0FFF;
// A condition reaches the callback only if the event asked for it here or it falls within
// kAlwaysDelivered; see fireLocked.
constexpr uint32_t kInterest = BREVENT_READ | BREVENT_WRITE | BREVENT_TIMEOUT;
// Conditions 0x0100 to 0x0800 are delivered whatever the interest.
constexpr uint32_t kAlwaysDelivered = 0x0F00;
// Queued removals handled per batch: the remove callbacks of one batch are
// collected on the stack, so a dispatch never allocates.
constexpr int kRemoveBatch = 256;

}  // namespace

// One pooled event record. Records live in brem_s::records for the manager's lifetime and are
// reused through the free list, so a handle stays a valid pointer but may stand for a new event
// once all its references are gone.
struct brevent_s {
  brem_t *manager;
  // Position in the pool, set once in setUp.
  int32_t index;
  int32_t type;
  uint32_t flags;
  int32_t interval;
  int64_t socket;
  brevent__callback_f callback;
  void *user;
  brevent__remove_f removeCallback;
  char name[BREVENT_NAME_MAX + 1];
  int64_t lastFire;
  int64_t nextDue;
  // The keys the trees point at; copies, so that changing nextDue or closing
  // the socket never reorders a tree behind its back.
  int64_t timeKey;
  int64_t socketKey;
  brrbtree__node_s *timeNode;
  brrbtree__node_s *socketNode;
  // An update requested off the owner thread, held until applyPending applies it. pendingFlags 0
  // with pendingInterval -1 means none is queued.
  uint32_t pendingFlags;
  int32_t pendingInterval;
  // Flags of a queued removal, used when runRemovals performs it.
  uint32_t removeFlags;
  uint32_t internal;
  uint8_t list;
  // Slot in the generic backend's arrays, or -1 when the record is not polled. genericFind checks
  // the slot against the array before trusting it.
  int32_t pollIndex;
  // Number of the fireTimers pass that last fired this timer. It is compared with brem_s::pass so
  // that a timer re-armed during a pass does not fire twice in it.
  uint64_t firedPass;
  // Threads blocked in brem__removeEvent with BREVENT_REMOVE_WAIT. finishRemoval broadcasts
  // removedCond only when some are waiting.
  int32_t waiters;
  brcond_t removedCond;
  brevent_stats_t stats;
  // Holders of the record: the manager's reference, the caller's handle and any temporary ones. At
  // zero the record returns to the free list.
  std::atomic<int32_t> refs;
  // Embedded in the record so that list operations need no allocation; see listNodeOf.
  brlist__node_t listNode;
};

namespace {

// The generic backend: poll over an array whose entry 0 is the break channel.
struct Generic {
  int breakFd = -1;
  pollfd *fds = nullptr;
  // Parallel to fds; null for the break channel and for entries marked for
  // removal during a dispatch.
  brevent_s **events = nullptr;
  int32_t count = 0;
  int32_t capacity = 0;
  // Nesting depth of genericDispatch walks. While it is above 0, removals only mark entries, so
  // the indexes being walked stay valid.
  int32_t dispatching = 0;
  // Set when an entry was marked, telling the outermost dispatch to close up the array.
  bool marked = false;
};

// Operations a poll backend provides. brem__newex accepts only kGeneric.
struct Backend {
  const char *name;
  brerror_t (*init)(brem_t *manager);
  void (*shutdown)(brem_t *manager);
  brerror_t (*add)(brem_t *manager, brevent_s *event);
  brerror_t (*update)(brem_t *manager, brevent_s *event);
  brerror_t (*remove)(brem_t *manager, brevent_s *event);
  brerror_t (*dispatch)(brem_t *manager, int32_t timeoutMs);
  void (*wakeup)(brem_t *manager);
};

}  // namespace

struct brem_s {
  bool exitFlag = false;
  int32_t exitCode = 0;
  // The thread that ran brem__newex. Only it may dispatch or destroy, and only it applies adds,
  // updates and removals at once.
  pthread_t owner;
  brmutex_t mutex = nullptr;
  brrbtree_t socketTree;
  brrbtree_t timeTree;
  brrbtree__node_allocator_s nodeAllocator;
  brrbtree__node_s *nodes = nullptr;
  brlist__node_allocator_t listAllocator;
  brlist_t freeList;
  brlist_t pendingList;
  brlist_t removeList;
  brevent_s *records = nullptr;
  int32_t maxEvents = 0;
  const Backend *backend = nullptr;
  Generic *generic = nullptr;
  brem__clock_f clock = nullptr;
  void *clockUser = nullptr;
  // Counts fireTimers passes; see brevent_s::firedPass.
  uint64_t pass = 0;
  // Threads sleeping in a waiting removal. brem__destroy waits on waitersGone until this drops to
  // 0, so none still uses the manager when it is freed.
  int32_t waiters = 0;
  brcond_t waitersGone = nullptr;
};

namespace {

// Uses the clock given to brem__setClock when one is set, so timing can be driven from outside;
// otherwise it uses the thread tick count.
int64_t ticks(brem_s *em) { return em->clock ? em->clock(em->clockUser) : brthread__getticks(); }

bool isOwner(brem_s *em) { return pthread_equal(pthread_self(), em->owner) != 0; }

// A timer, or a socket that asked for BREVENT_TIMEOUT, with an interval of at least 0 belongs in
// the time tree. A socket without the flag never does.
bool wantsTime(const brevent_s *ev) {
  return ev->interval >= 0 && (ev->type == BREVENT_TYPE_TIMER || (ev->flags & BREVENT_TIMEOUT));
}

const char *stateText(const brevent_s *ev) {
  switch (ev->list) {
    case kFreeList: return "EMPTY LIST";
    case kRemoveList: return "PENDREMOVE LIST";
    case kPendingList:
      return (ev->flags & BREVENT_STATE_PENDING_ADD) ? "PENDADD LIST" : "PENDUPDATE LIST";
    default: break;
  }
  if (ev->timeNode && ev->socketNode) return "SOCKET & TIME TREE";
  if (ev->timeNode) return "TIME TREE";
  if (ev->socketNode) return "SOCKET TREE";
  return "ORPHANED?";
}

// Every detail line shares one argument list; formats that show fewer
// fields simply stop early.
void logDetail(int severity, const char *format, const brevent_s *ev) {
  __brlog(kTag, severity, format, static_cast<const void *>(ev), ev->name, ev->type, ev->flags,
          ev->interval, static_cast<long long>(ev->socket), ev->pendingFlags, ev->pendingInterval,
          ev->refs.load(std::memory_order_relaxed));
}

// Logs the record at severity 1 and aborts the process. It guards API misuse that would corrupt
// the lists or trees.
#define BREM_BAD(format, ev)  \
  do {                        \
    logDetail(1, format, ev); \
    BRABORT();                \
  } while (0)

// The list node of a record is its own: a record sits in at most one list.
void *listNodeOf(brlist__node_allocator_t *, void *value) {
  return &static_cast<brevent_s *>(value)->listNode;
}
// The node belongs to the record, so giving it back frees nothing.
void listNodeKept(brlist__node_allocator_t *, void *) {}

// Append and take keep `list` in step with the list that actually holds the record.
void listAppend(brlist_t *list, brevent_s *ev, uint8_t id) {
  brlist__append(list, ev);
  ev->list = id;
}

void listTake(brlist_t *list, brevent_s *ev) {
  brlist__removenode(list, &ev->listNode);
  ev->list = kNoList;
}

brevent_s *listPop(brlist_t *list) {
  auto *ev = static_cast<brevent_s *>(brlist__pop(list));
  if (ev) ev->list = kNoList;
  return ev;
}

void timeInsert(brem_s *em, brevent_s *ev, int64_t due) {
  ev->nextDue = due;
  ev->timeKey = due;
  // Twice as many nodes as records: the pool cannot run dry.
  ev->timeNode = brrbtree__insert(&em->timeTree, &ev->timeKey, ev);
  BRASSERT(ev->timeNode);
}

void timeRemove(brem_s *em, brevent_s *ev) {
  if (!ev->timeNode) return;
  brrbtree__remove(&em->timeTree, ev->timeNode);
  ev->timeNode = nullptr;
}

void wake(brem_s *em) { em->backend->wakeup(em); }

// Lock held. The last reference is gone: back to the free list, after
// checking that nothing still points at the record.
void releaseRecordLocked(brem_s *em, brevent_s *ev) {
  // A record still queued or still in a tree would be reused while other code can reach it, so
  // each such case aborts instead of freeing.
  if (ev->flags & BREVENT_STATE_PENDING_ADD) {
    BREM_BAD("**** BAD DESTROY -- STILL PENDING ADD [%p][%s] -- %d 0x%x %d %lld -- 0x%x %d -- %d\n",
             ev);
  }
  if (ev->list == kRemoveList) {
    BREM_BAD(
        "**** BAD DESTROY -- STILL PENDING REMOVE [%p][%s] -- %d 0x%x %d %lld -- 0x%x %d -- %d\n",
        ev);
  }
  if (ev->flags & BREVENT_STATE_PENDING_UPDATE) {
    BREM_BAD(
        "**** BAD DESTROY -- STILL PENDING UPDATE [%p][%s] -- %d 0x%x %d %lld -- 0x%x %d -- %d\n",
        ev);
  }
  if (ev->timeNode || ev->socketNode || ev->list != kNoList) {
    BREM_BAD("**** BAD LIST DESTROY EVENT [%p][%s] -- %d 0x%x %d %lld -- 0x%x %d -- %d\n", ev);
  }
  // Clears what identifies the old event; the remaining fields are rewritten when
  // brem__newEventNRemove takes the record again.
  ev->flags = 0;
  ev->callback = nullptr;
  ev->user = nullptr;
  ev->removeCallback = nullptr;
  listAppend(&em->freeList, ev, kFreeList);
}

void dropRefLocked(brem_s *em, brevent_s *ev) {
  // fetch_sub returns the count before the decrement, so subtracting 1 gives what is left. A count
  // of 1 becomes 0 and frees the record, and a negative result means one release too many and
  // aborts.
  int32_t left = ev->refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) releaseRecordLocked(em, ev);
  if (left < 0) {
    BREM_BAD("**** BAD LIST DESTROY EVENT [%p][%s] -- %d 0x%x %d %lld -- 0x%x %d -- %d\n", ev);
  }
}

// Lock held, owner thread.
void removeNow(brem_s *em, brevent_s *ev, uint32_t removeFlags) {
  bool hadTime = wantsTime(ev);
  ev->flags = (ev->flags & ~BREVENT_STATE_ACTIVE) | BREVENT_STATE_REMOVED;
  // A timed event without a node is expected only when fireTimers dropped it after it was marked
  // removed (kTimeDropped). Otherwise the missing node is logged.
  if (ev->timeNode) {
    timeRemove(em, ev);
  } else if (hadTime && !(ev->internal & kTimeDropped)) {
    logDetail(1, "**** DESTROY -- TNODE NOT PRESENT [%p][%s] -- %d 0x%x %d %lld -- 0x%x %d -- %d\n",
              ev);
  }
  if (ev->type != BREVENT_TYPE_SOCKET) return;
  // A socket record must still carry its descriptor when it is removed; -1 here aborts.
  if (ev->socket == -1) {
    BREM_BAD(
        "**** BAD DESTROY -- SOCKET CLOSE TOO SOON [%p][%s] -- %d 0x%x %d %lld -- 0x%x %d -- %d\n",
        ev);
  }
  // A descriptor that the poll reported invalid was already marked out of the poll array by
  // genericDispatch.
  if (!(ev->internal & kPollDropped)) em->backend->remove(em, ev);
  if (removeFlags & BREVENT_REMOVE_CLOSE) {
    // A descriptor the poll found closed may already carry another file of
    // this process; closing that number would close the wrong file.
    if (ev->internal & kPollDropped) {
      brlog(kTag, BRLOG_WARNING, "(-) Not closing socket [%lld] -- already closed\n",
            static_cast<long long>(ev->socket));
    } else {
      close(static_cast<int>(ev->socket));
      brlog(kTag, BRLOG_TRACE, "(-) Closed socket [%lld]\n", static_cast<long long>(ev->socket));
    }
    ev->socket = -1;
  }
  // The tree holds the copy in socketKey, so its node can be removed after socket was set to -1.
  if (ev->socketNode) {
    brrbtree__remove(&em->socketTree, ev->socketNode);
    ev->socketNode = nullptr;
  }
}

// No lock held. Runs the remove callback, releases waiters, then drops the
// manager's reference.
void finishRemoval(brem_s *em, brevent_s *ev) {
  // The remove callback runs before the lock is taken, so it may call back into the manager.
  if (ev->removeCallback) ev->removeCallback(ev->user);
  BRMutexLock lock(em->mutex);
  ev->internal |= kRemoveDone;
  if (ev->waiters > 0) {
    brlog(kTag, BRLOG_TRACE, "(-) Notify remove waiter [%p]\n", static_cast<void *>(ev));
    brcond__broadcast(ev->removedCond);
  }
  // Drops the manager's reference. A waiting remover still holds its own, so the record stays off
  // the free list until that thread wakes and drops it.
  dropRefLocked(em, ev);
}

// Some worked cases. A timer with interval 100 passes and gains BREVENT_TIMEOUT, while a timer
// with -1 fails. A socket with BREVENT_TIMEOUT needs an interval of 0 or more, and a socket
// without it needs 0 or less. Any other type fails.
brerror_t validate(int32_t type, uint32_t *flags, int32_t interval) {
  *flags &= kCallerBits;
  if (type == BREVENT_TYPE_TIMER) {
    if (interval < 0) return BRERROR_INVALID_ARGUMENT;
    *flags |= BREVENT_TIMEOUT;
    return BRERROR_NONE;
  }
  if (type != BREVENT_TYPE_SOCKET) return BRERROR_INVALID_ARGUMENT;
  bool ok = (*flags & BREVENT_TIMEOUT) ? interval >= 0 : interval <= 0;
  return ok ? BRERROR_NONE : BRERROR_INVALID_ARGUMENT;
}

// Lock held, owner thread. The time interest is re-armed from `now`: an
// update to 0 fires at the next dispatch however long the old interval was.
void applyUpdate(brem_s *em, brevent_s *ev, uint32_t flags, int32_t interval, int64_t now) {
  timeRemove(em, ev);
  // Keeps the manager's state bits, clears the pending-update bit and takes the new caller bits
  // whole, so a flag left out of an update is turned off.
  ev->flags = (ev->flags & BREVENT_STATE_MASK & ~BREVENT_STATE_PENDING_UPDATE) | flags;
  ev->interval = interval;
  ev->pendingFlags = 0;
  ev->pendingInterval = -1;
  // For example, interval 500 at now 1000 places the event at 1500 in the time tree.
  if (wantsTime(ev)) timeInsert(em, ev, now + interval);
  // A descriptor the poll already reported invalid is not handed back to the backend.
  if (ev->type == BREVENT_TYPE_SOCKET && !(ev->internal & kPollDropped)) {
    em->backend->update(em, ev);
  }
}

void activate(brem_s *em, brevent_s *ev, int64_t now) {
  ev->flags = (ev->flags & ~BREVENT_STATE_PENDING_ADD) | BREVENT_STATE_ACTIVE;
  // lastFire starts at activation, so the first between-fires figure measures from here.
  ev->lastFire = now;
  ev->nextDue = now + ev->interval;
  if (wantsTime(ev)) timeInsert(em, ev, ev->nextDue);
  if (ev->type != BREVENT_TYPE_SOCKET) return;
  ev->socketKey = ev->socket;
  ev->socketNode = brrbtree__insert(&em->socketTree, &ev->socketKey, ev);
  BRASSERT(ev->socketNode);
  // A backend failure is only logged: the event stays active and in the socket tree, but it is not
  // polled.
  brerror_t err = em->backend->add(em, ev);
  if (err < 0) {
    logDetail(1, "**** Can't poll event [%p][%s] -- %d 0x%x %d %lld\n", ev);
  }
}

void applyPending(brem_s *em, int64_t now) {
  BRMutexLock lock(em->mutex);
  // One list carries both queued adds and queued updates. PENDING_ADD tells them apart, and all of
  // them are applied with the same `now`.
  while (brevent_s *ev = listPop(&em->pendingList)) {
    if (ev->flags & BREVENT_STATE_PENDING_ADD) {
      activate(em, ev, now);
    } else {
      applyUpdate(em, ev, ev->pendingFlags, ev->pendingInterval, now);
    }
  }
}

// Shortens the caller's timeout to the earliest due time. With now 1000 and the earliest due at
// 1500, a timeout of -1 or 800 becomes 500, while 200 stays 200. A due time at or before now gives
// 0, so timers fire without waiting.
int32_t pollTimeout(brem_s *em, int64_t now, int32_t timeoutMs) {
  BRMutexLock lock(em->mutex);
  brrbtree__node_s *first = brrbtree__first(&em->timeTree);
  if (!first) return timeoutMs;
  int64_t due = *static_cast<int64_t *>(first->key);
  if (due <= now) return 0;
  int64_t until = due - now;
  // poll takes an int timeout, so a distant due time is capped.
  if (until > INT32_MAX) until = INT32_MAX;
  if (timeoutMs < 0 || until < timeoutMs) return static_cast<int32_t>(until);
  return timeoutMs;
}

void addFigure(int64_t value, int64_t fires, int64_t *total, int64_t *min, int64_t *max) {
  *total += value;
  // On the first fire, min and max take the value whatever they held.
  if (fires == 1 || value < *min) *min = value;
  if (fires == 1 || value > *max) *max = value;
}

// Owner thread. Called and returns with the lock held; the callback runs
// without it.
bool fireLocked(brem_s *em, brevent_s *ev, int32_t type, uint32_t conditions, const int64_t *now) {
  // An event that is removed or not yet active, or a condition it did not ask for, is logged and
  // skipped.
  bool live = (ev->flags & BREVENT_STATE_ACTIVE) && !(ev->flags & BREVENT_STATE_REMOVED);
  bool wanted = (conditions & ev->flags & kInterest) || (conditions & kAlwaysDelivered);
  if (!live || !wanted) {
    brlog(kTag, BRLOG_WARNING,
          "++++ Ignoring event [%p][%s] {%d 0x%x} -- %d 0x%x %d %lld -- %d -- %s\n",
          static_cast<void *>(ev), ev->name, type, conditions, ev->type, ev->flags, ev->interval,
          static_cast<long long>(ev->socket), ev->refs.load(std::memory_order_relaxed),
          stateText(ev));
    return false;
  }
  // The extra reference keeps the record off the free list while the lock is released for the
  // callback, even if the callback removes the event.
  ev->refs.fetch_add(1, std::memory_order_relaxed);
  brmutex__unlock(em->mutex);
  int64_t start = ticks(em);
  // Only timer fires receive the dispatch time; socket fires get null.
  ev->callback(ev, type, conditions, nullptr, type == BREVENT_TYPE_TIMER ? now : nullptr);
  int64_t end = ticks(em);
  brmutex__lock(em->mutex);

  brevent_stats_t *s = &ev->stats;
  s->fires++;
  addFigure(start - ev->lastFire, s->fires, &s->totalBetween, &s->minBetween, &s->maxBetween);
  addFigure(end - start, s->fires, &s->totalDuration, &s->minDuration, &s->maxDuration);
  ev->lastFire = end;
  // Re-arming counts from the end of the callback, not from the due time. With interval 100 and a
  // callback ending at 1250, the next fire is due at 1350, so a slow callback delays later fires
  // instead of queueing them.
  ev->nextDue = end + ev->interval;
  // Checked again because the callback may have removed the event.
  live = (ev->flags & BREVENT_STATE_ACTIVE) && !(ev->flags & BREVENT_STATE_REMOVED);
  if (live && wantsTime(ev)) {
    timeRemove(em, ev);
    timeInsert(em, ev, ev->nextDue);
  }
  dropRefLocked(em, ev);
  return true;
}

int32_t fireTimers(brem_s *em) {
  int32_t fired = 0;
  const int64_t now = ticks(em);
  const uint64_t pass = ++em->pass;
  BRMutexLock lock(em->mutex);
  while (brrbtree__node_s *first = brrbtree__first(&em->timeTree)) {
    auto *ev = static_cast<brevent_s *>(first->data);
    // A timer re-armed by this pass sorts after every entry that was
    // already due at `now`, so meeting one means the due ones are done;
    // an interval of 0 thus fires once per dispatch, not without end.
    if (ev->timeKey > now || ev->firedPass == pass) break;
    // A removed event still in the tree is taken out here and flagged, so removeNow knows the
    // missing node is expected.
    if (ev->flags & BREVENT_STATE_REMOVED) {
      timeRemove(em, ev);
      ev->internal |= kTimeDropped;
      continue;
    }
    ev->firedPass = pass;
    if (fireLocked(em, ev, BREVENT_TYPE_TIMER, BREVENT_TIMEOUT, &now)) fired++;
  }
  return fired;
}

void runRemovals(brem_s *em) {
  // Handles only as many removals as were queued on entry, so the call ends even if more arrive
  // meanwhile. For example, 300 queued removals run as a batch of 256 and then one of 44. Each
  // batch is unlinked under the lock, and its callbacks run after the lock is released.
  uint32_t budget;
  {
    BRMutexLock lock(em->mutex);
    budget = em->removeList.count;
  }
  while (budget > 0) {
    brevent_s *batch[kRemoveBatch];
    int n = 0;
    {
      BRMutexLock lock(em->mutex);
      while (n < kRemoveBatch && budget > 0) {
        brevent_s *ev = listPop(&em->removeList);
        if (!ev) break;
        budget--;
        removeNow(em, ev, ev->removeFlags);
        batch[n++] = ev;
      }
    }
    if (n == 0) break;
    for (int i = 0; i < n; i++) finishRemoval(em, batch[i]);
  }
}

// --- generic backend

short pollEventsFor(uint32_t flags) {
  short events = 0;
  if (flags & BREVENT_READ) events |= POLLIN;
  if (flags & BREVENT_WRITE) events |= POLLOUT;
  return events;
}

uint32_t conditionsFrom(short revents) {
  uint32_t conditions = 0;
  if (revents & POLLIN) conditions |= BREVENT_READ;
  if (revents & POLLOUT) conditions |= BREVENT_WRITE;
  if (revents & POLLPRI) conditions |= BREVENT_URGENT;
  if (revents & POLLHUP) conditions |= BREVENT_HANGUP;
  if (revents & POLLERR) conditions |= BREVENT_ERROR;
  return conditions;
}

// Slot 0 is the break channel and never an event. Comparing events[i] with ev rejects a stale
// pollIndex.
int32_t genericFind(Generic *g, brevent_s *ev) {
  int32_t i = ev->pollIndex;
  return (i > 0 && i < g->count && g->events[i] == ev) ? i : -1;
}

void genericMark(Generic *g, int32_t i) {
  // poll ignores a negative descriptor, so a marked slot stays in the array but reports nothing.
  g->fds[i].fd = -1;
  g->events[i] = nullptr;
  g->marked = true;
}

// Drops the entries marked during a dispatch, keeping the others in order.
void genericCloseUp(Generic *g) {
  // For example, [break, A, marked, B] becomes [break, A, B], and B's pollIndex drops from 3 to 2.
  int32_t kept = 1;
  for (int32_t i = 1; i < g->count; i++) {
    if (!g->events[i]) continue;
    g->fds[kept] = g->fds[i];
    g->events[kept] = g->events[i];
    g->events[kept]->pollIndex = kept;
    kept++;
  }
  g->count = kept;
  g->marked = false;
}

brerror_t genericInit(brem_t *em) {
  auto *g = new (std::nothrow) Generic;
  if (!g) return BRERROR_NO_MEMORY;
  // em->generic is set before the arrays are made, so freeManager can release a half-built backend
  // through genericShutdown.
  em->generic = g;
  // One slot more than the record count, for the break channel at 0.
  g->capacity = em->maxEvents + 1;
  g->fds = new (std::nothrow) pollfd[g->capacity];
  g->events = new (std::nothrow) brevent_s *[g->capacity];
  if (!g->fds || !g->events) return BRERROR_NO_MEMORY;
  // An eventfd instead of a loopback datagram socket: nothing outside this
  // process can send to it.
  g->breakFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (g->breakFd < 0) {
    int err = errno;
    brlog(kTag, BRLOG_ERROR, "Can't create break socket: %d: %s\n", err, strerror(err));
    return BRERROR_IO;
  }
  brlog(kTag, BRLOG_DEBUG, "Bound Break eventfd [%d]\n", g->breakFd);
  g->fds[0] = {g->breakFd, POLLIN, 0};
  g->events[0] = nullptr;
  g->count = 1;
  return BRERROR_NONE;
}

void genericShutdown(brem_t *em) {
  Generic *g = em->generic;
  if (!g) return;
  if (g->breakFd >= 0) close(g->breakFd);
  delete[] g->fds;
  delete[] g->events;
  delete g;
  em->generic = nullptr;
}

brerror_t genericAdd(brem_t *em, brevent_s *ev) {
  Generic *g = em->generic;
  if (ev->type != BREVENT_TYPE_SOCKET) return BRERROR_UNSUPPORTED;
  short events = pollEventsFor(ev->flags);
  // An event with neither read nor write interest is not polled. Its pollIndex stays -1, and
  // genericUpdate adds it once it asks for one.
  if (!events) return BRERROR_NONE;
  if (g->count >= g->capacity) return BRERROR_NO_SPACE;
  g->fds[g->count] = {static_cast<int>(ev->socket), events, 0};
  g->events[g->count] = ev;
  ev->pollIndex = g->count;
  g->count++;
  return BRERROR_NONE;
}

brerror_t genericRemove(brem_t *em, brevent_s *ev) {
  Generic *g = em->generic;
  if (ev->type != BREVENT_TYPE_SOCKET) return BRERROR_UNSUPPORTED;
  int32_t i = genericFind(g, ev);
  if (i < 0) return BRERROR_NO_ENTRY;
  ev->pollIndex = -1;
  // During a dispatch the entry is only marked, because closing up would shift entries the walk
  // has yet to visit.
  if (g->dispatching > 0) {
    brlog(kTag, BRLOG_TRACE, "++++ Just marking for later removal [%d]\n", i);
    genericMark(g, i);
    return BRERROR_NONE;
  }
  brlog(kTag, BRLOG_TRACE, "++++ Removing event [%d]\n", i);
  genericMark(g, i);
  genericCloseUp(g);
  return BRERROR_NONE;
}

brerror_t genericUpdate(brem_t *em, brevent_s *ev) {
  Generic *g = em->generic;
  if (ev->type != BREVENT_TYPE_SOCKET) return BRERROR_UNSUPPORTED;
  short events = pollEventsFor(ev->flags);
  int32_t i = genericFind(g, ev);
  // Not in the array: add the event if it now wants read or write. In the array: remove it if it
  // wants neither, or else change its poll mask in place.
  if (i < 0) return events ? genericAdd(em, ev) : BRERROR_NONE;
  if (!events) return genericRemove(em, ev);
  brlog(kTag, BRLOG_TRACE, "++++ Updating socket flags [%d] 0x%x -> 0x%x\n", i,
        static_cast<unsigned>(g->fds[i].events), static_cast<unsigned>(events));
  g->fds[i].events = events;
  return BRERROR_NONE;
}

brerror_t genericDispatch(brem_t *em, int32_t timeoutMs) {
  Generic *g = em->generic;
  // Cleared so that entries appended by callbacks during this walk report nothing.
  for (int32_t i = 0; i < g->count; i++) g->fds[i].revents = 0;
  // Any negative timeout is passed to poll as -1, which waits without limit.
  if (timeoutMs < -1) timeoutMs = -1;
  if (poll(g->fds, static_cast<nfds_t>(g->count), timeoutMs) < 0) {
    int err = errno;
    // A signal is not treated as an error: the call reports no fires and the next dispatch polls
    // again.
    if (err == EINTR) {
      brlog(kTag, BRLOG_DEBUG, "---> brsocket_poll() interrupted -- returning up stack...\n");
      return 0;
    }
    brerror_t mapped = brposix__maperrno(err);
    brlog(kTag, BRLOG_ERROR, "brsocket_poll failed: %d\n", mapped);
    return mapped;
  }
  int32_t fired = 0;
  g->dispatching++;
  // Entries appended by callbacks have no returned events; marked ones are
  // skipped. The array is closed up only once no dispatch walks it.
  for (int32_t i = 0; i < g->count; i++) {
    short revents = g->fds[i].revents;
    if (!revents) continue;
    // The event is flagged kPollDropped and its slot is marked, so removeNow and applyUpdate then
    // leave the backend and the descriptor number alone.
    if (revents & POLLNVAL) {
      brlog(kTag, BRLOG_WARNING, " --  [%d] Event 0x%x -- File descriptor closed!\n", i,
            static_cast<unsigned>(revents));
      if (brevent_s *ev = g->events[i]) {
        BRMutexLock lock(em->mutex);
        ev->internal |= kPollDropped;
        ev->pollIndex = -1;
      }
      genericMark(g, i);
      continue;
    }
    if (i == 0) {
      uint64_t value;
      // The eventfd is non-blocking, so a read returns the summed wake-ups and resets the counter,
      // and the next read fails and ends the loop. Many wake-ups therefore cost one pass.
      while (read(g->breakFd, &value, sizeof value) > 0) {}
      continue;
    }
    brevent_s *ev = g->events[i];
    if (!ev) continue;
    BRMutexLock lock(em->mutex);
    if (fireLocked(em, ev, BREVENT_TYPE_SOCKET, conditionsFrom(revents), nullptr)) fired++;
  }
  g->dispatching--;
  // Only the outermost walk closes up the array.
  if (g->dispatching == 0 && g->marked) genericCloseUp(g);
  return fired;
}

void genericWakeup(brem_t *em) {
  uint64_t one = 1;
  // A full counter already means "wake up"; nothing is lost when it refuses.
  ssize_t written = write(em->generic->breakFd, &one, sizeof one);
  (void)written;
}

const Backend kGeneric = {"generic",     genericInit,   genericShutdown, genericAdd,
                          genericUpdate, genericRemove, genericDispatch, genericWakeup};

// Copes with a manager that setUp or init left half built: each part is released only if it was
// made.
void freeManager(brem_s *em) {
  if (em->backend) em->backend->shutdown(em);
  if (em->records) {
    for (int32_t i = 0; i < em->maxEvents; i++) {
      if (em->records[i].removedCond) brcond__destroy(em->records[i].removedCond);
    }
  }
  delete[] em->records;
  delete[] em->nodes;
  if (em->waitersGone) brcond__destroy(em->waitersGone);
  if (em->mutex) brmutex__destroy(em->mutex);
  delete em;
}

brerror_t setUp(brem_s *em, int32_t maxEvents) {
  em->maxEvents = maxEvents;
  em->owner = pthread_self();
  // Each record uses at most one time node and one socket node, so twice the record count keeps
  // the preallocated pool from running out. The count must also fit the allocator's 32-bit size.
  size_t nodeCount = 2 * static_cast<size_t>(maxEvents);
  if (nodeCount > UINT32_MAX) return BRERROR_INVALID_ARGUMENT;
  // Value-initialized, so every field of a record starts at zero, refs included.
  em->records = new (std::nothrow) brevent_s[maxEvents]();
  em->nodes = new (std::nothrow) brrbtree__node_s[nodeCount];
  if (!em->records || !em->nodes) return BRERROR_NO_MEMORY;
  if (brmutex__new_named(&em->mutex, BRMUTEX_HERE) != 0) return BRERROR_NO_MEMORY;
  if (brcond__new(&em->waitersGone) != 0) return BRERROR_NO_MEMORY;
  brrbtree__preallocator_init(&em->nodeAllocator, em->nodes, static_cast<uint32_t>(nodeCount));
  brrbtree__init(&em->timeTree, brht__pi64cmp, &em->nodeAllocator);
  brrbtree__init(&em->socketTree, brht__pi64cmp, &em->nodeAllocator);
  em->listAllocator = {listNodeOf, listNodeKept, nullptr};
  brlist__init(&em->freeList, &em->listAllocator);
  brlist__init(&em->pendingList, &em->listAllocator);
  brlist__init(&em->removeList, &em->listAllocator);
  for (int32_t i = 0; i < maxEvents; i++) {
    brevent_s *ev = &em->records[i];
    if (brcond__new(&ev->removedCond) != 0) return BRERROR_NO_MEMORY;
    ev->manager = em;
    ev->index = i;
    ev->socket = -1;
    ev->pendingInterval = -1;
    ev->pollIndex = -1;
    listAppend(&em->freeList, ev, kFreeList);
  }
  return BRERROR_NONE;
}

void logNoRoom(brem_s *em, const char *name, int32_t type, uint32_t flags, int32_t interval,
               void *user) {
  brlog(kTag, BRLOG_ERROR, "**** No room to creating event [%s] -- %d 0x%x %d %p\n", name, type,
        flags, interval, user);
  for (int32_t i = 0; i < em->maxEvents; i++) {
    const brevent_s *ev = &em->records[i];
    brlog(kTag, BRLOG_ERROR, "    [%3d][%s] %d 0x%x %d %lld %s\n", i, ev->name, ev->type, ev->flags,
          ev->interval, static_cast<long long>(ev->socket), stateText(ev));
  }
}

}  // namespace

brerror_t brem__new(brem_t **out, int32_t maxEvents) {
  return brem__newex(out, maxEvents, nullptr);
}

// A null backend name selects the generic backend, and any other name is refused. The calling
// thread becomes the owner.
brerror_t brem__newex(brem_t **out, int32_t maxEvents, const char *backendName) {
  BRASSERT(out);
  *out = nullptr;
  if (maxEvents <= 0) return BRERROR_INVALID_ARGUMENT;
  if (backendName) {
    if (strcmp(backendName, kGeneric.name) != 0) {
      brlog(kTag, BRLOG_ERROR, "Unknown Low Handler '%s'\n", backendName);
      return BRERROR_UNSUPPORTED;
    }
    brlog(kTag, BRLOG_INFO, "Using Low Handler '%s'\n", backendName);
  }
  auto *em = new (std::nothrow) brem_s;
  if (!em) return BRERROR_NO_MEMORY;
  brerror_t err = setUp(em, maxEvents);
  if (err == BRERROR_NONE) {
    em->backend = &kGeneric;
    err = em->backend->init(em);
  }
  if (err != BRERROR_NONE) {
    freeManager(em);
    return err;
  }
  *out = em;
  return BRERROR_NONE;
}

void brem__setClock(brem_t *manager, brem__clock_f clock, void *user) {
  BRASSERT(manager);
  manager->clock = clock;
  manager->clockUser = user;
}

// Must run on the owner thread. Queued removals are finished first so their callbacks run; then it
// waits until no thread sleeps in a waiting removal before freeing.
void brem__destroy(brem_t *manager) {
  if (!manager) return;
  BRASSERT(isOwner(manager));
  runRemovals(manager);
  {
    BRMutexLock lock(manager->mutex);
    while (manager->waiters > 0) brcond__wait(manager->waitersGone, manager->mutex);
  }
  freeManager(manager);
}

brerror_t brem__newEvent(brem_t *manager, brevent_t **out, const char *name, int32_t type,
                         uint32_t flags, int32_t interval, int64_t socket,
                         brevent__callback_f callback, void *user) {
  return brem__newEventNRemove(manager, out, name, type, flags, interval, socket, callback, user,
                               nullptr);
}

brerror_t brem__newEventNRemove(brem_t *manager, brevent_t **out, const char *name, int32_t type,
                                uint32_t flags, int32_t interval, int64_t socket,
                                brevent__callback_f callback, void *user,
                                brevent__remove_f removeCallback) {
  BRASSERT(manager);
  if (out) *out = nullptr;
  if (!name) name = "";
  if (validate(type, &flags, interval) != BRERROR_NONE || !callback) {
    return BRERROR_INVALID_ARGUMENT;
  }
  // poll takes an int descriptor, so sockets must fit in 0 to INT_MAX.
  if (type == BREVENT_TYPE_SOCKET && (socket < 0 || socket > INT_MAX)) {
    return BRERROR_INVALID_ARGUMENT;
  }
  brlog(kTag, BRLOG_TRACE, "++++ Creating event [%s] -- %d 0x%x %d %p\n", name, type, flags,
        interval, user);
  {
    BRMutexLock lock(manager->mutex);
    brevent_s *ev = listPop(&manager->freeList);
    if (!ev) {
      logNoRoom(manager, name, type, flags, interval, user);
      return BRERROR_NO_SPACE;
    }
    ev->type = type;
    ev->flags = flags | BREVENT_STATE_PENDING_ADD;
    ev->interval = interval;
    ev->socket = type == BREVENT_TYPE_SOCKET ? socket : -1;
    ev->callback = callback;
    ev->user = user;
    ev->removeCallback = removeCallback;
    // Names longer than BREVENT_NAME_MAX are cut short, and the explicit terminator covers the
    // case where strncpy leaves none.
    strncpy(ev->name, name, BREVENT_NAME_MAX);
    ev->name[BREVENT_NAME_MAX] = '\0';
    ev->lastFire = 0;
    ev->nextDue = 0;
    ev->pendingFlags = 0;
    ev->pendingInterval = -1;
    ev->removeFlags = 0;
    ev->internal = 0;
    ev->pollIndex = -1;
    ev->firedPass = 0;
    ev->stats = brevent_stats_t{};
    // Two references when a handle is returned: the manager's, dropped by finishRemoval, and the
    // caller's, dropped with brevent__dnref. Without out, the manager's reference is the only one.
    ev->refs.store(out ? 2 : 1, std::memory_order_relaxed);
    listAppend(&manager->pendingList, ev, kPendingList);
    if (out) *out = ev;
    // The owner applies pending work at its next dispatch anyway. Another thread must wake a poll
    // that may be blocked.
    if (!isOwner(manager)) wake(manager);
  }
  return BRERROR_NONE;
}

brerror_t brem__updateEvent(brevent_t *event, uint32_t flags, int32_t interval) {
  BRASSERT(event);
  brem_s *em = event->manager;
  if (validate(event->type, &flags, interval) != BRERROR_NONE) return BRERROR_INVALID_ARGUMENT;
  {
    BRMutexLock lock(em->mutex);
    // An update to the current caller bits and interval changes nothing and returns at once.
    if ((event->flags & kCallerBits) == flags && event->interval == interval) {
      brlog(kTag, BRLOG_TRACE,
            "++++ Ignoring update -- already in that state [%p][%s] -- %d 0x%x %d %lld -- 0x%x %d "
            "-- %s\n",
            static_cast<void *>(event), event->name, event->type, event->flags, event->interval,
            static_cast<long long>(event->socket), flags, interval, stateText(event));
      return BRERROR_NONE;
    }
    if (event->flags & BREVENT_STATE_PENDING_ADD) {
      BREM_BAD(
          "**** BAD UPDATE -- STILL PENDING ADD [%p][%s] -- %d 0x%x %d %lld -- 0x%x %d -- %d\n",
          event);
    }
    if (event->list == kRemoveList) {
      BREM_BAD(
          "**** BAD UPDATE -- STILL PENDING REMOVE [%p][%s] -- %d 0x%x %d %lld -- 0x%x %d -- %d\n",
          event);
    }
    if (event->flags & BREVENT_STATE_PENDING_UPDATE) {
      BREM_BAD(
          "**** BAD UPDATE -- STILL PENDING UPDATE [%p][%s] -- %d 0x%x %d %lld -- 0x%x %d -- %d\n",
          event);
    }
    // A record that is no longer active gets BRERROR_NO_ENTRY.
    if (!(event->flags & BREVENT_STATE_ACTIVE)) return BRERROR_NO_ENTRY;
    // The owner cannot be inside poll while it runs this, so it applies the update now. Other
    // threads queue the update for applyPending and wake the loop.
    if (isOwner(em)) {
      applyUpdate(em, event, flags, interval, ticks(em));
      return BRERROR_NONE;
    }
    event->pendingFlags = flags;
    event->pendingInterval = interval;
    event->flags |= BREVENT_STATE_PENDING_UPDATE;
    listAppend(&em->pendingList, event, kPendingList);
    logDetail(BRLOG_TRACE,
              "++++ Scheduling Updating event [%p][%s] -- %d 0x%x %d %lld -- 0x%x %d\n", event);
    wake(em);
  }
  return BRERROR_NONE;
}

brerror_t brem__removeEvent(brevent_t *event, uint32_t removeFlags) {
  BRASSERT(event);
  brem_s *em = event->manager;
  {
    BRMutexLock lock(em->mutex);
    // Three cases. A pending add is undone at once by any thread, since nothing polls or times it
    // yet. An inactive or already removed event gets BRERROR_NO_ENTRY. An active one is removed
    // now on the owner thread or queued for the owner's next dispatch.
    if (event->flags & BREVENT_STATE_PENDING_ADD) {
      // Never active: nothing polls or times it yet.
      listTake(&em->pendingList, event);
      event->flags = (event->flags & ~BREVENT_STATE_PENDING_ADD) | BREVENT_STATE_REMOVED;
      if ((removeFlags & BREVENT_REMOVE_CLOSE) && event->socket >= 0) {
        close(static_cast<int>(event->socket));
        brlog(kTag, BRLOG_TRACE, "(-) Closed socket [%lld]\n",
              static_cast<long long>(event->socket));
        event->socket = -1;
      }
    } else if (!(event->flags & BREVENT_STATE_ACTIVE) || (event->flags & BREVENT_STATE_REMOVED)) {
      return BRERROR_NO_ENTRY;
    } else {
      // A queued update is dropped, since the event is going away.
      if (event->flags & BREVENT_STATE_PENDING_UPDATE) {
        listTake(&em->pendingList, event);
        event->flags &= ~BREVENT_STATE_PENDING_UPDATE;
        event->pendingFlags = 0;
        event->pendingInterval = -1;
      }
      if (!isOwner(em)) {
        // REMOVED is set at once so that fireLocked skips the event while its removal waits in the
        // queue.
        event->flags |= BREVENT_STATE_REMOVED;
        event->removeFlags = removeFlags;
        listAppend(&em->removeList, event, kRemoveList);
        logDetail(BRLOG_TRACE, "---- Scheduling removal of event [%p][%s] -- %d 0x%x %d %lld\n",
                  event);
        wake(em);
        if (!(removeFlags & BREVENT_REMOVE_WAIT)) return BRERROR_NONE;
        // Our own reference keeps the record from being reused while we
        // sleep; the loop drops the manager's one when it is done.
        event->refs.fetch_add(1, std::memory_order_relaxed);
        event->waiters++;
        em->waiters++;
        while (!(event->internal & kRemoveDone)) brcond__wait(event->removedCond, em->mutex);
        event->waiters--;
        // The last waiter to leave lets a brem__destroy blocked on waitersGone proceed.
        if (--em->waiters == 0) brcond__broadcast(em->waitersGone);
        dropRefLocked(em, event);
        return BRERROR_NONE;
      }
      removeNow(em, event, removeFlags);
    }
  }
  // Reached on the owner path and on the pending-add path. The remove callback runs here, on the
  // calling thread, after the lock is released.
  finishRemoval(em, event);
  return BRERROR_NONE;
}

brerror_t brem__dispatch(brem_t *manager, void *, int32_t timeoutMs) {
  BRASSERT(manager);
  if (!isOwner(manager)) {
    __brlog(kTag, BRLOG_ERROR,
            "**** BAD USAGE -- brem__dispatch must be caled from thread that called brem__new!\n");
    BRABORT();
  }
  // The order matters. Pending adds and updates take effect before poll, so new sockets are
  // watched and the timeout reflects new timers. Socket callbacks fire before timers, and removals
  // run last, so those queued during the callbacks finish in this same dispatch. The result is the
  // number of callbacks fired, or a negative poll error, in which case timers wait for the next
  // dispatch.
  int64_t now = ticks(manager);
  applyPending(manager, now);
  brerror_t result = manager->backend->dispatch(manager, pollTimeout(manager, now, timeoutMs));
  if (result >= 0) result += fireTimers(manager);
  runRemovals(manager);
  return result;
}

namespace {

// Read under the lock that brem__signalExit holds until its wake-up is sent:
// once the loop sees the flag, the signalling thread is done with the
// manager, and the owner may destroy it at once.
bool exiting(brem_s *em) {
  BRMutexLock lock(em->mutex);
  return em->exitFlag;
}

}  // namespace

brerror_t brem__loop(brem_t *manager) {
  BRASSERT(manager);
  while (!exiting(manager)) brem__dispatch(manager, nullptr, -1);
  BRMutexLock lock(manager->mutex);
  return manager->exitCode;
}

void brem__signalExit(brem_t *manager, int32_t code) {
  BRASSERT(manager);
  BRMutexLock lock(manager->mutex);
  manager->exitCode = code;
  manager->exitFlag = true;
  wake(manager);
}

void brevent__upref(brevent_t *event) {
  BRASSERT(event);
  event->refs.fetch_add(1, std::memory_order_relaxed);
}

// Takes the lock because dropping the last reference puts the record back on the free list.
void brevent__dnref(brevent_t *event) {
  BRASSERT(event);
  brem_s *em = event->manager;
  BRMutexLock lock(em->mutex);
  dropRefLocked(em, event);
}

// Read without the lock: these fields are set when the record is taken from the free list and do
// not change while the event lives.
void *brevent__getuser(brevent_t *event) { return event->user; }
const char *brevent__getname(brevent_t *event) { return event->name; }
int32_t brevent__gettype(brevent_t *event) { return event->type; }

// These getters take the lock because the owner thread rewrites the fields during dispatches and
// updates.
uint32_t brevent__getflags(brevent_t *event) {
  BRMutexLock lock(event->manager->mutex);
  return event->flags;
}

int32_t brevent__getinterval(brevent_t *event) {
  BRMutexLock lock(event->manager->mutex);
  return event->interval;
}

int64_t brevent__getsocket(brevent_t *event) {
  BRMutexLock lock(event->manager->mutex);
  return event->socket;
}

int64_t brevent__getnextdue(brevent_t *event) {
  BRMutexLock lock(event->manager->mutex);
  return event->nextDue;
}

void brevent__getstats(brevent_t *event, brevent_stats_t *out) {
  BRMutexLock lock(event->manager->mutex);
  *out = event->stats;
}
