// A logger for tests: installed while it lives, it keeps every record it is given.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "winlayer/src/log.h"

namespace winlayer::testing {

struct LogRecord {
  log::Level level;
  std::string target;
  std::string message;
  std::string module;
};

// Installs itself as the global logger with the given max level on construction and resets the
// logger state on destruction, so it must outlive every logging call it is meant to see.
class LogCapture : public log::Logger {
 public:
  explicit LogCapture(log::Level max = log::Level::Trace) {
    log::reset_for_tests();
    log::set_logger(this);
    log::set_max_level(max);
  }
  ~LogCapture() override { log::reset_for_tests(); }
  // Not copyable, since the installed logger points at this object.
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  bool enabled(log::Level, std::string_view) const override { return true; }
  void log(const log::Record& r) override {
    // Records may arrive from several threads; the mutex guards the vector.
    std::lock_guard lock(mutex_);
    records.push_back({r.level, std::string(r.target), std::string(r.message), std::string(r.module)});
  }
  // Messages with the given target, in the order they were logged.
  std::vector<std::string> messages(std::string_view target) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : records)
      if (r.target == target) out.push_back(r.message);
    return out;
  }

  std::vector<LogRecord> records;

 private:
  mutable std::mutex mutex_;
};

}  // namespace winlayer::testing
