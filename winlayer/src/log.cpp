/*
 * Holds the process-wide logger pointer and the maximum level in atomics. enabled checks the level
 * cap first and then asks the logger. write skips the cap and asks the logger again, so the macros
 * call enabled before formatting anything. The level starts at Off, so nothing passes enabled
 * until set_max_level raises it.
 */
#include "winlayer/src/log.h"

namespace winlayer::log {

namespace {
std::atomic<Logger*> g_logger{nullptr};
std::atomic<int> g_max{static_cast<int>(Level::Off)};
}  // namespace

const char* level_name(Level l) {
  switch (l) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

bool set_logger(Logger* l) {
  Logger* expected = nullptr;
  // Succeeds only while no logger is installed; after reset_for_tests a new one can be set.
  return g_logger.compare_exchange_strong(expected, l);
}

Logger* logger() { return g_logger.load(std::memory_order_acquire); }
void set_max_level(Level level) { g_max.store(static_cast<int>(level), std::memory_order_release); }
Level max_level() { return static_cast<Level>(g_max.load(std::memory_order_acquire)); }

bool enabled(Level level, std::string_view target) {
  if (static_cast<int>(level) > g_max.load(std::memory_order_relaxed)) return false;
  Logger* l = logger();
  return l && l->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message, std::string_view module) {
  if (Logger* l = logger()) {
    Record r{level, target, message, module};
    if (l->enabled(level, target)) l->log(r);
  }
}

void reset_for_tests() {
  g_logger.store(nullptr);
  g_max.store(static_cast<int>(Level::Off));
}

}  // namespace winlayer::log
