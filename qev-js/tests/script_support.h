// Runs small bundles that import "qev" in a real VM and gives what they logged.
#pragma once

#include <string>
#include <vector>

#include "qev-js/src/dom/changes.h"
#include "qev-js/src/dom/node.h"
#include "qev-js/tests/support.h"

namespace qev_js::testing {

struct BundleRun {
  std::vector<std::string> log;
  std::string load_error;
};

// The bundle's console lines; the load error (uncaught exception) when it failed.
inline BundleRun run_bundle(ScriptHost& host, const std::string& source) {
  LogCapture capture;
  BundleRun out;
  auto r = host.load_bundle_source(source);
  if (!r.ok()) out.load_error = r.error().substr(0, r.error().find('\n'));
  out.log = capture.messages("js");
  return out;
}

inline std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += (s.empty() ? "" : "|") + l;
  return s;
}

// A host that has run `prelude` (which must load) and whose recorded changes are dropped.
inline std::unique_ptr<ScriptHost> prelude_host(const std::string& prelude) {
  auto host = make_host();
  auto r = run_bundle(*host, prelude);
  EXPECT_EQ(r.load_error, "");
  dom::dom_take_changes(host->context());
  return host;
}

// Evaluates a global script inside an entry; the value or JS_EXCEPTION.
inline JSValue eval(JSContext* ctx, const std::string& js) {
  return JS_Eval(ctx, js.c_str(), js.size(), "test.js", JS_EVAL_TYPE_GLOBAL);
}

// The changes recorded since the last call, one text per change.
inline std::vector<std::string> take_changes(ScriptHost& host) {
  std::vector<std::string> out;
  for (const auto& c : dom::dom_take_changes(host.context())) out.push_back(dom::describe_change(c));
  return out;
}

}  // namespace qev_js::testing
