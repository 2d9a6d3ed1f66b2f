// Showing a file or folder to the user in the desktop's file manager.
//
// Promises:
// - reveal_location answers "That file or folder no longer exists" when the path (links followed)
//   cannot be inspected; otherwise it shows a folder itself and shows any other item selected in
//   the folder that holds it.
// - The desktop reveal asks the file manager over D-Bus first (org.freedesktop.FileManager1, with
//   file:// URIs). When nothing on the bus answers, it starts the opener program on the folder,
//   with the folder as one argument and no shell in between; the child is left to run on its own.
//   A failure to start the opener answers the system's error text.
// - Relative paths are made absolute first, so no path can be taken for an option.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "runtime/result.hpp"

namespace roro::platform {

class LocationReveal {
 public:
  virtual ~LocationReveal() = default;
  // Opens the folder that holds `item` with the item selected.
  virtual Status show_item(const std::filesystem::path &item) = 0;
  // Opens `folder` itself.
  virtual Status show_folder(const std::filesystem::path &folder) = 0;
};

Status reveal_location(LocationReveal &reveal, const std::filesystem::path &path);

struct RevealOptions {
  std::string bus_address;        // empty: the user's session bus
  std::string opener = "xdg-open";  // looked up in PATH unless it holds a "/"
};

std::shared_ptr<LocationReveal> desktop_location_reveal(RevealOptions options = {});

}  // namespace roro::platform
