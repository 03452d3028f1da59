// Fatal failures: thrown where they happen, caught only at the boundaries that are meant to
// catch them (an effect's compute, a component, an engine call). One that reaches the top of
// a thread stops the process with its message.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <source_location>
#include <stdexcept>
#include <string>
#include <utility>

namespace winlayer {

class Fatal : public std::runtime_error {
 public:
  explicit Fatal(const std::string& message, std::string where = {})
      : std::runtime_error(message), where_(std::move(where)) {}
  // The code location that made the failing call ("file:line"), or empty.
  const std::string& where() const { return where_; }

 private:
  std::string where_;
};

inline std::string location_text(const std::source_location& loc) {
  return std::string(loc.file_name()) + ":" + std::to_string(loc.line());
}

[[noreturn]] inline void fatal(const std::string& message) { throw Fatal(message); }
[[noreturn]] inline void fatal(const std::string& message, const std::source_location& loc) {
  throw Fatal(message, location_text(loc));
}

// The top of a thread: runs `body`; a failure that escapes it is written to standard error
// and the process stops.
template <class F>
void stop_on_fatal(F&& body) noexcept {
  try {
    std::forward<F>(body)();
  } catch (const Fatal& f) {
    if (f.where().empty())
      std::fprintf(stderr, "fatal: %s\n", f.what());
    else
      std::fprintf(stderr, "fatal: %s (at %s)\n", f.what(), f.where().c_str());
    std::fflush(stderr);
    std::abort();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fatal: %s\n", e.what());
    std::fflush(stderr);
    std::abort();
  } catch (...) {
    std::fprintf(stderr, "fatal: a panic\n");
    std::fflush(stderr);
    std::abort();
  }
}

}  // namespace winlayer
