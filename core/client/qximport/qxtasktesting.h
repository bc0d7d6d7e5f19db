// Test doubles shared by the task model and queue tests: a task kind that
// records what happens to it, and a fixture with a configuration store of
// its own. Test-only.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "data/hbproperties_macos.h"
#include "qximport/qxclienttask.h"
#include "testing/kx_tempdir.h"

// What every test task tells its journal, in the order it happened.
struct TaskJournal {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> runs;   // "<id>@<thread name>"
  std::vector<std::string> notes;  // "<id>:<notification>"
  std::function<void(const char *id)> onRun;

  void add(std::vector<std::string> *list, const std::string &entry) {
    std::lock_guard<std::mutex> guard(lock);
    list->push_back(entry);
    changed.notify_all();
  }
  // Waits (at most 20 s) until `done` holds under the lock.
  bool await(const std::function<bool()> &done) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(20), done);
  }
  size_t count(const std::vector<std::string> &list, const std::string &entry) {
    size_t n = 0;
    for (auto &e : list) n += e == entry;
    return n;
  }
};

class TestTask : public QXClientTask {
 public:
  TestTask(const char *id, QXClientTaskType_e type, QXClientTaskClass_e cls, uint32_t flags,
           IQXClientTaskReference *source, IHBURI *dest, TaskJournal *journal)
      : QXClientTask(id, type, cls, flags, source, dest), journal_(journal) {}

  brerror_t runTask(const char *) override {
    if (journal_ && journal_->onRun) journal_->onRun(getTaskID());
    if (journal_)
      journal_->add(&journal_->runs,
                    std::string(getTaskID()) + "@" + brthread__getname(brthread__current()));
    return BRERROR_NONE;
  }
  brerror_t notifyTask(QXClientTaskNotify_e notify) override {
    if (journal_)
      journal_->add(&journal_->notes, std::string(getTaskID()) + ":" + std::to_string(notify));
    return BRERROR_NONE;
  }
  // The counters and records a run would change.
  void fail(const char *path, uint32_t mask) { addTaskErrorForPath(path, mask); }
  void setCounts(int32_t total, int32_t index) {
    setTaskTotalFiles(total);
    setTaskFileIndex(index);
    addTaskSkip();
  }
  void setState(QXClientTaskState_e state) { setTaskState(state); }
  QXClientTaskProgress *progressObject() { return progress(); }

 private:
  ~TestTask() override = default;
  TaskJournal *journal_;
};

// A configuration folder and process store of the test's own.
class TaskStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(config_.ok());
    setenv("KX_CONFIG_DIR", config_.path().c_str(), 1);
    ASSERT_EQ(HBPropertiesMacOS__new(&store_, kDomain, nullptr), BRERROR_NONE);
    HBProperties__setInstance(store_);
  }
  void TearDown() override {
    HBProperties__setInstance(nullptr);
    if (store_) store_->dnref();
    unsetenv("KX_CONFIG_DIR");
  }
  std::string stored(const char *key) {
    char probe[1];
    brerror_t length = store_->getProperty(key, probe, sizeof probe);
    if (length < 0) return "<absent>";
    std::string text(static_cast<size_t>(length) + 1, '\0');
    store_->getProperty(key, text.data(), length + 1);
    text.resize(static_cast<size_t>(length));
    return text;
  }

  static constexpr const char *kDomain = "com.kexaro.Jadewell";
  kxtest::TempDir config_{"qxtask"};
  HBProperties *store_ = nullptr;
};
