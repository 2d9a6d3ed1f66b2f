/*
 * Filters log lines by a threshold taken from the environment and writes those that pass to
 * standard error, one at a time across threads.
 */
#include "runtime/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace roro::log {
namespace {

int configured_level() {
  // Unset or unrecognised text, including upper case such as "INFO", gives -1; that is below error
  // (0), so enabled() rejects every level.
  static const int level = [] {
    const char *value = std::getenv("RORO_LOG");
    if (value == nullptr) return -1;
    std::string text(value);
    if (text == "error") return 0;
    if (text == "warn" || text == "warning") return 1;
    if (text == "info") return 2;
    if (text == "debug" || text == "trace") return 3;
    return -1;
  }();
  return level;
}

const char *level_name(Level level) {
  switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
  }
  return "?";
}

}  // namespace

bool enabled(Level level) { return static_cast<int>(level) <= configured_level(); }

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  // The views need not end in a null byte, so their sizes are passed as precisions.
  std::fprintf(stderr, "%s %.*s: %.*s\n", level_name(level), static_cast<int>(target.size()),
               target.data(), static_cast<int>(message.size()), message.data());
}

}  // namespace roro::log
