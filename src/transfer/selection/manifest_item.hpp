// One item of a selection as every job sees it, in walk order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace roro::transfer {

struct ManifestItem {
  std::filesystem::path source_path;
  // "/"-joined and beginning with the selected item's own name. A "\" is an ordinary character of
  // a name here and stays; the name checks refuse it before it reaches a destination.
  std::string relative_path;
  std::uint64_t size = 0;  // 0 for a folder
  bool is_directory = false;

  bool operator==(const ManifestItem &) const = default;
};

}  // namespace roro::transfer
