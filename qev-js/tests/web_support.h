// Test helper for the web classes: an expression's value as text, or its thrown error.
#pragma once

#include <string>

#include "qev-js/tests/support.h"

namespace qev_js::testing {

// String(expr), or "throws " + the error's name and message.
inline std::string run_caught(ScriptHost& host, const std::string& expr, const char* throws_prefix = "throws ") {
  std::string js = "(() => { try { return String(" + expr + ") } catch (e) { return '" + throws_prefix +
                   "' + e.name + ': ' + e.message } })()";
  return run(host, js);
}

}  // namespace qev_js::testing
