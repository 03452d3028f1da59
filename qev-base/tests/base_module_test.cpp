/*
 * Checks that the "qev/base" set exposes the runtime's native Input as a named export, the same
 * object through a namespace import, and that calling it emits element changes.
 */
#include <gtest/gtest.h>

#include "qev-base/src/lib.h"
#include "qev-js/tests/script_support.h"

namespace qev_base {
namespace {

using qev_js::testing::joined;
using qev_js::testing::run_bundle;
using qev_js::testing::take_changes;

TEST(BaseModule, ServesTheNativeInputElement) {
  qev_js::HostOptions options;
  options.ui_sets.push_back(base_module_init());
  auto host = qev_js::testing::make_host(std::move(options));
  auto r = run_bundle(*host,
                      "import { Input } from 'qev/base';\n"
                      "import * as base from 'qev/base';\n"
                      "console.log(Input.name, Input.length, base.Input === Input);\n"
                      "Input({ value: 'typed', children: 'x' });\n");
  EXPECT_EQ(r.load_error, "");
  EXPECT_EQ(joined(r.log), "Input 1 true");
  // One call records the element, its value prop, a text node for the string child and the
  // insertion of that text into the element, in that order.
  EXPECT_EQ(joined(take_changes(*host)), "create 2 kind 15|prop 2 value=\"typed\"|text 4 \"x\"|insert 4 into 2");
}

}  // namespace
}  // namespace qev_base
