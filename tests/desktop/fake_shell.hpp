/*
 * Keeps a record of the calls under one mutex, which tests read back as copies while other threads
 * go on calling. Only emit signals the condition variable, so waitFor can block for events, but
 * the other records must be read once something else shows that the call was made. Save questions
 * are answered at once from a value set beforehand.
 */
#pragma once
// A shell without a window: records what the application sends and does.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/shell.hpp"

namespace orvalent::desktop::testing {

class FakeShell : public Shell {
 public:
  void emit(std::string name, Json payload) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::move(name), std::move(payload));
    // Wakes all waiters, as each may look for another name or count; those still unsatisfied go
    // back to waiting.
    cv_.notify_all();
  }
  Expected<void> openUrl(const std::string& url) override {
    std::lock_guard lock(mu_);
    opened_.push_back(url);
    return {};
  }
  Expected<void> setClipboard(const std::string& text) override {
    std::lock_guard lock(mu_);
    clipboard_ = text;
    return {};
  }
  void showWindow() override {
    std::lock_guard lock(mu_);
    ++shown_;
  }
  // Answers with the path set by answerSave, as a person choosing it would.
  std::optional<std::filesystem::path> chooseSaveFile(const std::string& title, const std::string& suggestedName,
                                                      const std::vector<FileFilter>& filters) override {
    std::lock_guard lock(mu_);
    saveAsked_.push_back(SaveQuestion{title, suggestedName, filters});
    // The answer is not used up: later questions get the same one until answerSave changes it.
    return saveAnswer_;
  }

  struct SaveQuestion {
    std::string title, suggestedName;
    std::vector<FileFilter> filters;
  };
  // Nothing: the person cancels.
  void answerSave(std::optional<std::filesystem::path> path) {
    // Must run before the application asks, because chooseSaveFile does not wait for an answer.
    std::lock_guard lock(mu_);
    saveAnswer_ = std::move(path);
  }
  std::vector<SaveQuestion> saveAsked() {
    std::lock_guard lock(mu_);
    return saveAsked_;
  }

  // The n-th (from 1) event of that name, waiting for it a bounded time.
  Json waitFor(const std::string& name, std::size_t n = 1) {
    std::unique_lock lock(mu_);
    Json found;
    // Scans the record from its start each time, so events emitted before the call count and none
    // is consumed. With phase, ping, phase recorded, n = 2 for phase gives the third entry.
    bool ok = cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      std::size_t seen = 0;
      for (const auto& [e, payload] : events_) {
        // seen grows only on a matching name; n = 0 therefore never matches and runs into the time
        // limit.
        if (e == name && ++seen == n) {
          found = payload;
          return true;
        }
      }
      return false;
    });
    if (!ok) {
      ADD_FAILURE() << "no event " << name << " #" << n;
      std::abort();  // the test cannot go on, and a hung test helps nobody
    }
    return found;
  }

  std::vector<std::pair<std::string, Json>> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    // events() takes the lock itself; holding mu_ here as well would deadlock, as the mutex is not
    // recursive.
    for (auto& [n, p] : events()) out.push_back(n);
    return out;
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }
  std::string clipboard() {
    std::lock_guard lock(mu_);
    return clipboard_;
  }
  int shown() {
    std::lock_guard lock(mu_);
    return shown_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Json>> events_;
  std::vector<std::string> opened_;
  std::string clipboard_;
  int shown_ = 0;
  // Empty at first, so a test that sets no answer sees each save question cancelled.
  std::optional<std::filesystem::path> saveAnswer_;
  std::vector<SaveQuestion> saveAsked_;
};

}  // namespace orvalent::desktop::testing
