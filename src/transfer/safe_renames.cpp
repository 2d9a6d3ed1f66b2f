#include "transfer/safe_renames.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/fs.hpp"
#include "platform/os_error.hpp"

namespace roro::transfer {
namespace {

enum class Replace { never, allowed };

// The refusals of platform/fs.hpp, which quote the part of the path they opened.
constexpr std::string_view kThroughLink = "Refused a path through a symbolic link: ";
constexpr std::string_view kLeavesFolder = "Refused a path that leaves its folder: ";

Error os_failure(int error_number) { return fail(platform::os_error_text(error_number)); }

Error through_link(std::string_view relative) { return fail(std::string(kThroughLink).append(relative)); }

// A refusal quotes the whole path the caller gave, not only its folder part.
Error quoting_whole_path(std::string why, std::string_view relative) {
  for (std::string_view refusal : {kThroughLink, kLeavesFolder}) {
    if (why.starts_with(refusal)) return fail(std::string(refusal).append(relative));
  }
  return fail(std::move(why));
}

// One end of the move: the folder that holds the entry, opened beneath root, and the entry's name.
struct Place {
  platform::FileDescriptor folder;
  std::string parent;
  std::string name;
};

Result<Place> place_beneath(const platform::FileDescriptor &root, std::string_view relative) {
  std::size_t slash = relative.rfind('/');
  std::string_view parent = slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
  std::string_view name = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
  if (name == "..") return fail(std::string(kLeavesFolder).append(relative));
  if (name.empty() || name == "." || name.find('\0') != std::string_view::npos) return os_failure(EINVAL);
  auto folder = platform::open_folder_beneath(root, parent);
  if (!folder) return quoting_whole_path(folder.error(), relative);
  return Place{std::move(*folder), std::string(parent), std::string(name)};
}

bool is_link(const Place &place) {
  struct stat info {};
  return ::fstatat(place.folder.get(), place.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

Status sync_folder(const platform::FileDescriptor &folder) {
  // Some network and FUSE file systems cannot flush a folder; the move already happened there.
  if (::fsync(folder.get()) != 0 && errno != EINVAL) return os_failure(errno);
  return {};
}

bool refuses_noreplace(int error_number) {
  return error_number == EINVAL || error_number == ENOSYS || error_number == EOPNOTSUPP;
}

// The older no-replace form: a second name appears only where none existed, then the first goes.
Status link_then_unlink(const Place &from, const Place &to) {
  if (::linkat(from.folder.get(), from.name.c_str(), to.folder.get(), to.name.c_str(), 0) != 0) {
    return os_failure(errno);
  }
  if (::unlinkat(from.folder.get(), from.name.c_str(), 0) != 0) {
    int error_number = errno;
    ::unlinkat(to.folder.get(), to.name.c_str(), 0);  // the source stays the only name, as after a failed rename
    return os_failure(error_number);
  }
  return {};
}

Status move(const Place &from, const Place &to, Replace replace) {
  int fromdir = from.folder.get();
  int todir = to.folder.get();
  if (replace == Replace::allowed) {
    if (::renameat(fromdir, from.name.c_str(), todir, to.name.c_str()) != 0) return os_failure(errno);
    return {};
  }
  if (::renameat2(fromdir, from.name.c_str(), todir, to.name.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (!refuses_noreplace(errno)) return os_failure(errno);
  return link_then_unlink(from, to);
}

Status rename_beneath(const std::filesystem::path &root_path, std::string_view from_relative,
                      std::string_view to_relative, Replace replace) {
  auto root = platform::open_folder(root_path);
  if (!root) return std::move(root).take_error();
  auto from = place_beneath(*root, from_relative);
  if (!from) return std::move(from).take_error();
  auto to = place_beneath(*root, to_relative);
  if (!to) return std::move(to).take_error();

  // Held across the move so the file's own data can be flushed under its new name.
  platform::FileDescriptor file(
      ::openat(from->folder.get(), from->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.is_open()) return errno == ELOOP ? through_link(from_relative) : os_failure(errno);
  if (replace == Replace::allowed && is_link(*to)) return through_link(to_relative);

  RORO_TRY(move(*from, *to, replace));
  RORO_TRY(platform::sync_file(file));
  RORO_TRY(sync_folder(to->folder));
  if (from->parent != to->parent) RORO_TRY(sync_folder(from->folder));
  return {};
}

}  // namespace

Status rename_without_replacing(const std::filesystem::path &root, std::string_view from, std::string_view to) {
  return rename_beneath(root, from, to, Replace::never);
}

Status rename_replacing(const std::filesystem::path &root, std::string_view from, std::string_view to) {
  return rename_beneath(root, from, to, Replace::allowed);
}

}  // namespace roro::transfer
