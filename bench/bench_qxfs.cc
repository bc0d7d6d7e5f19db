// The drive core with a warm cache: lookupChild and attribute reads for
// 100,000 names, beside a std::unordered_map keyed by (parent, name) as the
// floor; and the resident memory after registering 100,000 files with the
// default node cache size (printed as bytes per node).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "hbfuse/qxfsapp.h"
#include "hbmeta/hbvfs_memmeta.h"

namespace {

// Count of files registered and of names cycled through; every timed loop wraps its index back to
// 0 when it reaches kNames.
constexpr int kNames = 100000;
// Every node is registered under this parent and looked up by it, and the anchor map's keys start
// with it too, e.g. "1000/IMG_100000.jpg".
constexpr uint64_t kParent = 1000;

// Metadata over plain fields, as the listing would make it.
class PlainMeta : public HBVFSMetadata {
 public:
  explicit PlainMeta(const char *id) : HBVFSMetadata(id, nullptr) {}
  // Opening a metadata stream always fails with BRERROR_UNSUPPORTED, so a node's attributes can
  // come only from the fields stored in registerFiles.
  brerror_t openMetadataFileStream(int32_t, uint32_t, IHBStream **, const char *, const char *,
                                   IHBMap **) override {
    return BRERROR_UNSUPPORTED;
  }
};

// The 100000 offset keeps the number at six digits for the whole range: i = 0 gives
// "IMG_100000.jpg" and i = 99999 gives "IMG_199999.jpg", so all names are distinct and the same
// length.
std::string nameOf(int i) { return "IMG_" + std::to_string(100000 + i) + ".jpg"; }

// The second field of /proc/self/statm is the resident page count, scaled here by 4096 bytes per
// page; returns 0 when the file cannot be opened or both fields cannot be read.
long residentBytes() {
  FILE *f = fopen("/proc/self/statm", "r");
  if (!f) return 0;
  long pages = 0, resident = 0;
  if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  fclose(f);
  return resident * 4096;
}

// The cache size is handed to the config as text; nullptr leaves it unset, which BM_MemoryPerNode
// uses to get the default size. Returns nullptr when creation fails.
QXFSApp *makeApp(const char *cacheSize) {
  QXFSAppConfig config;
  config.token = "bench-token";
  config.nodeCacheSize = cacheSize;
  QXFSApp *app = nullptr;
  if (QXFSApp__newInternal(&app, &config) < 0) return nullptr;
  return app;
}

// File i gets ID 5000000 + i and the name nameOf(i); the node and metadata references held here
// are released right after registration, so the benchmarks reach the files again only through
// lookupChild.
void registerFiles(QXFSApp *app, int count) {
  for (int i = 0; i < count; i++) {
    auto *meta = new PlainMeta(std::to_string(5000000 + i).c_str());
    meta->storeFileName(nameOf(i).c_str());
    meta->storeParentID("42");
    meta->storeFileType(HBVFS_FILETYPE_FILE);
    meta->storeFileSize(1000 + i);
    QXFSNode *node = nullptr;
    app->addNodeCache(&node, meta, kParent, 0, nullptr);
    if (node) node->dnref();
    meta->dnref();
  }
}

// Built once through the function-local static in warm(), so the 100,000 registrations happen
// before the first timed lookup and are shared by BM_LookupChild and BM_AttributeReads.
struct Warm {
  Warm() {
    // Large enough that every name stays cached: the warm case.
    app = makeApp("131072");
    registerFiles(app, kNames);
    // Names are built ahead of time so the timed loops do not pay for nameOf's string building.
    for (int i = 0; i < kNames; i++) names.push_back(nameOf(i));
  }
  QXFSApp *app;
  std::vector<std::string> names;
};

Warm &warm() {
  static Warm w;
  return w;
}

void BM_LookupChild(benchmark::State &state) {
  Warm &w = warm();
  int i = 0;
  for (auto _ : state) {
    IQXFSNode *node = w.app->lookupChild(kParent, w.names[i].c_str());
    benchmark::DoNotOptimize(node);
    // lookupChild returns a reference that must be released on every iteration, or the nodes'
    // counts would keep growing across the run.
    if (node) node->dnref();
    if (++i == kNames) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupChild);

void BM_AttributeReads(benchmark::State &state) {
  Warm &w = warm();
  std::vector<IQXFSNode *> nodes;
  // All lookups happen before timing, so the loop measures only the three attribute getters; the
  // references are released after the loop.
  for (int i = 0; i < kNames; i++) nodes.push_back(w.app->lookupChild(kParent, w.names[i].c_str()));
  int i = 0;
  for (auto _ : state) {
    IQXFSNode *node = nodes[i];
    benchmark::DoNotOptimize(node->getSize());
    benchmark::DoNotOptimize(node->getModifiedTime());
    benchmark::DoNotOptimize(node->getNodeType());
    if (++i == kNames) i = 0;
  }
  for (IQXFSNode *node : nodes)
    if (node) node->dnref();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AttributeReads);

// The floor: a hash map of (parent, name) to a record.
void BM_AnchorUnorderedMap(benchmark::State &state) {
  struct Record {
    int64_t size;
    int64_t mtime;
  };
  std::unordered_map<std::string, Record> map;
  std::vector<std::string> keys;
  for (int i = 0; i < kNames; i++) {
    // The key joins parent and name with '/', giving the same (parent, name) lookup as
    // lookupChild.
    keys.push_back(std::to_string(kParent) + "/" + nameOf(i));
    map[keys.back()] = {1000 + i, 0};
  }
  int i = 0;
  for (auto _ : state) {
    // Every key was inserted above, so find never returns end() and dereferencing found is valid.
    auto found = map.find(keys[i]);
    benchmark::DoNotOptimize(found->second.size);
    if (++i == kNames) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AnchorUnorderedMap);

void BM_MemoryPerNode(benchmark::State &state) {
  for (auto _ : state) {
    // Resident growth around creating the app and registering the files is divided by kNames; for
    // example a 40 MiB growth gives 41,943,040 / 100,000 ≈ 419 bytes per node.
    long before = residentBytes();
    QXFSApp *app = makeApp(nullptr);
    registerFiles(app, kNames);
    long after = residentBytes();
    state.counters["resident_MiB"] = (after - before) / 1048576.0;
    state.counters["bytes_per_node"] = double(after - before) / kNames;
    state.counters["nodes"] = app->nodeCount();
    state.counters["flru"] = app->flruSize();
    app->shutdownNow();
    app->dnref();
  }
}
// Runs exactly once, so the counters describe a single app built from a fresh start.
BENCHMARK(BM_MemoryPerNode)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
