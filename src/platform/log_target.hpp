// The log target of every message this module writes.
#pragma once

#include <string_view>

namespace roro::platform {

inline constexpr std::string_view kLogTarget = "rorozavari_lib::platform";

}  // namespace roro::platform
