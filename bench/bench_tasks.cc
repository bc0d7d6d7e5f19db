// The task queue's two costs that grow with the user: restoring and
// persisting 1,000 auto-import records (our document reader and writer
// against nlohmann-json on the same document), and running 10,000 no-op
// tasks through the queue (against a std::thread + std::condition_variable
// queue of the same shape: one worker, 20 places, the producer waiting for
// room).
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "kx_bench_ratio.h"
#include "qximport/qxclienttaskqueue.h"
#include "qximport/qxtaskdoc.h"

namespace {

constexpr int kRecords = 1000;
constexpr int kTasks = 10000;

using Json = nlohmann::ordered_json;

// A stored "autoimports" document of kRecords tasks, each with its source.
const std::string &document() {
  // Built once; the last four characters of each taskID are the zero-padded index (i = 7 gives
  // "0007"), and four digits suffice because the highest index is 999.
  static const std::string doc = [] {
    std::string text = "{\"autoImports\":[";
    for (int i = 0; i < kRecords; i++) {
      if (i) text += ',';
      std::string n = std::to_string(i);
      text += "{\"taskID\":\"6f1c0e6b2a5d4c3b9a8f7e6d5c4b" + std::string(4 - n.size(), '0') + n +
              "\",\"taskClass\":\"2\",\"taskFlags\":\"37\",\"taskState\":\"6\",\"taskSrcRef\":{"
              "\"taskRefID\":\"src" +
              n +
              "\",\"taskRefClass\":\"photo\",\"taskRefName\":"
              "\"Pictures " +
              n + "\",\"taskRefURIs\":[\"file:///home/user/Pictures/Camera " + n +
              "\"]},\"taskDestURI\":\"vqzkx://kxcloud-dev:6b786364-0000-4000-8000-"
              "000000000001:0\"}";
    }
    return text + "]}";
  }();
  return doc;
}

void BM_RestoreRecords(benchmark::State &state) {
  for (auto _ : state) {
    std::vector<QXTaskDocTask> tasks;
    qxtaskdoc__readAutoImports(document().data(), document().size(), &tasks);
    for (const QXTaskDocTask &task : tasks) {
      IQXClientTaskReferenceMutable *ref = nullptr;
      // A reference is released only when building it succeeded; the timed work is parsing plus
      // building all 1,000 source references.
      if (qxtaskdoc__buildReference(task.source, &ref) == BRERROR_NONE) ref->dnref();
    }
    // Keeps the parsed vector live so the parse cannot be optimised away.
    benchmark::DoNotOptimize(tasks.data());
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_NlohmannRestoreRecords(benchmark::State &state) {
  for (auto _ : state) {
    Json doc = Json::parse(document());
    size_t seen = 0;
    // Reads each task's ID and source URIs so the parsed values are actually touched; their
    // lengths are summed into seen to keep them live.
    for (const Json &task : doc["autoImports"]) {
      seen += task["taskID"].get<std::string>().size();
      for (const Json &uri : task["taskSrcRef"]["taskRefURIs"])
        seen += uri.get<std::string>().size();
    }
    benchmark::DoNotOptimize(seen);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

// runTask does nothing except return one permit to the semaphore when one was given; the private
// destructor leaves dnref as the only way to end a task.
class NoopTask final : public QXClientTask {
 public:
  NoopTask(IQXClientTaskReference *source, IHBURI *dest, std::counting_semaphore<> *slots)
      : QXClientTask(nullptr, QXCLIENTTASK_TYPE_AUTOIMPORT, QXCLIENTTASK_CLASS_PHOTO, 37, source,
                     dest),
        slots_(slots) {}
  brerror_t runTask(const char *) override {
    if (slots_) slots_->release();
    return BRERROR_NONE;
  }

 private:
  ~NoopTask() override = default;
  std::counting_semaphore<> *slots_;
};

// Builds the 1,000 tasks from the document outside the timed loop; each task gets a null
// semaphore, so running one would touch none.
struct Tasks {
  std::vector<NoopTask *> tasks;
  Tasks() {
    std::vector<QXTaskDocTask> records;
    qxtaskdoc__readAutoImports(document().data(), document().size(), &records);
    for (const QXTaskDocTask &record : records) {
      IQXClientTaskReferenceMutable *ref = nullptr;
      qxtaskdoc__buildReference(record.source, &ref);
      tasks.push_back(new NoopTask(ref, record.destination.get(), nullptr));
      // Releases this loop's own reference to the built source once the task has been constructed
      // with it.
      ref->dnref();
    }
  }
  ~Tasks() {
    // Each task was created with new and is released through dnref, as the private destructor
    // requires.
    for (NoopTask *task : tasks) task->dnref();
  }
};

void BM_PersistRecords(benchmark::State &state) {
  Tasks made;
  for (auto _ : state) {
    std::string text = "{\"autoImports\":[";
    for (NoopTask *task : made.tasks) {
      HBRef<IQXClientTaskReference> source;
      HBRef<IHBURI> dest;
      // The source and destination come back as references that the HBRef holders release at the
      // end of each pass.
      task->getTaskSource(source.out());
      task->getTaskDestination(dest.out());
      // The prefix "{\"autoImports\":[" is 16 characters, so a comma is added only once at least
      // one task has been written.
      if (text.size() > 16) text += ',';
      qxtaskdoc__appendTask(&text, task, source.get(), dest.get());
    }
    text += "]}";
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_NlohmannPersistRecords(benchmark::State &state) {
  // Parsing happens once before timing, so only dump() is measured.
  Json doc = Json::parse(document());
  for (auto _ : state) {
    std::string text = doc.dump();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_QueueNoopTasks(benchmark::State &state) {
  QXClientTaskQueue *queue = nullptr;
  QXClientTaskQueue__new(&queue, QXCLIENTTASKQUEUE_NEVER_PERSIST);
  // Starts with one permit per queue place: each acquire before queuing takes one, and each
  // runTask returns one, so at most QXCLIENTTASKQUEUE_CAPACITY tasks are ever outstanding, as in
  // StdQueue.
  std::counting_semaphore<> slots(QXCLIENTTASKQUEUE_CAPACITY);
  // One task object is queued again and again for all kTasks entries of every iteration.
  auto *task = new NoopTask(nullptr, nullptr, &slots);
  for (auto _ : state) {
    for (int i = 0; i < kTasks; i++) {
      // queueTask does not wait for room; the caller does.
      slots.acquire();
      queue->reQueueTask(task);
    }
    // Taking every permit can succeed only after all queued tasks have run; if the capacity is 20,
    // this waits for the last 20. The permits are then returned so the next iteration starts with
    // the queue empty.
    for (int i = 0; i < QXCLIENTTASKQUEUE_CAPACITY; i++) slots.acquire();
    slots.release(QXCLIENTTASKQUEUE_CAPACITY);
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
  // The queue is shut down before the task it ran is released.
  queue->shutdownNow();
  queue->dnref();
  task->dnref();
}

// The anchor: the same shape with the standard library only.
class StdQueue {
 public:
  struct Job {
    virtual ~Job() = default;
    virtual void run() = 0;
  };
  // worker_ is declared last, so the mutex, condition variables and deque are constructed before
  // the thread starts running loop().
  StdQueue() : worker_([this] { loop(); }) {}
  ~StdQueue() {
    // nullptr is the stop marker; it waits for room like any job and is taken only after every
    // earlier job, so the join returns once all of them have run.
    put(nullptr);
    worker_.join();
  }
  void put(Job *job) {
    std::unique_lock<std::mutex> guard(lock_);
    // Blocks the producer while the deque holds QXCLIENTTASKQUEUE_CAPACITY jobs.
    room_.wait(guard, [this] { return jobs_.size() < QXCLIENTTASKQUEUE_CAPACITY; });
    jobs_.push_back(job);
    ready_.notify_one();
  }

 private:
  void loop() {
    for (;;) {
      Job *job;
      {
        std::unique_lock<std::mutex> guard(lock_);
        ready_.wait(guard, [this] { return !jobs_.empty(); });
        job = jobs_.front();
        jobs_.pop_front();
        // Wakes one waiting producer as soon as a place is freed, before the job runs outside the
        // lock.
        room_.notify_one();
      }
      if (!job) return;
      job->run();
    }
  }
  std::mutex lock_;
  std::condition_variable ready_, room_;
  std::deque<Job *> jobs_;
  std::thread worker_;
};

struct CountingJob final : StdQueue::Job {
  // Each run adds one permit; the benchmark takes kTasks permits to wait until every job queued in
  // that iteration has run.
  std::counting_semaphore<> done{0};
  void run() override { done.release(); }
};

void BM_StdThreadQueueNoopTasks(benchmark::State &state) {
  CountingJob job;
  StdQueue queue;
  for (auto _ : state) {
    for (int i = 0; i < kTasks; i++) queue.put(&job);
    for (int i = 0; i < kTasks; i++) job.done.acquire();
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
}

BENCHMARK(BM_RestoreRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannRestoreRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PersistRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannPersistRecords)->Unit(benchmark::kMillisecond);
// Real time is used because the work runs on the queue's worker thread, not the timing thread.
BENCHMARK(BM_QueueNoopTasks)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StdThreadQueueNoopTasks)->Unit(benchmark::kMillisecond)->UseRealTime();

// The ratios are registered during static initialisation; the third pair is named with the
// "/real_time" suffix that UseRealTime adds.
const int registered[] = {
    kx_bench::ratio("restore 1,000 auto-import records", "BM_RestoreRecords",
                    "BM_NlohmannRestoreRecords"),
    kx_bench::ratio("persist 1,000 auto-import records", "BM_PersistRecords",
                    "BM_NlohmannPersistRecords"),
    kx_bench::ratio("10,000 no-op tasks through the queue", "BM_QueueNoopTasks/real_time",
                    "BM_StdThreadQueueNoopTasks/real_time"),
};

}  // namespace

int main(int argc, char **argv) { return kx_bench::main(argc, argv); }
