// The paths the page hands to commands are used as they are: a relative one would be read against
// the program's working folder, which the user never chose, so it is refused before anything moves.
//
// Texts:
// - an empty destination: "Choose a destination folder: the destination path is empty";
// - a relative destination: "Choose a destination folder by its full path: {path} is not an
//   absolute path";
// - an empty selected path: "Select the items again: a selected path is empty";
// - a relative selected path: "Select the items again by their full paths: {path} is not an
//   absolute path".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace roro::desktop {

Status require_absolute_destination(std::string_view destination);

// Every path of the selection; the first one refused gives the text.
Status require_absolute_paths(const std::vector<std::string> &paths);

}  // namespace roro::desktop
