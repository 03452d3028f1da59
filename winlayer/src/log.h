// The logging facade: records with a level, a target (a module path) and a message go to
// the one installed logger. Records above the global maximum level are never formatted.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <string>
#include <string_view>

namespace winlayer::log {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

const char* level_name(Level l);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  std::string_view module = {};  // the code's module path when it differs from the target
};

class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void log(const Record& record) = 0;
  virtual void flush() {}
};

// Installs the process-wide logger; false when one was installed before (it stays).
bool set_logger(Logger* logger);
Logger* logger();
void set_max_level(Level level);
Level max_level();

// True when a record of this level and target would be written.
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message, std::string_view module = {});

// For tests only: removes the installed logger.
void reset_for_tests();

}  // namespace winlayer::log

#define QEV_LOG(lvl, target, ...)                                                       \
  do {                                                                                  \
    if (::winlayer::log::enabled((lvl), (target)))                                      \
      ::winlayer::log::write((lvl), (target), ::fmt::format(__VA_ARGS__));              \
  } while (0)
// A record whose target names where it is shown ("js") and whose module names the code.
#define QEV_LOG_IN(lvl, target, module, ...)                                            \
  do {                                                                                  \
    if (::winlayer::log::enabled((lvl), (target)))                                      \
      ::winlayer::log::write((lvl), (target), ::fmt::format(__VA_ARGS__), (module));    \
  } while (0)
#define QEV_ERROR(target, ...) QEV_LOG(::winlayer::log::Level::Error, target, __VA_ARGS__)
#define QEV_WARN(target, ...) QEV_LOG(::winlayer::log::Level::Warn, target, __VA_ARGS__)
#define QEV_INFO(target, ...) QEV_LOG(::winlayer::log::Level::Info, target, __VA_ARGS__)
#define QEV_DEBUG(target, ...) QEV_LOG(::winlayer::log::Level::Debug, target, __VA_ARGS__)
