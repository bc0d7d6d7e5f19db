// The red-black tree and the LRU cache against std::multimap on the same
// 100,000 keys: random 64-bit integers and random 16-letter strings.
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/brcache.h"
#include "base/brrbtree.h"
#include "kx_bench_ratio.h"

namespace {

// The one key count behind both key sets, the probe order, the reported item counts and the cache
// capacity, so every benchmark here works on the same 100,000 keys.
constexpr size_t kKeys = 100000;

// Built once on first call through a function-local static and then shared by every benchmark, so
// key generation never lands inside a timed loop. The fixed seed gives the same keys on each run.
const std::vector<int64_t> &intKeys() {
  static const std::vector<int64_t> keys = [] {
    std::mt19937_64 rng(42);
    std::vector<int64_t> out(kKeys);
    // The cast turns the unsigned 64-bit draw into a signed key, so negative keys are as common as
    // positive ones.
    for (int64_t &k : out) k = static_cast<int64_t>(rng());
    return out;
  }();
  return keys;
}

// Each key is 16 lowercase letters, one `rng() % 26` draw per letter. A separate fixed seed keeps
// these draws apart from the integer keys.
const std::vector<std::string> &stringKeys() {
  static const std::vector<std::string> keys = [] {
    std::mt19937_64 rng(43);
    std::vector<std::string> out(kKeys);
    for (std::string &k : out) {
      for (int i = 0; i < 16; i++) k.push_back(static_cast<char>('a' + rng() % 26));
    }
    return out;
  }();
  return keys;
}

// Lookups in an order unrelated to insertion.
std::vector<size_t> probeOrder() {
  std::vector<size_t> order(kKeys);
  // 7919 shares no factor with 100000 (it is odd and does not end in 0 or 5), so `i * 7919 %
  // kKeys` visits every index exactly once. For example, i = 1 gives 7919, and i = 13 gives 102947
  // % 100000 = 2947.
  for (size_t i = 0; i < kKeys; i++) order[i] = (i * 7919) % kKeys;
  return order;
}

// Orders C strings by their contents, as strcmp does. Without it the string anchor would order
// keys by pointer address.
struct StrLess {
  bool operator()(const char *a, const char *b) const { return strcmp(a, b) < 0; }
};

// The tree and the cache take `void *` keys, so these overloads hand them pointers straight into
// the static key vectors. Those vectors outlive every tree and cache built here.
void *keyPtr(const int64_t &k) { return const_cast<int64_t *>(&k); }
void *keyPtr(const std::string &k) { return const_cast<char *>(k.c_str()); }

// Only declared. Just the int64_t and std::string specializations below exist, so any other key
// type fails to link.
template <typename K>
brht__compare_f compareFor();
template <>
brht__compare_f compareFor<int64_t>() {
  return brht__pi64cmp;
}
template <>
brht__compare_f compareFor<std::string>() {
  return brht__strcmp;
}

// String keys are held as `const char *` into the same static strings that the tree receives. With
// StrLess, the anchor orders them by text.
template <typename K>
using Anchor = std::conditional_t<std::is_same_v<K, int64_t>, std::multimap<int64_t, void *>,
                                  std::multimap<const char *, void *, StrLess>>;

// Gives the anchor the value for integer keys and the C string for string keys. Each is the form
// that its Anchor type stores and looks up.
int64_t anchorKey(const int64_t &k) { return k; }
const char *anchorKey(const std::string &k) { return k.c_str(); }

template <typename K>
const std::vector<K> &keysFor() {
  // Resolved at compile time, so each instantiation refers to only one of the two key sets.
  if constexpr (std::is_same_v<K, int64_t>) {
    return intKeys();
  } else {
    return stringKeys();
  }
}

template <typename K>
void BM_TreeInsert(benchmark::State &state) {
  const auto &keys = keysFor<K>();
  // Every iteration builds a full tree of all keys and tears it down again, so both setup and
  // deinit are inside the timing.
  for (auto _ : state) {
    brrbtree_t tree;
    brrbtree__init(&tree, compareFor<K>(), nullptr);
    for (const K &k : keys) brrbtree__insert(&tree, keyPtr(k), nullptr);
    // Keeping the root observable stops the inserts from being optimized away.
    benchmark::DoNotOptimize(tree.root);
    brrbtree__deinit(&tree);
  }
  // One item per inserted key: iterations × 100,000.
  state.SetItemsProcessed(state.iterations() * keys.size());
}

template <typename K>
void BM_MultimapInsert(benchmark::State &state) {
  const auto &keys = keysFor<K>();
  for (auto _ : state) {
    // The map is destroyed at the end of each iteration, which matches brrbtree__deinit in
    // BM_TreeInsert.
    Anchor<K> map;
    for (const K &k : keys) map.emplace(anchorKey(k), nullptr);
    benchmark::DoNotOptimize(map.size());
  }
  state.SetItemsProcessed(state.iterations() * keys.size());
}

template <typename K>
void BM_TreeFind(benchmark::State &state) {
  const auto &keys = keysFor<K>();
  // The tree is filled before the timed loop, so only the lookups are measured.
  brrbtree_t tree;
  brrbtree__init(&tree, compareFor<K>(), nullptr);
  for (const K &k : keys) brrbtree__insert(&tree, keyPtr(k), nullptr);
  std::vector<size_t> order = probeOrder();
  for (auto _ : state) {
    // Each iteration finds every key exactly once, in the permuted order from probeOrder.
    for (size_t i : order) benchmark::DoNotOptimize(brrbtree__findexact(&tree, keyPtr(keys[i])));
  }
  brrbtree__deinit(&tree);
  state.SetItemsProcessed(state.iterations() * keys.size());
}

template <typename K>
void BM_MultimapFind(benchmark::State &state) {
  const auto &keys = keysFor<K>();
  // Filled outside the timing, like the tree in BM_TreeFind. `find` uses the same permuted order.
  Anchor<K> map;
  for (const K &k : keys) map.emplace(anchorKey(k), nullptr);
  std::vector<size_t> order = probeOrder();
  for (auto _ : state) {
    for (size_t i : order) benchmark::DoNotOptimize(map.find(anchorKey(keys[i])));
  }
  state.SetItemsProcessed(state.iterations() * keys.size());
}

// The cache keeps every key (capacity = key count), so the figures show the
// cost of its two trees rather than of its removal callbacks.
template <typename K>
void BM_CacheInsert(benchmark::State &state) {
  const auto &keys = keysFor<K>();
  for (auto _ : state) {
    brcache_t *cache = nullptr;
    // Capacity is the key count; 100,000 fits in int32_t.
    brcache__new(&cache, compareFor<K>(), static_cast<int32_t>(keys.size()), nullptr, nullptr);
    for (const K &k : keys) brcache__insert(cache, keyPtr(k), nullptr);
    // Reads the root of the cache's key tree so that the inserts are not discarded.
    benchmark::DoNotOptimize(cache->keys->root);
    // Destroying the cache is part of every timed iteration, as it is for the tree and the
    // multimap.
    brcache__destroy(cache);
  }
  state.SetItemsProcessed(state.iterations() * keys.size());
}

// Every hit moves the entry to the newest end of the time tree.
template <typename K>
void BM_CacheFind(benchmark::State &state) {
  const auto &keys = keysFor<K>();
  brcache_t *cache = nullptr;
  // Built and filled once; only the finds below are timed.
  brcache__new(&cache, compareFor<K>(), static_cast<int32_t>(keys.size()), nullptr, nullptr);
  for (const K &k : keys) brcache__insert(cache, keyPtr(k), nullptr);
  std::vector<size_t> order = probeOrder();
  for (auto _ : state) {
    for (size_t i : order) benchmark::DoNotOptimize(brcache__findexact(cache, keyPtr(keys[i])));
  }
  brcache__destroy(cache);
  state.SetItemsProcessed(state.iterations() * keys.size());
}

BENCHMARK(BM_TreeInsert<int64_t>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MultimapInsert<int64_t>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeFind<int64_t>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MultimapFind<int64_t>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CacheInsert<int64_t>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CacheFind<int64_t>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeInsert<std::string>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MultimapInsert<std::string>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeFind<std::string>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MultimapFind<std::string>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CacheInsert<std::string>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CacheFind<std::string>)->Unit(benchmark::kMillisecond);

// Each `ratio` call runs during static initialization, before main. It pairs a benchmark with its
// anchor by the exact registered name, so renaming a benchmark means changing these strings as
// well. The array exists only to hold the return values.
const int registered[] = {
    kx_bench::ratio("tree insert, int64 keys", "BM_TreeInsert<int64_t>",
                    "BM_MultimapInsert<int64_t>"),
    kx_bench::ratio("tree find, int64 keys", "BM_TreeFind<int64_t>", "BM_MultimapFind<int64_t>"),
    kx_bench::ratio("cache insert, int64 keys", "BM_CacheInsert<int64_t>",
                    "BM_MultimapInsert<int64_t>"),
    kx_bench::ratio("cache find (with use refresh), int64", "BM_CacheFind<int64_t>",
                    "BM_MultimapFind<int64_t>"),
    kx_bench::ratio("tree insert, string keys", "BM_TreeInsert<std::string>",
                    "BM_MultimapInsert<std::string>"),
    kx_bench::ratio("tree find, string keys", "BM_TreeFind<std::string>",
                    "BM_MultimapFind<std::string>"),
    kx_bench::ratio("cache insert, string keys", "BM_CacheInsert<std::string>",
                    "BM_MultimapInsert<std::string>"),
    kx_bench::ratio("cache find (with use refresh), string", "BM_CacheFind<std::string>",
                    "BM_MultimapFind<std::string>"),
};

}  // namespace

// All flag handling and reporting is left to kx_bench::main.
int main(int argc, char **argv) { return kx_bench::main(argc, argv); }
