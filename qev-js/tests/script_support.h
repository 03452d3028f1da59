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

// The changes recorded since the last call, one text per change.
inline std::vector<std::string> take_changes(ScriptHost& host) {
  std::vector<std::string> out;
  for (const auto& c : dom::dom_take_changes(host.context())) out.push_back(dom::describe_change(c));
  return out;
}

}  // namespace qev_js::testing
