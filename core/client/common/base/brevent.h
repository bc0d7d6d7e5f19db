// brevent: the event manager (`brem`), a single-threaded reactor. One thread,
// the owner (the one that called brem__new), runs the loop; it calls back the
// owners of sockets when these become readable or writable and the owners of
// timers when they fall due.
//
// Threads: any thread may create, update and remove events, signal the exit
// and take or drop references. On the owner those changes apply at once; on
// any other thread they are queued and applied by the next dispatch, which
// they wake through the break channel (an eventfd that only this process can
// write). The wake-up is sent under the manager's lock, so brem__signalExit
// may be another thread's last use of the manager: the owner may destroy it
// as soon as brem__loop returns. Dispatch, the loop and destroy are
// owner-thread calls (a dispatch from another thread aborts). Callbacks run
// on the owner thread, never two at once; so do remove callbacks, except
// that removing an event that was never active runs its remove callback at
// once on the calling thread. Neither runs under the manager's lock, so they
// may call any function here.
//
// Locking: one mutex per manager guards the time and socket trees, the free,
// pending and pending-removal lists, and every mutable field of an event
// (flags, interval, socket, times, pending values, statistics). The poll
// arrays of the backend are touched by the owner thread only. An event's
// type, name, callback, user pointer and remove callback never change after
// creation and are read without the lock.
//
// Ownership: the manager owns every event record; all records and tree nodes
// are allocated by brem__new, and adding or removing events allocates
// nothing. While an event is pending or active the manager holds one
// reference on it and drops it once the event is removed; a caller that asks
// for the event through `out` owns one more and releases it with
// brevent__dnref. The last reference returns the record to the free list.
// The manager neither owns nor closes an event's socket, except when a
// removal asks for BREVENT_REMOVE_CLOSE. After brem__destroy no event handle
// may be used.
//
// Times are milliseconds of a monotonic clock (brthread__getticks) unless a
// clock is injected with brem__setClock.
#pragma once

#include <cstdint>

#include "base/brerror.h"

struct brem_s;
typedef brem_s brem_t;
struct brevent_s;
typedef brevent_s brevent_t;

enum : int32_t { BREVENT_TYPE_TIMER = 1, BREVENT_TYPE_SOCKET = 2 };

enum : uint32_t {
  // Interest bits. A timer always carries BREVENT_TIMEOUT; a socket event
  // carries it when it also wants idle time-outs. Other caller bits below
  // 0x1000 are stored and do not change delivery.
  BREVENT_READ = 0x0001,
  BREVENT_WRITE = 0x0002,
  BREVENT_TIMEOUT = 0x0004,
  // Conditions that are delivered whatever the interest.
  BREVENT_URGENT = 0x0200,
  BREVENT_HANGUP = 0x0400,
  BREVENT_ERROR = 0x0800,
  // State bits, kept by the manager (ignored in the caller's flags).
  BREVENT_STATE_ACTIVE = 0x1000,
  BREVENT_STATE_PENDING_ADD = 0x2000,
  BREVENT_STATE_REMOVED = 0x4000,
  BREVENT_STATE_PENDING_UPDATE = 0x8000,
  BREVENT_STATE_MASK = 0xF000,
};

enum : uint32_t {
  // Close the event's socket when it is removed.
  BREVENT_REMOVE_CLOSE = 1,
  // From a thread other than the owner: return only once the loop has
  // removed the event and run its remove callback; no callback of the event
  // runs after that. The loop must be running (or brem__destroy be called),
  // or the caller waits for ever.
  BREVENT_REMOVE_WAIT = 2,
};

// `type` BREVENT_TYPE_TIMER for a timer firing, BREVENT_TYPE_SOCKET for a
// socket condition; `conditions` BREVENT_TIMEOUT for time-outs, else a
// combination of READ, WRITE, URGENT, HANGUP and ERROR. `reserved` is null.
// `now` points at the dispatch's tick count for timers and is null for
// sockets. The result is ignored.
typedef int (*brevent__callback_f)(brevent_t *event, int32_t type, uint32_t conditions,
                                   void *reserved, const int64_t *now);
// Called once with the event's user pointer after the event was removed.
typedef void (*brevent__remove_f)(void *user);
typedef int64_t (*brem__clock_f)(void *user);

// Per-event figures; "between" is from the end of one callback (or from the
// activation) to the start of the next.
struct brevent_stats_t {
  int64_t fires;
  int64_t totalBetween;
  int64_t minBetween;
  int64_t maxBetween;
  int64_t totalDuration;
  int64_t minDuration;
  int64_t maxDuration;
};

// Longest event name kept, without the terminating NUL.
constexpr int BREVENT_NAME_MAX = 31;

// --- manager

// maxEvents > 0 records, twice as many tree nodes. `backendName` null or
// "generic" (logged "Using Low Handler 'generic'"); another name gives -16.
// -6 for a bad size, -19 when memory runs out, -8 when the break channel
// cannot be made; nothing is left allocated on failure.
brerror_t brem__new(brem_t **out, int32_t maxEvents);
brerror_t brem__newex(brem_t **out, int32_t maxEvents, const char *backendName);
// Owner thread, between dispatches. Calls the remove callbacks of queued
// removals (releasing their waiters), shuts the backend down and frees every
// record; the sockets of events still active are left open.
void brem__destroy(brem_t *manager);
// Replaces the tick source (tests drive time with it); null restores it.
// Owner thread, before dispatching.
void brem__setClock(brem_t *manager, brem__clock_f clock, void *user);

// One pass of the loop: applies queued adds and updates, polls for at most
// `timeoutMs` (negative: until a timer falls due or something arrives), runs
// the socket callbacks, then the due timers, then the queued removals.
// Returns the number of callbacks run, or the poll's error.
brerror_t brem__dispatch(brem_t *manager, void *reserved, int32_t timeoutMs);
// Dispatches without time-out until brem__signalExit; returns its code.
brerror_t brem__loop(brem_t *manager);
// Any thread.
void brem__signalExit(brem_t *manager, int32_t code);

// --- events

// Timers need interval >= 0 (0: fire on every dispatch) and repeat that many
// milliseconds after the end of their previous callback. Socket events with
// BREVENT_TIMEOUT need interval >= 0 (their idle time-out, restarted after
// every condition); without it interval <= 0. A socket event needs a socket
// >= 0. A null callback, another type or a violated rule gives -6; no free
// record -12 (after logging every record). The event becomes active on the
// next dispatch. `name` is cut to BREVENT_NAME_MAX characters.
brerror_t brem__newEvent(brem_t *manager, brevent_t **out, const char *name, int32_t type,
                         uint32_t flags, int32_t interval, int64_t socket,
                         brevent__callback_f callback, void *user);
brerror_t brem__newEventNRemove(brem_t *manager, brevent_t **out, const char *name, int32_t type,
                                uint32_t flags, int32_t interval, int64_t socket,
                                brevent__callback_f callback, void *user,
                                brevent__remove_f removeCallback);
// New interest and interval, under the creation rules (-6). The time-out is
// re-armed `interval` ms from when the update is applied (from the callback's
// end when made inside the event's own callback). Unchanged values: 0.
// Updating an event with an add, update or removal outstanding aborts; an
// event already removed gives -3.
brerror_t brem__updateEvent(brevent_t *event, uint32_t flags, int32_t interval);
// BREVENT_REMOVE_CLOSE | BREVENT_REMOVE_WAIT. 0, or -3 for an event that is
// neither pending nor active (already removed).
brerror_t brem__removeEvent(brevent_t *event, uint32_t removeFlags);

void brevent__upref(brevent_t *event);
void brevent__dnref(brevent_t *event);

void *brevent__getuser(brevent_t *event);
const char *brevent__getname(brevent_t *event);
int32_t brevent__gettype(brevent_t *event);
// Interest, caller and state bits.
uint32_t brevent__getflags(brevent_t *event);
int32_t brevent__getinterval(brevent_t *event);
// -1 once the manager closed it.
int64_t brevent__getsocket(brevent_t *event);
// The next due time; meaningful while the event has a time interest.
int64_t brevent__getnextdue(brevent_t *event);
void brevent__getstats(brevent_t *event, brevent_stats_t *out);
