// The event manager's timers against a bare loop over std::multimap that
// keeps the same schedule. Both sides poll one eventfd per pass with no
// wait, as the manager's loop does, and both read a clock that moves 1 ms
// per pass, so they fire the same timers in the same passes.
//   firing:  one pass over N repeating timers (intervals 1..97 ms)
//   churn:   add a timer, activate it, remove it
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <vector>

#include "base/brevent.h"
#include "kx_bench_ratio.h"

namespace {

int64_t g_now = 0;
int64_t clockTicks(void *) { return g_now; }

int32_t intervalOf(int i) { return 1 + i % 97; }

int onFire(brevent_t *, int32_t, uint32_t, void *, const int64_t *) { return 0; }

void BM_Firing_brem(benchmark::State &state) {
  const int count = static_cast<int>(state.range(0));
  brem_t *em = nullptr;
  brem__new(&em, count + 1);
  brem__setClock(em, clockTicks, nullptr);
  g_now = 0;
  for (int i = 0; i < count; i++) {
    brem__newEvent(em, nullptr, "t", BREVENT_TYPE_TIMER, 0, intervalOf(i), -1, onFire, nullptr);
  }
  int64_t fired = 0;
  for (auto _ : state) {
    g_now++;
    fired += brem__dispatch(em, nullptr, 0);
  }
  state.SetItemsProcessed(fired);
  brem__destroy(em);
}

struct AnchorTimer {
  int32_t interval;
  int (*callback)(AnchorTimer *);
};

int onAnchorFire(AnchorTimer *) { return 0; }

struct AnchorLoop {
  std::multimap<int64_t, AnchorTimer *> due;
  // Re-armed timers wait here so that a pass fires each due timer once.
  std::vector<std::multimap<int64_t, AnchorTimer *>::node_type> rearm;
  pollfd wake{eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), POLLIN, 0};
  ~AnchorLoop() { close(wake.fd); }

  int pass() {
    poll(&wake, 1, 0);
    int fired = 0;
    const int64_t now = g_now;
    while (!due.empty() && due.begin()->first <= now) {
      auto node = due.extract(due.begin());
      node.mapped()->callback(node.mapped());
      fired++;
      node.key() = g_now + node.mapped()->interval;
      rearm.push_back(std::move(node));
    }
    for (auto &node : rearm) due.insert(std::move(node));
    rearm.clear();
    return fired;
  }
};

void BM_Firing_multimap(benchmark::State &state) {
  const int count = static_cast<int>(state.range(0));
  AnchorLoop loop;
  std::vector<AnchorTimer> timers(count);
  g_now = 0;
  for (int i = 0; i < count; i++) {
    timers[i] = {intervalOf(i), onAnchorFire};
    loop.due.emplace(g_now + timers[i].interval, &timers[i]);
  }
  int64_t fired = 0;
  for (auto _ : state) {
    g_now++;
    fired += loop.pass();
  }
  state.SetItemsProcessed(fired);
}

void BM_Churn_brem(benchmark::State &state) {
  brem_t *em = nullptr;
  brem__new(&em, 16);
  brem__setClock(em, clockTicks, nullptr);
  for (auto _ : state) {
    brevent_t *event = nullptr;
    brem__newEvent(em, &event, "t", BREVENT_TYPE_TIMER, 0, 1000, -1, onFire, nullptr);
    brem__dispatch(em, nullptr, 0);
    brem__removeEvent(event, 0);
    brevent__dnref(event);
  }
  brem__destroy(em);
}

void BM_Churn_multimap(benchmark::State &state) {
  AnchorLoop loop;
  AnchorTimer timer{1000, onAnchorFire};
  for (auto _ : state) {
    auto it = loop.due.emplace(g_now + timer.interval, &timer);
    loop.pass();
    loop.due.erase(it);
  }
}

}  // namespace

BENCHMARK(BM_Firing_brem)->Arg(64)->Arg(4096);
BENCHMARK(BM_Firing_multimap)->Arg(64)->Arg(4096);
BENCHMARK(BM_Churn_brem);
BENCHMARK(BM_Churn_multimap);

namespace {

const int registered[] = {
    kx_bench::ratio("timer pass, 64 timers", "BM_Firing_brem/64", "BM_Firing_multimap/64"),
    kx_bench::ratio("timer pass, 4096 timers", "BM_Firing_brem/4096", "BM_Firing_multimap/4096"),
    kx_bench::ratio("add, activate, remove", "BM_Churn_brem", "BM_Churn_multimap"),
};

}  // namespace

int main(int argc, char **argv) { return kx_bench::main(argc, argv); }
