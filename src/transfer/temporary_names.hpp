// The prefix of every temporary file a transfer or a copy writes beside its final name: a hidden name that the
// program recognises as its own partial data.
#pragma once

#include <string_view>

namespace roro::transfer {

inline constexpr std::string_view kTemporaryPrefix = ".dirirodevuvoro-";

}  // namespace roro::transfer
