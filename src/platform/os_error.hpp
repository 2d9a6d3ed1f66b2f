// Operating-system error texts in the form the user sees them: "{message} (os error {N})".
#pragma once

#include <string>

namespace roro::platform {

// The sentence for an errno value, for example "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

// The same for the current errno.
std::string last_os_error_text();

}  // namespace roro::platform
