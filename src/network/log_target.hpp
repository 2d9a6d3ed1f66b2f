// The log target of every message this module writes.
#pragma once

#include <string_view>

namespace roro::network {

inline constexpr std::string_view kLogTarget = "rorozavari_lib::network";

}  // namespace roro::network
