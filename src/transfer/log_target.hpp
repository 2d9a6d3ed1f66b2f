// The log target of this module's jobs.
#pragma once

#include <string_view>

namespace roro::transfer {

inline constexpr std::string_view kLogTarget = "rorozavari_lib::transfer";

}  // namespace roro::transfer
