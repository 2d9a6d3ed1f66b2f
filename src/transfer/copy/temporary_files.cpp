/*
 * Tracks uncommitted temporaries in two tables: an entry for each file, and an open descriptor for
 * each parent folder with a count of the files that still need it. Creation adds to both; commit,
 * removal and destruction share one release step, which drops the entry and closes the folder with
 * its last file.
 */
#include "transfer/copy/temporary_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/os_error.hpp"
#include "platform/random.hpp"
#include "transfer/copy/copy_engine.hpp"
#include "transfer/disk/destination_file.hpp"
#include "transfer/disk/source_files.hpp"

namespace roro::transfer {

bool is_copy_temporary_name(std::string_view name) {
  return name.starts_with(kCopyTemporaryPrefix) && name.ends_with(kCopyTemporarySuffix);
}

}  // namespace roro::transfer

namespace roro::transfer::copying {

namespace fs = std::filesystem;

// Release erases the entry it is given, so taking the first one each time empties the table.
OwnTemporaries::~OwnTemporaries() {
  while (!temporaries_.empty()) release(temporaries_.begin(), true);
}

Result<platform::FileDescriptor> OwnTemporaries::create(const fs::path &path) {
  const std::string folder_key = path.parent_path().native();
  const std::string name = path.filename().native();
  auto folder = folders_.find(folder_key);
  if (folder == folders_.end()) {
    auto opened = platform::open_folder(path.parent_path());
    if (!opened) return fail(file_failure_text("Could not write", path, opened.error()));
    folder = folders_.emplace(folder_key, Folder{std::move(*opened), 0}).first;
  }
  // The name is fresh: it is made here or not at all, and never through a link.
  const int fd = ::openat(folder->second.descriptor.get(), name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, kNewFileMode);
  if (fd < 0) {
    // The text is taken first, since closing the folder below could change errno.
    const std::string error = platform::last_os_error_text();
    // A zero count means the folder was opened for this call alone; one that holds other
    // temporaries stays open.
    if (folder->second.temporaries == 0) folders_.erase(folder);
    return fail(file_failure_text("Could not write", path, error));
  }
  // Counted only once the file exists. Two files in one folder make 2; the first release leaves 1
  // and the folder open, the second reaches 0 and closes it.
  ++folder->second.temporaries;
  temporaries_[path.native()] = Temporary{folder_key, name};
  return platform::FileDescriptor(fd);
}

void OwnTemporaries::forget(const fs::path &path) {
  if (auto held = temporaries_.find(path.native()); held != temporaries_.end()) release(held, false);
}

void OwnTemporaries::remove(const fs::path &path) {
  if (auto held = temporaries_.find(path.native()); held != temporaries_.end()) release(held, true);
}

void OwnTemporaries::release(std::unordered_map<std::string, Temporary>::iterator held, bool unlink) {
  auto folder = folders_.find(held->second.folder);
  if (folder != folders_.end()) {
    if (unlink) (void)::unlinkat(folder->second.descriptor.get(), held->second.name.c_str(), 0);
    if (--folder->second.temporaries == 0) folders_.erase(folder);
  }
  // Erased last, because the folder key and the name used above live in this entry.
  temporaries_.erase(held);
}

Result<std::string> temporary_name() {
  auto uuid = platform::uuid_v4();
  if (!uuid) return fail(uuid.error());
  return std::string(kCopyTemporaryPrefix) + *uuid + std::string(kCopyTemporarySuffix);
}

}  // namespace roro::transfer::copying
