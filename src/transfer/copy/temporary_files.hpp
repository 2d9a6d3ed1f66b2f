// The temporary files one copy engine creates: their names, and the promise that whatever ends the engine, the ones
// it created and did not commit are removed while nobody else's are touched.
#pragma once

#include <filesystem>
#include <string>
#include <unordered_set>

#include "runtime/result.hpp"

namespace roro::transfer::copying {

// The temporaries this engine created and has not committed; whatever ends the engine, they go.
class OwnTemporaries {
 public:
  OwnTemporaries() = default;
  OwnTemporaries(const OwnTemporaries &) = delete;
  OwnTemporaries &operator=(const OwnTemporaries &) = delete;
  ~OwnTemporaries();
  void add(const std::filesystem::path &path) { paths_.insert(path.native()); }
  void forget(const std::filesystem::path &path) { paths_.erase(path.native()); }
  // Removes it now (a failed check); a failure to remove is not the item's failure.
  void remove(const std::filesystem::path &path);

 private:
  std::unordered_set<std::string> paths_;
};

// ".dirirodevuvoro-{uuid}.part", a fresh name for the temporary of one file.
Result<std::string> temporary_name();

}  // namespace roro::transfer::copying
