// Shared pieces of the entry-point tests: an installed runtime whose core slots go with it,
// a logger that keeps what it is given, and the check of a fatal failure's message.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qev-core/src/element/ambient.h"
#include "qev-core/src/reactive/runtime.h"
#include "winlayer/src/fatal.h"
#include "winlayer/src/log.h"

namespace qev_core::reactive::testing2 {

class SlotsTest : public ::testing::Test {
 protected:
  SlotsTest() : runtime_(reactive_runtime_new()), previous_(reactive_runtime_swap_current(runtime_.get())) {}
  ~SlotsTest() override {
    reactive_runtime_set_current(previous_);
    element::reactive_runtime_release(std::move(runtime_));
  }
  ReactiveRuntime& rt() { return *runtime_; }
  ReactiveNode& node(NodeHandle h) { return rt().nodes.at(h.index); }

 private:
  std::unique_ptr<ReactiveRuntime> runtime_;
  ReactiveRuntime* previous_;
};

class RecordingLogger : public winlayer::log::Logger {
 public:
  RecordingLogger() {
    winlayer::log::reset_for_tests();
    winlayer::log::set_logger(this);
    winlayer::log::set_max_level(winlayer::log::Level::Info);
  }
  ~RecordingLogger() override { winlayer::log::reset_for_tests(); }
  bool enabled(winlayer::log::Level, std::string_view) const override { return true; }
  void log(const winlayer::log::Record& r) override {
    records.push_back({r.level, std::string(r.target), std::string(r.message)});
  }
  struct Entry {
    winlayer::log::Level level;
    std::string target, message;
  };
  std::vector<Entry> records;
};

// The message of the fatal failure `f` raises ("" when it raises none).
template <class F>
std::string fatal_message(F&& f, std::string* where = nullptr) {
  try {
    f();
  } catch (const winlayer::Fatal& e) {
    if (where) *where = e.where();
    return e.what();
  }
  return "";
}

}  // namespace qev_core::reactive::testing2
