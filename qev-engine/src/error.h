// The error record behind every failure the engine shows in the window: its message, the
// script stack split off it, the app's description and the kind of failure.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qev_engine {

struct AppInfo {
  std::string name, id, version, build;
};

enum class EngineErrorKind : std::uint32_t { Bundle = 0, UncaughtException = 1, Stopped = 2, HotUpdate = 3, Font = 4 };

struct EngineError {
  std::string message;
  std::optional<std::string> stack;
  std::shared_ptr<const AppInfo> app_info;
  EngineErrorKind kind = EngineErrorKind::Bundle;

  // The message, then a line feed and the stack when there is one.
  std::string text() const;
};

// Splits `text` at its first line after the first that begins, past white space, with "at ".
EngineError engine_error(EngineErrorKind kind, std::string_view text);
EngineError with_app_info(EngineError error, std::shared_ptr<const AppInfo> info);

}  // namespace qev_engine
