// The hidden names of the temporary files a transfer or a copy writes beside their final names:
// "{kTemporaryPrefix}{id}{kTemporarySuffix}", which the program recognises as its own partial data.
#pragma once

#include <string_view>

namespace roro::transfer {

inline constexpr std::string_view kTemporaryPrefix = ".dirirodevuvoro-";
inline constexpr std::string_view kTemporarySuffix = ".part";

}  // namespace roro::transfer
