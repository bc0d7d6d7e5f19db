/*
 * Tests the reactor declared in brevent.h through its public calls only. The fixture builds a
 * 64-record manager whose clock is a FakeClock, so a dispatch with a zero time-out never blocks
 * and time moves only when a test sets it. Every event's user pointer is a Recorder, and the
 * shared record and recordRemoval callbacks log each firing and removal into it; they can also run
 * an action inside the callback and move the clock on to stand for the callback's duration. Each
 * event's `out` reference goes into held_, and TearDown drops these before destroying the manager,
 * since no handle may be used after brem__destroy.
 */
#include "base/brevent.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testing/brlog_testing.h"

namespace {

// Fake start time, far from zero, so an expected time such as kStart + 180000 never matches the 0
// that record stores when a Recorder has no clock.
constexpr int64_t kStart = 1000000;

// The injected tick source; tests assign to or add to `now` between dispatches and never during
// one, except through a Recorder's `takes`.
struct FakeClock {
  int64_t now = kStart;
};

// Has the brem__clock_f shape; `user` is the FakeClock that SetUp hands to brem__setClock.
int64_t fakeTicks(void *user) { return static_cast<FakeClock *>(user)->now; }

// One callback call as the manager made it; `at` is the fake time on entry, and `hasNow` separates
// timer calls (now given) from socket calls (now null).
struct Fire {
  int32_t type;
  uint32_t conditions;
  int64_t at;
  bool hasNow;
  int64_t now;
};

// The user object of the events below: records every firing, can move the
// fake clock forward to stand for the time its callback takes, and can run
// an action from inside the callback.
struct Recorder {
  // With a null clock, nothing is timed and the clock never moves; `takes` is the number of
  // milliseconds added after each callback, which the manager then measures as the callback's
  // duration.
  explicit Recorder(FakeClock *clock_ = nullptr, int64_t takes_ = 0)
      : clock(clock_), takes(takes_) {}
  FakeClock *clock;
  int64_t takes;
  int id = 0;
  // When set, both record and recordRemoval append `id`, so one vector shared by several recorders
  // shows the order of firings and removals across events.
  std::vector<int> *order = nullptr;
  // Runs inside the event's own callback before the clock moves, so an update or removal made
  // there counts as made from within the callback.
  std::function<void(brevent_t *)> action;
  std::vector<Fire> fires;
  int removed = 0;
  // Thread the remove callback ran on, compared with the owner thread in the cross-thread tests.
  std::thread::id removedOn;
};

// Order matters: the fire is logged with the entry time, then the action runs, and the clock is
// advanced last, so the manager sees the callback end `takes` ms after it started.
int record(brevent_t *event, int32_t type, uint32_t conditions, void *, const int64_t *now) {
  auto *r = static_cast<Recorder *>(brevent__getuser(event));
  r->fires.push_back(
      {type, conditions, r->clock ? r->clock->now : 0, now != nullptr, now ? *now : 0});
  if (r->order) r->order->push_back(r->id);
  if (r->action) r->action(event);
  if (r->clock) r->clock->now += r->takes;
  return 0;
}

// Remove callback given through brem__newEventNRemove; the manager calls it with the user pointer
// directly, not with the event.
void recordRemoval(void *user) {
  auto *r = static_cast<Recorder *>(user);
  r->removed++;
  r->removedOn = std::this_thread::get_id();
  if (r->order) r->order->push_back(r->id);
}

// Connected Unix stream pair; the destructor closes only the slots still >= 0, so tests that let
// the manager close a socket pass it a dup instead of a slot.
struct SocketPair {
  int fd[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
  ~SocketPair() {
    for (int f : fd) {
      if (f >= 0) close(f);
    }
  }
};

// F_GETFD fails on a descriptor number that is not open, so a -1 result means closed.
bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Reads without blocking until recv returns 0 or -1, so the socket stops being readable and a
// later dispatch sees no stale data.
void drain(int fd) {
  char buffer[64];
  while (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {}
}

class BrEventTest : public ::testing::Test {
 protected:
  // The clock is injected before any dispatch, as brem__setClock requires; this thread becomes the
  // owner.
  void SetUp() override {
    ASSERT_EQ(brem__new(&em_, 64), BRERROR_NONE);
    brem__setClock(em_, fakeTicks, &clock_);
  }
  // Tests that destroy the manager themselves first clear held_, so no reference is dropped twice.
  void TearDown() override {
    for (brevent_t *event : held_) brevent__dnref(event);
    brem__destroy(em_);
  }

  // A dispatch that never blocks: time moves only with the fake clock.
  int dispatch() { return brem__dispatch(em_, nullptr, 0); }

  // Flags 0 is enough for a timer because the manager adds BREVENT_TIMEOUT, and socket -1 is
  // allowed for timers. EXPECT is used because a helper that returns a value cannot use ASSERT;
  // the result is null on failure.
  brevent_t *timer(Recorder *r, int32_t interval, const char *name = "T") {
    brevent_t *event = nullptr;
    EXPECT_EQ(brem__newEventNRemove(em_, &event, name, BREVENT_TYPE_TIMER, 0, interval, -1, record,
                                    r, recordRemoval),
              BRERROR_NONE);
    if (event) held_.push_back(event);
    return event;
  }

  // The default interval of -1 suits socket events without BREVENT_TIMEOUT, which need interval <=
  // 0.
  brevent_t *socketEvent(Recorder *r, int fd, uint32_t flags, int32_t interval = -1) {
    brevent_t *event = nullptr;
    EXPECT_EQ(brem__newEventNRemove(em_, &event, "S", BREVENT_TYPE_SOCKET, flags, interval, fd,
                                    record, r, recordRemoval),
              BRERROR_NONE);
    if (event) held_.push_back(event);
    return event;
  }

  FakeClock clock_;
  brem_t *em_ = nullptr;
  // The callers' own references, one per event made by the helpers.
  std::vector<brevent_t *> held_;
};

// --- timers

TEST_F(BrEventTest, ZeroIntervalTimerFiresOncePerDispatchUntilUpdated) {
  Recorder r{&clock_};
  brevent_t *event = timer(&r, 0);
  // The first dispatch both activates the timer and fires it, because its due time is the
  // activation time plus 0.
  EXPECT_EQ(dispatch(), 1);
  EXPECT_EQ(dispatch(), 1);
  EXPECT_EQ(dispatch(), 1);
  ASSERT_EQ(r.fires.size(), 3u);
  EXPECT_EQ(r.fires[0].type, BREVENT_TYPE_TIMER);
  EXPECT_EQ(r.fires[0].conditions, BREVENT_TIMEOUT);
  EXPECT_TRUE(r.fires[0].hasNow);
  // Takes is 0 and the clock never moved, so each dispatch's tick count is still kStart.
  EXPECT_EQ(r.fires[0].now, kStart);

  // Made on the owner thread, the update applies at once and re-arms from the current time: due at
  // kStart + 1000, hence no firing at +999 and one at +1000.
  ASSERT_EQ(brem__updateEvent(event, 0, 1000), BRERROR_NONE);
  EXPECT_EQ(dispatch(), 0);
  clock_.now += 999;
  EXPECT_EQ(dispatch(), 0);
  clock_.now += 1;
  EXPECT_EQ(dispatch(), 1);
  EXPECT_EQ(r.fires.size(), 4u);
}

TEST_F(BrEventTest, LongTimerRepeatsCountedFromTheEndOfItsCallback) {
  Recorder r{&clock_, 5000};
  brevent_t *event = timer(&r, 180000, "UPD-SVC");
  // This dispatch activates the timer at kStart, so its first due time is kStart + 180000.
  EXPECT_EQ(dispatch(), 0);
  clock_.now = kStart + 179999;
  EXPECT_EQ(dispatch(), 0);
  clock_.now = kStart + 180000;
  EXPECT_EQ(dispatch(), 1);
  EXPECT_EQ(r.fires[0].now, kStart + 180000);
  // The callback took 5 s: the next period starts when it returned.
  EXPECT_EQ(brevent__getnextdue(event), kStart + 365000);
  // Worked from the callback's end: start at +180000, plus 5000 taken, gives +185000; adding
  // 180000 gives +365000.
  clock_.now = kStart + 364999;
  EXPECT_EQ(dispatch(), 0);
  clock_.now = kStart + 365000;
  EXPECT_EQ(dispatch(), 1);
  EXPECT_EQ(r.fires.size(), 2u);
}

TEST_F(BrEventTest, UpdateFromItsOwnCallbackTimesTheNextFiringFromTheCallbackEnd) {
  Recorder r{&clock_, 20};
  // The interval check limits the update to the first firing, which starts at +1000 and ends at
  // +1020, so the new interval of 50 makes the timer due at +1070.
  r.action = [](brevent_t *event) {
    if (brevent__getinterval(event) == 1000) {
      EXPECT_EQ(brem__updateEvent(event, 0, 50), 0);
    }
  };
  brevent_t *event = timer(&r, 1000);
  dispatch();
  clock_.now = kStart + 1000;
  EXPECT_EQ(dispatch(), 1);
  EXPECT_EQ(brevent__getinterval(event), 50);
  clock_.now = kStart + 1069;
  EXPECT_EQ(dispatch(), 0);
  clock_.now = kStart + 1070;
  EXPECT_EQ(dispatch(), 1);
  // The second firing runs from +1070 to +1090 (takes 20), so the next one is due at +1140.
  clock_.now = kStart + 1140;
  EXPECT_EQ(dispatch(), 1);
}

TEST_F(BrEventTest, TimersFireInDueOrderAndEqualTimesInCreationOrder) {
  std::vector<int> order;
  // All five are activated by the same dispatch at kStart. After 300 ms every one is due: 1, 3 and
  // 4 fall due at +100 and fire in creation order, then 2 at +200, then 0 at +300.
  const int32_t intervals[] = {300, 100, 200, 100, 100};
  std::vector<Recorder> recorders(5);
  for (int i = 0; i < 5; i++) {
    recorders[i].id = i;
    recorders[i].order = &order;
    timer(&recorders[i], intervals[i]);
  }
  dispatch();
  clock_.now += 300;
  EXPECT_EQ(dispatch(), 5);
  EXPECT_EQ(order, (std::vector<int>{1, 3, 4, 2, 0}));
}

TEST_F(BrEventTest, StatisticsCountFiringsGapsAndCallbackDurations) {
  Recorder r{&clock_};
  brevent_t *event = timer(&r, 100);
  dispatch();
  const struct {
    int64_t at;
    int64_t takes;
  } steps[] = {{150, 10}, {300, 30}, {430, 20}};
  for (const auto &step : steps) {
    clock_.now = kStart + step.at;
    r.takes = step.takes;
    EXPECT_EQ(dispatch(), 1);
  }
  brevent_stats_t s;
  brevent__getstats(event, &s);
  EXPECT_EQ(s.fires, 3);
  // Gaps from the activation or the previous callback's end: 150, 140, 100.
  EXPECT_EQ(s.totalBetween, 390);
  EXPECT_EQ(s.minBetween, 100);
  EXPECT_EQ(s.maxBetween, 150);
  EXPECT_EQ(s.totalDuration, 60);
  EXPECT_EQ(s.minDuration, 10);
  EXPECT_EQ(s.maxDuration, 30);
}

TEST_F(BrEventTest, UnchangedUpdateIsIgnoredAndRemovedEventRefusesUpdates) {
  Recorder r{&clock_};
  brevent_t *event = timer(&r, 100);
  dispatch();
  {
    BRLogCapture logs;
    // Same interest and interval as now: logged and reported as success without any change.
    EXPECT_EQ(brem__updateEvent(event, 0, 100), BRERROR_NONE);
    EXPECT_TRUE(logs.contains("++++ Ignoring update -- already in that state"));
  }
  // A timer needs interval >= 0, so -1 breaks the creation rules.
  EXPECT_EQ(brem__updateEvent(event, 0, -1), BRERROR_INVALID_ARGUMENT);
  // The event is active and this is the owner thread, so the removal and its remove callback
  // happen at once; later update and removal calls see an event that is already removed.
  EXPECT_EQ(brem__removeEvent(event, 0), BRERROR_NONE);
  EXPECT_EQ(brem__updateEvent(event, 0, 200), BRERROR_NO_ENTRY);
  EXPECT_EQ(brem__removeEvent(event, 0), BRERROR_NO_ENTRY);
  EXPECT_EQ(r.removed, 1);
}

// --- creation

TEST_F(BrEventTest, CreationRulesRefuseBadArguments) {
  // Gives the socket rows a real descriptor.
  SocketPair pair;
  const struct {
    const char *what;
    int32_t type;
    uint32_t flags;
    int32_t interval;
    int64_t socket;
    bool callback;
    brerror_t expected;
  } cases[] = {
      {"timer without interval", BREVENT_TYPE_TIMER, 0, -1, -1, true, BRERROR_INVALID_ARGUMENT},
      {"timer", BREVENT_TYPE_TIMER, 0, 0, -1, true, BRERROR_NONE},
      {"time-out without interval", BREVENT_TYPE_SOCKET, BREVENT_READ | BREVENT_TIMEOUT, -1,
       pair.fd[0], true, BRERROR_INVALID_ARGUMENT},
      {"time-out", BREVENT_TYPE_SOCKET, BREVENT_READ | BREVENT_TIMEOUT, 0, pair.fd[0], true,
       BRERROR_NONE},
      {"interval without time-out", BREVENT_TYPE_SOCKET, BREVENT_READ, 5, pair.fd[0], true,
       BRERROR_INVALID_ARGUMENT},
      {"socket", BREVENT_TYPE_SOCKET, BREVENT_READ, -1, pair.fd[0], true, BRERROR_NONE},
      {"no socket", BREVENT_TYPE_SOCKET, BREVENT_READ, -1, -1, true, BRERROR_INVALID_ARGUMENT},
      {"unknown type", 3, 0, 0, -1, true, BRERROR_INVALID_ARGUMENT},
      {"no callback", BREVENT_TYPE_TIMER, 0, 0, -1, false, BRERROR_INVALID_ARGUMENT},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    brevent_t *event = nullptr;
    EXPECT_EQ(brem__newEvent(em_, &event, c.what, c.type, c.flags, c.interval, c.socket,
                             c.callback ? record : nullptr, nullptr),
              c.expected);
    // `out` is set only on success.
    EXPECT_EQ(event != nullptr, c.expected == BRERROR_NONE);
    if (!event) continue;
    // Each accepted event is still pending. Removing it drops the manager's reference, and the
    // dnref that follows drops the caller's, which frees the record for the next row.
    EXPECT_EQ(brem__removeEvent(event, 0), BRERROR_NONE);
    brevent__dnref(event);
  }
}

TEST_F(BrEventTest, TimerGainsTimeOutInterestAndKeepsCallerBitsButNoStateBits) {
  Recorder r;
  brevent_t *event = nullptr;
  // 0x0040 is a caller bit below 0x1000 and is kept. BREVENT_STATE_ACTIVE sits in the state mask
  // and is ignored. The 40-character name is cut to BREVENT_NAME_MAX.
  ASSERT_EQ(brem__newEvent(em_, &event, "a name longer than thirty-one characters",
                           BREVENT_TYPE_TIMER, 0x0040 | BREVENT_STATE_ACTIVE, 10, -1, record, &r),
            BRERROR_NONE);
  held_.push_back(event);
  EXPECT_EQ(brevent__getflags(event), 0x0040u | BREVENT_TIMEOUT | BREVENT_STATE_PENDING_ADD);
  EXPECT_STREQ(brevent__getname(event), "a name longer than thirty-one c");
  dispatch();
  // The dispatch swaps the pending-add state for the active state; the caller bit and the time-out
  // interest stay.
  EXPECT_EQ(brevent__getflags(event), 0x0040u | BREVENT_TIMEOUT | BREVENT_STATE_ACTIVE);
}

TEST(BrEventManager, TheEventPastTheSizeFailsWithNoSpaceAndLogsEveryRecord) {
  brem_t *em = nullptr;
  ASSERT_EQ(brem__new(&em, 4096), BRERROR_NONE);
  Recorder r;
  brevent_t *first = nullptr;
  // Fills all 4096 records: `first` keeps a caller reference, and the rest hold only the manager's
  // because `out` is null.
  ASSERT_EQ(brem__newEvent(em, &first, "first", BREVENT_TYPE_TIMER, 0, 1000, -1, record, &r), 0);
  for (int i = 1; i < 4096; i++) {
    ASSERT_EQ(brem__newEvent(em, nullptr, "t", BREVENT_TYPE_TIMER, 0, 1000, -1, record, &r), 0);
  }
  // Activates them all, so the record listing shows them in the time tree.
  brem__dispatch(em, nullptr, 0);
  {
    BRLogCapture logs(BRLOG_ERROR);
    brevent_t *extra = nullptr;
    EXPECT_EQ(brem__newEvent(em, &extra, "extra", BREVENT_TYPE_TIMER, 0, 0, -1, record, &r),
              BRERROR_NO_SPACE);
    EXPECT_EQ(extra, nullptr);
    // One line for the refused event, then one per record: 1 + 4096.
    ASSERT_EQ(logs.lines.size(), 4097u);
    EXPECT_NE(logs.lines[0].find("**** No room to creating event [extra] -- 1 0x4 0"),
              std::string::npos);
    EXPECT_NE(logs.lines[1].find("    [  0][first] 1 0x1004 1000 -1 TIME TREE"), std::string::npos)
        << logs.lines[1];
  }
  // A removed record is free again once its last reference goes.
  ASSERT_EQ(brem__removeEvent(first, 0), BRERROR_NONE);
  EXPECT_EQ(brem__newEvent(em, nullptr, "again", BREVENT_TYPE_TIMER, 0, 0, -1, record, &r),
            BRERROR_NO_SPACE);
  brevent__dnref(first);
  EXPECT_EQ(brem__newEvent(em, nullptr, "again", BREVENT_TYPE_TIMER, 0, 0, -1, record, &r),
            BRERROR_NONE);
  brem__destroy(em);
}

TEST(BrEventManager, BackendNamesAndSizes) {
  brem_t *em = nullptr;
  {
    BRLogCapture logs(BRLOG_INFO);
    ASSERT_EQ(brem__newex(&em, 4, "generic"), BRERROR_NONE);
    EXPECT_TRUE(logs.contains("BREVENT|8|Using Low Handler 'generic'\n"));
  }
  brem__destroy(em);
  // An unknown backend name is refused and `out` is left null; a size of 0 is refused as well.
  EXPECT_EQ(brem__newex(&em, 4, "kqueue"), BRERROR_UNSUPPORTED);
  EXPECT_EQ(em, nullptr);
  EXPECT_EQ(brem__new(&em, 0), BRERROR_INVALID_ARGUMENT);
  EXPECT_EQ(em, nullptr);
}

// --- sockets

TEST_F(BrEventTest, SocketConditionsReachTheCallback) {
  SocketPair pair;
  Recorder reader, writer;
  socketEvent(&reader, pair.fd[0], BREVENT_READ);
  socketEvent(&writer, pair.fd[1], BREVENT_WRITE);
  // An empty stream socket is writable but not readable, so only the writer's callback runs.
  EXPECT_EQ(dispatch(), 1);
  ASSERT_EQ(writer.fires.size(), 1u);
  EXPECT_EQ(writer.fires[0].type, BREVENT_TYPE_SOCKET);
  EXPECT_EQ(writer.fires[0].conditions, BREVENT_WRITE);
  EXPECT_FALSE(writer.fires[0].hasNow);
  EXPECT_TRUE(reader.fires.empty());

  ASSERT_EQ(write(pair.fd[1], "x", 1), 1);
  // The writer is still writable, so this dispatch runs both callbacks, which is why its count is
  // not checked.
  dispatch();
  ASSERT_EQ(reader.fires.size(), 1u);
  EXPECT_EQ(reader.fires[0].conditions, BREVENT_READ);
  drain(pair.fd[0]);

  // Shutting down the peer gives the reader a hang-up. Only that bit is checked, since READ may
  // come with it.
  shutdown(pair.fd[1], SHUT_RDWR);
  dispatch();
  ASSERT_EQ(reader.fires.size(), 2u);
  EXPECT_TRUE(reader.fires[1].conditions & BREVENT_HANGUP) << reader.fires[1].conditions;
}

TEST_F(BrEventTest, IdleTimeOutFiresAfterQuietAndRestartsAfterTraffic) {
  SocketPair pair;
  Recorder r{&clock_};
  r.action = [&](brevent_t *) { drain(pair.fd[0]); };
  // Activated at kStart with a 300000 ms idle time-out, so it is due at +300000. The action drains
  // the socket so the byte written later does not leave it readable.
  socketEvent(&r, pair.fd[0], BREVENT_READ | BREVENT_TIMEOUT, 300000);
  dispatch();
  clock_.now = kStart + 299999;
  EXPECT_EQ(dispatch(), 0);
  clock_.now = kStart + 300000;
  EXPECT_EQ(dispatch(), 1);
  ASSERT_EQ(r.fires.size(), 1u);
  // The idle time-out comes through as a timer call on a socket event.
  EXPECT_EQ(r.fires[0].type, BREVENT_TYPE_TIMER);
  EXPECT_EQ(r.fires[0].conditions, BREVENT_TIMEOUT);

  // After the time-out at +300000 the next one is due at +600000. The read at +400000 restarts it
  // to +700000, so +600000 passes quietly.
  clock_.now = kStart + 400000;
  ASSERT_EQ(write(pair.fd[1], "x", 1), 1);
  EXPECT_EQ(dispatch(), 1);
  EXPECT_EQ(r.fires[1].conditions, BREVENT_READ);
  clock_.now = kStart + 600000;
  EXPECT_EQ(dispatch(), 0);
  clock_.now = kStart + 700000;
  EXPECT_EQ(dispatch(), 1);
  EXPECT_EQ(r.fires[2].conditions, BREVENT_TIMEOUT);
}

TEST_F(BrEventTest, UpdateChangesTheInterestOfASocket) {
  SocketPair pair;
  Recorder r;
  brevent_t *event = socketEvent(&r, pair.fd[0], BREVENT_READ);
  // READ interest on an empty socket: nothing fires.
  EXPECT_EQ(dispatch(), 0);
  ASSERT_EQ(brem__updateEvent(event, BREVENT_WRITE, -1), BRERROR_NONE);
  EXPECT_EQ(dispatch(), 1);
  // No interest left: the poll no longer watches it.
  ASSERT_EQ(brem__updateEvent(event, 0, -1), BRERROR_NONE);
  ASSERT_EQ(write(pair.fd[1], "x", 1), 1);
  EXPECT_EQ(dispatch(), 0);
  ASSERT_EQ(brem__updateEvent(event, BREVENT_READ, -1), BRERROR_NONE);
  EXPECT_EQ(dispatch(), 1);
  EXPECT_EQ(r.fires.back().conditions, BREVENT_READ);
}

TEST_F(BrEventTest, AClosedDescriptorIsDroppedWithoutFiringAndNotClosedAgain) {
  SocketPair pair;
  Recorder r, other;
  // Duplicated to a number >= 100, kept apart from the pair's own descriptors; the pair's
  // destructor does not close it.
  int fd = fcntl(pair.fd[0], F_DUPFD_CLOEXEC, 100);
  ASSERT_GE(fd, 0);
  brevent_t *event = socketEvent(&r, fd, BREVENT_READ | BREVENT_WRITE);
  socketEvent(&other, pair.fd[1], BREVENT_WRITE);
  // Both descriptors are writable, so both callbacks run.
  EXPECT_EQ(dispatch(), 2);
  close(fd);
  {
    BRLogCapture logs;
    // The poll now reports the closed number. The manager logs it and drops the event without
    // calling it, and only `other` fires.
    EXPECT_EQ(dispatch(), 1);
    EXPECT_TRUE(logs.contains(" -- File descriptor closed!\n"));
  }
  EXPECT_EQ(r.fires.size(), 1u);
  EXPECT_EQ(other.fires.size(), 2u);

  // The number now names another file: removing with close must spare it.
  int reused = fcntl(pair.fd[1], F_DUPFD_CLOEXEC, fd);
  ASSERT_EQ(reused, fd);
  EXPECT_EQ(brem__removeEvent(event, BREVENT_REMOVE_CLOSE), BRERROR_NONE);
  EXPECT_TRUE(isOpen(reused));
  // Removal on the owner runs the remove callback at once, even for a dropped event.
  EXPECT_EQ(r.removed, 1);
  close(reused);
  // Only `other`, still writable, remains.
  EXPECT_EQ(dispatch(), 1);
}

TEST_F(BrEventTest, AFailedPollIsReturnedAndSkipsTheTimers) {
  SocketPair pair;
  Recorder sock, due{&clock_};
  socketEvent(&sock, pair.fd[0], BREVENT_READ);
  // A zero-interval timer is due on every dispatch, so it would fire if the timers ran.
  timer(&due, 0);
  // poll refuses more entries than the descriptor limit (EINVAL); the
  // limit is put back before anything else can open a file.
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = 1;
  // A limit of 1 is below the number of entries this poll holds (the break channel and the
  // socket).
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  brerror_t result;
  {
    BRLogCapture logs(BRLOG_ERROR);
    result = dispatch();
    // Restored inside the capture scope, right after the failing dispatch, before anything else
    // opens a file.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_TRUE(logs.contains("brsocket_poll failed: " + std::to_string(result) + "\n"));
  }
  EXPECT_EQ(result, brposix__maperrno(EINVAL));
  EXPECT_TRUE(due.fires.empty());
  // The limit is back, so the poll succeeds and the due timer fires; the socket is not readable.
  EXPECT_EQ(dispatch(), 1);
}

TEST_F(BrEventTest, RemoveWithCloseClosesTheSocket) {
  SocketPair pair;
  Recorder r;
  // A dup, so the manager closes its own copy while the pair still closes fd[0].
  int fd = dup(pair.fd[0]);
  brevent_t *event = socketEvent(&r, fd, BREVENT_READ);
  dispatch();
  BRLogCapture logs;
  EXPECT_EQ(brem__removeEvent(event, BREVENT_REMOVE_CLOSE), BRERROR_NONE);
  EXPECT_FALSE(isOpen(fd));
  // The handle can still be read after removal because held_ keeps the caller's reference.
  EXPECT_EQ(brevent__getsocket(event), -1);
  EXPECT_TRUE(logs.contains("(-) Closed socket [" + std::to_string(fd) + "]\n"));
  EXPECT_TRUE(brevent__getflags(event) & BREVENT_STATE_REMOVED);
}

TEST_F(BrEventTest, ACallbackRemovingAnotherSocketStopsItsDelivery) {
  SocketPair a, b, c;
  Recorder ra, rb, rc;
  brevent_t *ea = socketEvent(&ra, a.fd[0], BREVENT_WRITE);
  brevent_t *eb = socketEvent(&rb, b.fd[0], BREVENT_WRITE);
  // Whichever fires first removes the other, still marked ready by the poll.
  ra.action = [&](brevent_t *) { brem__removeEvent(eb, 0); };
  rb.action = [&](brevent_t *) { brem__removeEvent(ea, 0); };
  {
    BRLogCapture logs;
    // Both sockets are ready. The first callback removes the other, which is only marked because
    // the poll result of this dispatch still lists it, and that other callback does not run.
    EXPECT_EQ(dispatch(), 1);
    EXPECT_TRUE(logs.contains("++++ Just marking for later removal"));
  }
  EXPECT_EQ(ra.fires.size() + rb.fires.size(), 1u);
  // The marked removal is finished within the same dispatch, so exactly one remove callback has
  // run.
  EXPECT_EQ(ra.removed + rb.removed, 1);
  // The array was closed up: a later socket is polled normally.
  socketEvent(&rc, c.fd[0], BREVENT_WRITE);
  // Two: the surviving socket, still writable, and the new one.
  EXPECT_EQ(dispatch(), 2);
  EXPECT_EQ(rc.fires.size(), 1u);
}

TEST_F(BrEventTest, TimerRemovingItselfFiresNoMore) {
  Recorder r{&clock_};
  r.action = [](brevent_t *event) { EXPECT_EQ(brem__removeEvent(event, 0), BRERROR_NONE); };
  timer(&r, 0);
  // The removal made inside its own callback takes effect before the next dispatch, so that
  // dispatch runs no callbacks.
  EXPECT_EQ(dispatch(), 1);
  EXPECT_EQ(dispatch(), 0);
  EXPECT_EQ(r.removed, 1);
}

TEST_F(BrEventTest, RemoveCallbackRunsOnceForPendingAndActiveEvents) {
  Recorder pending, active;
  brevent_t *p = timer(&pending, 0);
  // The event was never activated, so its remove callback runs at once on this thread and the
  // following dispatch does not fire it.
  EXPECT_EQ(brem__removeEvent(p, 0), BRERROR_NONE);
  EXPECT_EQ(pending.removed, 1);
  EXPECT_EQ(dispatch(), 0);
  EXPECT_TRUE(pending.fires.empty());

  brevent_t *a = timer(&active, 100);
  dispatch();
  EXPECT_EQ(brem__removeEvent(a, 0), BRERROR_NONE);
  EXPECT_EQ(active.removed, 1);
  // A second removal finds the event already removed and does not call the remove callback again.
  EXPECT_EQ(brem__removeEvent(a, 0), BRERROR_NO_ENTRY);
  EXPECT_EQ(active.removed, 1);
}

// --- other threads

TEST_F(BrEventTest, UpdateFromAnotherThreadIsAppliedByTheNextDispatch) {
  Recorder r{&clock_};
  brevent_t *event = timer(&r, 180000);
  dispatch();
  // From a non-owner thread the update is only queued: the pending-update flag is set and the
  // interval is unchanged until the next dispatch applies it.
  std::thread([&] { EXPECT_EQ(brem__updateEvent(event, 0, 0), BRERROR_NONE); }).join();
  EXPECT_TRUE(brevent__getflags(event) & BREVENT_STATE_PENDING_UPDATE);
  EXPECT_EQ(brevent__getinterval(event), 180000);
  // Re-armed from the dispatch that applies it: 0 fires at once rather than
  // after what was left of the old period.
  EXPECT_EQ(dispatch(), 1);
  EXPECT_EQ(brevent__getinterval(event), 0);
  EXPECT_FALSE(brevent__getflags(event) & BREVENT_STATE_PENDING_UPDATE);
}

TEST_F(BrEventTest, RemoveWithWaitReturnsOnlyAfterTheLoopRemovedIt) {
  Recorder r{&clock_};
  brevent_t *event = timer(&r, 1000);
  dispatch();
  std::atomic<bool> returned{false};
  // Stays -1 unless the remover returns; it then holds the removal count seen at that moment.
  int removedAtReturn = -1;
  std::thread remover([&] {
    EXPECT_EQ(brem__removeEvent(event, BREVENT_REMOVE_WAIT), BRERROR_NONE);
    // Read after the WAIT removal returns, so it shows whether the remove callback had already
    // run.
    removedAtReturn = r.removed;
    returned = true;
  });
  while (!(brevent__getflags(event) & BREVENT_STATE_REMOVED)) std::this_thread::yield();
  // Queued, but no dispatch has run since: the remover must still wait.
  EXPECT_FALSE(returned);
  // The queued removal and its remove callback run here on the owner, and only then is the remover
  // released.
  dispatch();
  remover.join();
  EXPECT_EQ(removedAtReturn, 1);
  EXPECT_EQ(r.removedOn, std::this_thread::get_id());
}

TEST_F(BrEventTest, RemoveWithWaitOutlastsARunningCallbackAndWithoutWaitDoesNot) {
  // Runs once without and once with BREVENT_REMOVE_WAIT, each time removing the event from another
  // thread while its callback is still running.
  for (uint32_t flags : {0u, static_cast<uint32_t>(BREVENT_REMOVE_WAIT)}) {
    SCOPED_TRACE(flags);
    Recorder r{&clock_};
    std::atomic<bool> removeReturned{false};
    std::atomic<bool> callbackDone{false};
    bool doneAtReturn = false;
    timer(&r, 0);
    std::thread remover;
    r.action = [&](brevent_t *self) {
      // `self` is copied into the thread, and the thread object is stored in the outer `remover`
      // so it can be joined after the dispatch.
      remover = std::thread([&, self] {
        EXPECT_EQ(brem__removeEvent(self, flags), BRERROR_NONE);
        doneAtReturn = callbackDone;
        removeReturned = true;
      });
      // With WAIT, the callback waits only until the removal is queued, which shows as the removed
      // state bit. Without it, the callback waits until the removal call has returned, so that
      // call finishes while the callback is still running.
      if (flags & BREVENT_REMOVE_WAIT) {
        while (!(brevent__getflags(self) & BREVENT_STATE_REMOVED)) std::this_thread::yield();
      } else {
        while (!removeReturned) std::this_thread::yield();
      }
      callbackDone = true;
    };
    EXPECT_EQ(dispatch(), 1);
    remover.join();
    // Only WAIT holds the remover until the callback has ended and the queued removal has run.
    EXPECT_EQ(doneAtReturn, (flags & BREVENT_REMOVE_WAIT) != 0);
    EXPECT_EQ(r.removed, 1);
    EXPECT_EQ(dispatch(), 0);
    EXPECT_EQ(r.fires.size(), 1u);
  }
}

TEST_F(BrEventTest, QueuedRemovalsRunTheirCallbacksInOrderOnTheLoop) {
  constexpr int kCount = 60;
  std::vector<int> order;
  std::vector<Recorder> recorders(kCount);
  std::vector<brevent_t *> events;
  for (int i = 0; i < kCount; i++) {
    recorders[i].id = i;
    // 1000 ms timers, activated by the next dispatch and due at +1000.
    events.push_back(timer(&recorders[i], 1000));
  }
  dispatch();
  std::thread([&] {
    for (brevent_t *event : events) EXPECT_EQ(brem__removeEvent(event, 0), BRERROR_NONE);
  }).join();
  // Set after queuing, so `order` receives only remove callbacks.
  for (auto &r : recorders) r.order = &order;
  clock_.now += 1000;
  // The timers are due but removed, so no callbacks run; the 60 remove callbacks run in queue
  // order.
  EXPECT_EQ(dispatch(), 0);
  std::vector<int> expected;
  for (int i = 0; i < kCount; i++) expected.push_back(i);
  EXPECT_EQ(order, expected);
}

TEST(BrEventManager, MoreQueuedRemovalsThanOneBatchAllRun) {
  constexpr int kCount = 600;
  brem_t *em = nullptr;
  // Sized for exactly the 600 events.
  ASSERT_EQ(brem__new(&em, kCount), BRERROR_NONE);
  std::vector<int> order;
  std::vector<Recorder> recorders(kCount);
  std::vector<brevent_t *> events(kCount);
  for (int i = 0; i < kCount; i++) {
    recorders[i].id = i;
    recorders[i].order = &order;
    ASSERT_EQ(brem__newEventNRemove(em, &events[i], "t", BREVENT_TYPE_TIMER, 0, 100000, -1, record,
                                    &recorders[i], recordRemoval),
              0);
  }
  brem__dispatch(em, nullptr, 0);
  std::thread([&] {
    for (brevent_t *event : events) brem__removeEvent(event, 0);
  }).join();
  // A single dispatch runs all 600 queued removals, in the order they were queued.
  brem__dispatch(em, nullptr, 0);
  ASSERT_EQ(order.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; i++) EXPECT_EQ(order[i], i);
  for (brevent_t *event : events) brevent__dnref(event);
  brem__destroy(em);
}

TEST_F(BrEventTest, DestroyRunsTheRemoveCallbacksOfQueuedRemovals) {
  Recorder r;
  brevent_t *event = timer(&r, 1000);
  dispatch();
  // Queued from another thread and never dispatched, so only brem__destroy can run its remove
  // callback.
  std::thread([&] { brem__removeEvent(event, 0); }).join();
  brevent__dnref(event);
  // The reference was dropped above, so clearing held_ keeps TearDown from dropping it again.
  held_.clear();
  brem__destroy(em_);
  em_ = nullptr;
  EXPECT_EQ(r.removed, 1);
}

TEST_F(BrEventTest, DestroyReleasesARemoverWaitingWithWait) {
  Recorder r;
  brevent_t *event = timer(&r, 1000);
  dispatch();
  held_.clear();
  // The caller's reference is dropped before the removal; the manager's reference keeps the record
  // alive while the removal is queued.
  brevent__dnref(event);
  std::thread remover(
      [&] { EXPECT_EQ(brem__removeEvent(event, BREVENT_REMOVE_WAIT), BRERROR_NONE); });
  while (!(brevent__getflags(event) & BREVENT_STATE_REMOVED)) std::this_thread::yield();
  // The remover is blocked inside a WAIT removal; destroy runs the queued removal and releases it.
  brem__destroy(em_);
  em_ = nullptr;
  remover.join();
  EXPECT_EQ(r.removed, 1);
}

// Real clock from here: these show that a blocked poll wakes up.

TEST(BrEventLoop, ADueTimerEndsABlockingDispatch) {
  brem_t *em = nullptr;
  ASSERT_EQ(brem__new(&em, 4), BRERROR_NONE);
  Recorder r;
  // The real clock is used: a 20 ms timer ends a dispatch that would otherwise wait without limit.
  ASSERT_EQ(brem__newEvent(em, nullptr, "soon", BREVENT_TYPE_TIMER, 0, 20, -1, record, &r), 0);
  while (r.fires.empty()) ASSERT_GE(brem__dispatch(em, nullptr, -1), 0);
  brem__destroy(em);
}

TEST(BrEventLoop, AnEventAddedFromAnotherThreadWakesTheLoop) {
  brem_t *em = nullptr;
  ASSERT_EQ(brem__new(&em, 4), BRERROR_NONE);
  Recorder r;
  // The add comes from a non-owner thread, so it is queued and the break channel wakes the blocked
  // poll.
  std::thread adder([&] {
    EXPECT_EQ(brem__newEvent(em, nullptr, "now", BREVENT_TYPE_TIMER, 0, 0, -1, record, &r), 0);
  });
  // With no timer the poll waits without limit: only the break wakes it.
  while (r.fires.empty()) ASSERT_GE(brem__dispatch(em, nullptr, -1), 0);
  adder.join();
  brem__destroy(em);
}

TEST(BrEventLoop, SignalExitEndsTheLoopWithItsCode) {
  std::atomic<brem_t *> shared{nullptr};
  std::atomic<bool> fired{false};
  brerror_t code = 0;
  // This thread calls brem__new, so it owns the manager and is the only thread that may run the
  // loop and destroy it.
  std::thread loop([&] {
    brem_t *em = nullptr;
    ASSERT_EQ(brem__new(&em, 4), BRERROR_NONE);
    shared = em;
    code = brem__loop(em);
    brem__destroy(em);
  });
  while (!shared) std::this_thread::yield();
  brem_t *em = shared;
  auto mark = [](brevent_t *event, int32_t, uint32_t, void *, const int64_t *) {
    static_cast<std::atomic<bool> *>(brevent__getuser(event))->store(true);
    return 0;
  };
  // Added from this non-owner thread; once `fired` is set the loop is known to be running.
  ASSERT_EQ(brem__newEvent(em, nullptr, "now", BREVENT_TYPE_TIMER, 0, 0, -1, mark, &fired), 0);
  while (!fired) std::this_thread::yield();
  // From a non-owner thread; the loop returns 7, and the loop thread then destroys the manager.
  brem__signalExit(em, 7);
  loop.join();
  EXPECT_EQ(code, 7);
}

// --- misuse

TEST(BrEventDeathTest, MisuseLogsTheBadLineAndAborts) {
  // The threadsafe style starts a fresh process for each death statement. Each case builds its own
  // manager with a 1000 ms victim timer whose caller reference is held, and expects its line to be
  // logged before the abort.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto nothing = [](brevent_t *, int32_t, uint32_t, void *, const int64_t *) { return 0; };
  struct Case {
    const char *what;
    std::function<void(brem_t *, brevent_t *)> misuse;
    const char *line;
  };
  const Case cases[] = {
      {"dispatch from another thread",
       [](brem_t *em, brevent_t *) {
         std::thread([em] { brem__dispatch(em, nullptr, 0); }).join();
       },
       "BAD USAGE -- brem__dispatch must be caled from thread that called brem__new!"},
      {"update before the add is applied",
       [](brem_t *, brevent_t *event) { brem__updateEvent(event, 0, 5); },
       "BAD UPDATE -- STILL PENDING ADD"},
      {"update over a queued update",
       [](brem_t *em, brevent_t *event) {
         brem__dispatch(em, nullptr, 0);
         // The first update, made from another thread, is queued; the owner's update then finds it
         // still outstanding.
         std::thread([event] { brem__updateEvent(event, 0, 5); }).join();
         brem__updateEvent(event, 0, 6);
       },
       "BAD UPDATE -- STILL PENDING UPDATE"},
      {"update over a queued removal",
       [](brem_t *em, brevent_t *event) {
         brem__dispatch(em, nullptr, 0);
         std::thread([event] { brem__removeEvent(event, 0); }).join();
         brem__updateEvent(event, 0, 6);
       },
       "BAD UPDATE -- STILL PENDING REMOVE"},
      {"manager's reference dropped while pending",
       [](brem_t *, brevent_t *event) {
         // The first dnref drops the caller's reference and the second drops the manager's while
         // the add is still pending.
         brevent__dnref(event);
         brevent__dnref(event);
       },
       "BAD DESTROY -- STILL PENDING ADD"},
      {"manager's reference dropped while active",
       [](brem_t *em, brevent_t *event) {
         brem__dispatch(em, nullptr, 0);
         brevent__dnref(event);
         brevent__dnref(event);
       },
       "BAD LIST DESTROY EVENT"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_DEATH(
        {
          brlog__addSink(brlogtest__stderrSink, nullptr);
          brem_t *em = nullptr;
          brem__new(&em, 4);
          brevent_t *event = nullptr;
          brem__newEvent(em, &event, "victim", BREVENT_TYPE_TIMER, 0, 1000, -1, nothing, nullptr);
          c.misuse(em, event);
        },
        std::string(c.line) + "(.|\n)*ABORTING");
  }
}

}  // namespace
