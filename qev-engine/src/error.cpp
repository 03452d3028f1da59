/*
 * Builds EngineError records from raw failure text by splitting off the script stack. The stack
 * starts at the first line after the first one whose text, past any Unicode white space, begins
 * with "at ". leading_white_space measures that white space directly on the UTF-8 bytes.
 */
#include "qev-engine/src/error.h"

namespace qev_engine {

namespace {
// Length of the Unicode white space at the start of `s` (UTF-8).
std::size_t leading_white_space(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // ASCII space, and tab through carriage return (0x09 to 0x0D).
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
      i += 1;
      continue;
    }
    // Bytes past the end read as 0, so a sequence cut short at the end of the text never matches.
    auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    // The checks below match the multi-byte UTF-8 forms of Unicode white space, such as U+0085 and
    // U+00A0 here and U+2000 to U+200A, U+2028, U+2029 and U+202F in the E2 80 branch.
    if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) { i += 2; continue; }
    if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) { i += 3; continue; }
    if (c == 0xE2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF)) {
      i += 3;
      continue;
    }
    if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) { i += 3; continue; }
    if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) { i += 3; continue; }
    break;
  }
  return i;
}
}  // namespace

// Rejoins the two halves that engine_error split, with one line feed between them.
std::string EngineError::text() const { return stack ? message + "\n" + *stack : message; }

EngineError engine_error(EngineErrorKind kind, std::string_view text) {
  EngineError e;
  e.kind = kind;
  // The search starts at the first line feed, so the first line is always part of the message,
  // even if it begins with "at ".
  std::size_t line_start = text.find('\n');
  while (line_start != std::string_view::npos) {
    std::size_t start = line_start + 1;
    std::size_t end = text.find('\n', start);
    // The line keeps its own line feed. "Error: x\n  at f (a.js:1)" gives the message "Error: x"
    // and the stack "  at f (a.js:1)".
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end + 1 - start);
    if (line.substr(leading_white_space(line)).starts_with("at ")) {
      e.message = std::string(text.substr(0, line_start));
      e.stack = std::string(text.substr(start));
      return e;
    }
    // After the last line `end` is npos, which ends the loop.
    line_start = end;
  }
  // With no "at " line, the whole text is the message and there is no stack.
  e.message = std::string(text);
  return e;
}

EngineError with_app_info(EngineError error, std::shared_ptr<const AppInfo> info) {
  error.app_info = std::move(info);
  return error;
}

}  // namespace qev_engine
