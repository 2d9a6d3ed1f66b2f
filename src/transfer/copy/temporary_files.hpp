// The temporary files one copy engine creates: their names, and the promise that whatever ends the engine, the ones
// it created and did not commit are removed while nobody else's are touched.
//
// Each temporary is created and removed through its folder, held open from its creation until it is committed or
// removed, so the removal reaches the file wherever that folder went meanwhile (renamed, moved away, replaced by
// another folder under the same name). A name is only ever removed in the folder it was created in.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "platform/fs.hpp"
#include "runtime/result.hpp"

namespace roro::transfer::copying {

// The temporaries this engine created and has not committed; whatever ends the engine, they go.
class OwnTemporaries {
 public:
  OwnTemporaries() = default;
  OwnTemporaries(const OwnTemporaries &) = delete;
  OwnTemporaries &operator=(const OwnTemporaries &) = delete;
  ~OwnTemporaries();
  // Creates the new file `path` (its folder opened and held) for writing, with the mode of a new file of the user.
  // Its failures name the file: "Could not write {path}: {os error}".
  Result<platform::FileDescriptor> create(const std::filesystem::path &path);
  // Committed: it is the user's file now.
  void forget(const std::filesystem::path &path);
  // Removes it now (a failed check); a failure to remove is not the item's failure.
  void remove(const std::filesystem::path &path);
  // How many folders are held open for the temporaries not yet committed.
  std::size_t folders_held() const { return folders_.size(); }

 private:
  struct Folder {
    platform::FileDescriptor descriptor;
    std::size_t temporaries = 0;
  };
  struct Temporary {
    std::string folder;  // key of folders_
    std::string name;
  };
  void release(std::unordered_map<std::string, Temporary>::iterator held, bool unlink);

  std::unordered_map<std::string, Temporary> temporaries_;  // by path
  std::map<std::string, Folder> folders_;                   // by path
};

// ".dirirodevuvoro-{uuid}.part", a fresh name for the temporary of one file.
Result<std::string> temporary_name();

}  // namespace roro::transfer::copying
