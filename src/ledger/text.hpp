// UTF-8 checks for texts that reach ledger files and their names: every line of a ledger must be
// readable JSON, and file names that are not valid text are never taken for ledgers.
#pragma once

#include <string>
#include <string_view>

namespace roro::ledger {

bool is_utf8(std::string_view bytes);

// The bytes unchanged when they are valid UTF-8; otherwise every ill-formed sequence becomes
// U+FFFD, as a file name that is not valid text is shown.
std::string utf8_or_replaced(std::string_view bytes);

}  // namespace roro::ledger
