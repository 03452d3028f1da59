// A fresh reactive runtime installed on the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "qev-core/src/reactive/runtime.h"

namespace qev_core::reactive::testing {

class RuntimeTest : public ::testing::Test {
 protected:
  RuntimeTest() : runtime_(reactive_runtime_new()), installed_(*runtime_) {}
  ReactiveRuntime& rt() { return *runtime_; }
  ReactiveNode& node(std::uint32_t i) { return rt().nodes.at(i); }
  ReactiveNode& node(NodeHandle h) { return rt().nodes.at(h.index); }

 private:
  std::unique_ptr<ReactiveRuntime> runtime_;
  InstalledRuntime installed_;
};

}  // namespace qev_core::reactive::testing
