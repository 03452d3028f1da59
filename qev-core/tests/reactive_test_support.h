// A fresh reactive runtime installed on the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "qev-core/src/reactive/runtime.h"
#include "winlayer/src/fatal.h"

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

// A fatal failure that reaches the top of the thread stops the process with its message.
struct FatalCase {
  const char* name;
  void (*body)();
  const char* message;
};

template <std::size_t N>
void expect_fatal_cases(const FatalCase (&cases)[N]) {
  for (const FatalCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(winlayer::stop_on_fatal(c.body), c.message);
  }
}

}  // namespace qev_core::reactive::testing
