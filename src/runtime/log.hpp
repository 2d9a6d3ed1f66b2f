// The logging facade. Each module logs under its own target ("rorozavari_lib::state", ...).
// Silent unless the environment variable RORO_LOG names a level ("error", "warn", "info",
// "debug"); then lines go to standard error. Secrets are never passed here.
#pragma once

#include <string_view>

namespace roro::log {

enum class Level { error = 0, warn = 1, info = 2, debug = 3 };

// Whether a line of this level would be written; read once from RORO_LOG.
bool enabled(Level level);
void write(Level level, std::string_view target, std::string_view message);

inline void error(std::string_view target, std::string_view message) { write(Level::error, target, message); }
inline void warn(std::string_view target, std::string_view message) { write(Level::warn, target, message); }
inline void info(std::string_view target, std::string_view message) { write(Level::info, target, message); }
inline void debug(std::string_view target, std::string_view message) { write(Level::debug, target, message); }

}  // namespace roro::log
