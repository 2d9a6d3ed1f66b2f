// A scratch folder tree for tests, removed with everything in it when dropped.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace roro::destinations::testing {

class TempTree {
 public:
  TempTree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "roro-dest-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so it needs a writable buffer, and creates the folder
    // under the resulting unique name.
    root_ = ::mkdtemp(pattern.data());
  }
  ~TempTree() {
    // With an error code remove_all does not throw on filesystem errors, which would end the
    // program from a destructor. Links are removed themselves, not followed.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  // A copy would share the folder, and the first of the two to go would delete it under the other.
  TempTree(const TempTree &) = delete;
  TempTree &operator=(const TempTree &) = delete;

  const std::filesystem::path &root() const { return root_; }
  std::filesystem::path operator/(const std::string &relative) const { return root_ / relative; }

  std::filesystem::path folder(const std::string &relative) const {
    std::filesystem::create_directories(root_ / relative);
    return root_ / relative;
  }
  std::filesystem::path file(const std::string &relative, const std::string &content = "x") const {
    std::filesystem::create_directories((root_ / relative).parent_path());
    // The temporary stream closes at the end of this statement, so the content is written out
    // before the path is returned.
    std::ofstream(root_ / relative) << content;
    return root_ / relative;
  }
  std::filesystem::path link(const std::string &relative, const std::filesystem::path &target) const {
    // The target need not exist, but the folder that will hold the link must.
    std::filesystem::create_symlink(target, root_ / relative);
    return root_ / relative;
  }

 private:
  std::filesystem::path root_;
};

}  // namespace roro::destinations::testing
