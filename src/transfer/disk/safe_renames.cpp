#include "transfer/disk/safe_renames.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/fs.hpp"
#include "platform/os_error.hpp"

// Where the file system refuses a no-replace rename (some network mounts), a hard link followed by removing the old
// name gives the same guarantee as the rename: a taken name fails and nothing is overwritten. The moved file and the
// folders involved are flushed after the move.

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

struct Split {
  std::string_view parent;
  std::string_view name;
};

Result<Split> split_relative(std::string_view relative) {
  std::size_t slash = relative.rfind('/');
  std::string_view parent = slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
  std::string_view name = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
  if (name == "..") return fail(std::string(kLeavesFolder).append(relative));
  if (name.empty() || name == "." || name.find('\0') != std::string_view::npos) return os_failure(EINVAL);
  return Split{parent, name};
}

Result<Place> place_beneath(const platform::FileDescriptor &root, std::string_view relative) {
  auto split = split_relative(relative);
  if (!split) return std::move(split).take_error();
  auto [parent, name] = *split;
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

// One entry, by the folder that holds it and its name there.
struct NameAt {
  int folder;
  const char *name;
};

NameAt name_at(const Place &place) { return NameAt{place.folder.get(), place.name.c_str()}; }

// The older no-replace form: a second name appears only where none existed, then the first goes.
Status link_then_unlink(NameAt from, NameAt to) {
  if (::linkat(from.folder, from.name, to.folder, to.name, 0) != 0) return os_failure(errno);
  if (::unlinkat(from.folder, from.name, 0) != 0) {
    int error_number = errno;
    ::unlinkat(to.folder, to.name, 0);  // the source stays the only name, as after a failed rename
    return os_failure(error_number);
  }
  return {};
}

Status move_entry(NameAt from, NameAt to, Replace replace) {
  if (replace == Replace::allowed) {
    if (::renameat(from.folder, from.name, to.folder, to.name) != 0) return os_failure(errno);
    return {};
  }
  if (::renameat2(from.folder, from.name, to.folder, to.name, RENAME_NOREPLACE) == 0) return {};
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

  RORO_TRY(move_entry(name_at(*from), name_at(*to), replace));
  RORO_TRY(platform::sync_file(file));
  RORO_TRY(sync_folder(to->folder));
  if (from->parent != to->parent) RORO_TRY(sync_folder(from->folder));
  return {};
}

// Refuses a link at the name to be moved, as rename_beneath does by opening it without following.
Status check_movable(int folder, const std::string &name, std::string_view relative) {
  struct stat info {};
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return os_failure(errno);
  if (S_ISLNK(info.st_mode)) return through_link(relative);
  return {};
}

}  // namespace

Result<NoReplaceMoves> NoReplaceMoves::open(const std::filesystem::path &root) {
  auto folder = platform::open_folder(root);
  if (!folder) return std::move(folder).take_error();
  return NoReplaceMoves(std::move(*folder));
}

Result<const platform::FileDescriptor *> NoReplaceMoves::folder(std::string_view relative, std::string_view whole) {
  auto known = folders_.find(relative);
  if (known != folders_.end()) return &known->second;
  auto opened = platform::open_folder_beneath(root_, relative);
  if (!opened) return quoting_whole_path(opened.error(), whole);
  return &folders_.emplace(std::string(relative), std::move(*opened)).first->second;
}

Status NoReplaceMoves::move(std::string_view from_relative, std::string_view to_relative) {
  auto from_split = split_relative(from_relative);
  if (!from_split) return std::move(from_split).take_error();
  auto to_split = split_relative(to_relative);
  if (!to_split) return std::move(to_split).take_error();
  auto from_folder = folder(from_split->parent, from_relative);
  if (!from_folder) return std::move(from_folder).take_error();
  auto to_folder = folder(to_split->parent, to_relative);
  if (!to_folder) return std::move(to_folder).take_error();
  std::string from_name(from_split->name);
  std::string to_name(to_split->name);
  RORO_TRY(check_movable((*from_folder)->get(), from_name, from_relative));
  return move_entry(NameAt{(*from_folder)->get(), from_name.c_str()}, NameAt{(*to_folder)->get(), to_name.c_str()},
                    Replace::never);
}

Status NoReplaceMoves::note_folder(std::string_view relative) {
  auto opened = folder(relative, relative);
  if (!opened) return std::move(opened).take_error();
  return {};
}

Status NoReplaceMoves::flush() {
  for (const auto &[relative, folder] : folders_) RORO_TRY(sync_folder(folder));
  return {};
}

Result<platform::FileIdentity> rename_in_folder(const platform::FileDescriptor &folder, std::string_view relative,
                                                std::string_view from, std::string_view to,
                                                const platform::FileIdentity &held) {
  auto whole = [&](std::string_view name) {
    return relative.empty() ? std::string(name) : std::string(relative).append("/").append(name);
  };
  auto from_split = split_relative(from);
  if (!from_split || !from_split->parent.empty()) return os_failure(EINVAL);
  auto to_split = split_relative(to);
  if (!to_split || !to_split->parent.empty()) return os_failure(EINVAL);
  const std::string from_name(from);
  const std::string to_name(to);
  struct stat named {};
  if (::fstatat(folder.get(), from_name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return os_failure(errno);
  if (S_ISLNK(named.st_mode)) return through_link(whole(from));
  if (named.st_dev != held.device || named.st_ino != held.inode) return os_failure(ENOENT);

  RORO_TRY(move_entry(NameAt{folder.get(), from_name.c_str()}, NameAt{folder.get(), to_name.c_str()}, Replace::never));
  RORO_TRY(sync_folder(folder));
  return platform::identity_from(named);
}

Status rename_without_replacing(const std::filesystem::path &root, std::string_view from, std::string_view to) {
  return rename_beneath(root, from, to, Replace::never);
}

Status rename_replacing(const std::filesystem::path &root, std::string_view from, std::string_view to) {
  return rename_beneath(root, from, to, Replace::allowed);
}

}  // namespace roro::transfer
