// kx_calls: what a client test's process logs, for counting the RPC calls
// it makes and for checking that a secret never reaches a line.
//
// kxtest::Calls installs a process sink for its lifetime at debug level (the
// level of the RPC layer's ">>> SOAP-METHOD (name)" line) and keeps every
// line as "TAG|text". Thread-safe: lines may come from any thread.
// Test-only.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/brlog.h"

namespace kxtest {

class Calls {
 public:
  Calls() {
    previous_ = brlog_getverbosity();
    brlog_setverbosity(BRLOG_DEBUG);
    brlog__addSink(sink, this);
  }
  ~Calls() {
    brlog__removeSink(sink, this);
    brlog_setverbosity(previous_);
  }
  int count(const std::string &method) {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_[method];
  }
  // Forgets the counts and the lines seen so far (for logged(), not for
  // everLogged()).
  void reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    counts_.clear();
    since_ = lines_.size();
  }
  bool logged(const std::string &piece) { return find(piece, since_) != nullptr; }
  // The first line of the whole run holding `piece`, or null.
  const std::string *everLogged(const std::string &piece) { return find(piece, 0); }
  // Runs once a line holding `piece` is logged (from any thread).
  void when(const std::string &piece, std::function<void()> action) {
    std::lock_guard<std::mutex> lock(mutex_);
    trigger_ = piece;
    action_ = std::move(action);
  }

 private:
  static void sink(void *user, const char *tag, int, const char *format, va_list args) {
    auto *self = static_cast<Calls *>(user);
    char text[2048];
    vsnprintf(text, sizeof text, format, args);
    std::string line = std::string(tag) + "|" + text;
    std::function<void()> action;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->lines_.push_back(line);
      const char *mark = strstr(text, ">>> SOAP-METHOD (");
      if (mark) {
        std::string method(mark + 17);
        method = method.substr(0, method.find(')'));
        self->counts_[method]++;
      }
      if (!self->trigger_.empty() && line.find(self->trigger_) != std::string::npos) {
        action = std::move(self->action_);
        self->trigger_.clear();
      }
    }
    if (action) action();
  }

  const std::string *find(const std::string &piece, size_t from) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = from; i < lines_.size(); i++)
      if (lines_[i].find(piece) != std::string::npos) return &lines_[i];
    return nullptr;
  }

  int previous_;
  size_t since_ = 0;
  std::mutex mutex_;
  std::map<std::string, int> counts_;
  std::vector<std::string> lines_;
  std::string trigger_;
  std::function<void()> action_;
};

}  // namespace kxtest
