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
#include "winlayer/tests/log_capture.h"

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

// Installed while it lives, at level Info.
struct RecordingLogger : winlayer::testing::LogCapture {
  RecordingLogger() : LogCapture(winlayer::log::Level::Info) {}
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
