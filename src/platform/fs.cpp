/*
 * Builds durable file operations and confined lookups out of single system calls, and turns their
 * errno into a Result. Renames and create_folders change the names first and flush the folders
 * holding them afterwards. Lookups beneath a folder first split the relative name into plain
 * names, then open them in one kernel call, or name by name where that call does not exist; after
 * a failure they look for a link to explain it. errno is shared by all these steps, so it has to
 * be read or saved before another call can overwrite it.
 */
#include "platform/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "platform/os_error.hpp"

namespace roro::platform {
namespace fs = std::filesystem;

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC;
// O_EXCL makes the check for a free name and the creation one step, so two creators can never both
// get the same name.
constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
// The process's umask takes bits away from these modes: 0666 under a umask of 022 gives 0644.
constexpr unsigned kFileMode = 0666;
constexpr unsigned kFolderMode = 0777;

Error os_failure(int error_number) { return fail(os_error_text(error_number)); }

// A bare name such as "a.txt" has an empty parent, and opening an empty path fails, so "." stands
// for it.
fs::path folder_of(const fs::path &path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// The target's folder is flushed first: a power loss between the two flushes may then leave both
// names, whereas the other order could put the removal on disk before the new name.
Status sync_folders_of(const fs::path &from, const fs::path &to, FileSystem &files) {
  fs::path to_folder = folder_of(to);
  RORO_TRY(sync_folder(to_folder, files));
  fs::path from_folder = folder_of(from);
  // The comparison is of text only: "a/./b" equals "a/b" and is flushed once. Two spellings that
  // meet through a link count as different, which costs just a second flush.
  if (from_folder.lexically_normal() == to_folder.lexically_normal()) return {};
  return sync_folder(from_folder, files);
}

// The older no-replace form: a second name appears only if none existed, then the first goes.
Result<Claim> link_then_unlink(const fs::path &from, const fs::path &to, FileSystem &files) {
  if (files.link(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str()) != 0) {
    if (errno == EEXIST) return Claim::name_taken;
    return os_failure(errno);
  }
  if (files.unlink(AT_FDCWD, from.c_str()) != 0) {
    // Saved because the unlink below may set errno again.
    int error_number = errno;
    files.unlink(AT_FDCWD, to.c_str());  // leave the source as the only name, as a failed rename
    return os_failure(error_number);
  }
  return Claim::made;
}

// These errors say that the no-replace form is not available here, so the caller tries links
// instead; other errors are final.
bool refuses_noreplace(int error_number) {
  return error_number == EINVAL || error_number == ENOSYS || error_number == EOPNOTSUPP;
}

EntryKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::file;
  if (S_ISDIR(mode)) return EntryKind::folder;
  if (S_ISLNK(mode)) return EntryKind::symlink;
  return EntryKind::other;
}

// --- Lookups beneath a folder ---------------------------------------------------------------

Error leaves_folder(std::string_view relative) {
  return fail("Refused a path that leaves its folder: " + std::string(relative));
}

Error through_link(std::string_view relative) {
  return fail("Refused a path through a symbolic link: " + std::string(relative));
}

// A name that cannot be examined counts as no link. The call may change errno, so callers save
// theirs first.
bool is_link_at(int dir, const char *name) {
  struct stat info {};
  return ::fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

// Opening a link as a folder fails with ENOTDIR rather than ELOOP; look for the link so the
// refusal says what it is. Each prefix examined ends in a real folder, so this follows nothing.
bool link_on_the_way(int folder, const std::vector<std::string> &names) {
  std::string prefix;
  for (const auto &name : names) {
    // For the names a, b and c this examines "a", "a/b" and "a/b/c", and stops at the first link.
    prefix += prefix.empty() ? name : "/" + name;
    if (is_link_at(folder, prefix.c_str())) return true;
  }
  return false;
}

Error beneath_failure(int error_number, std::string_view relative, bool link_found) {
  // ENOTDIR alone proves nothing, since a plain file in the middle of the path gives it too; it
  // counts as a link only when one was found.
  if (error_number == ELOOP || (error_number == ENOTDIR && link_found)) {
    return through_link(relative);
  }
  // EXDEV is the kernel's answer when RESOLVE_BENEATH stops a path from leaving the folder.
  if (error_number == EXDEV) return leaves_folder(relative);
  return os_failure(error_number);
}

// Splits at "/" and keeps the plain names: "a//./b/" gives a and b, while "" and "." give an empty
// list, which stands for the folder itself. A ".." is refused even where it would stay inside, as
// in "a/../b".
Result<std::vector<std::string>> names_beneath(std::string_view relative) {
  if (relative.starts_with('/')) return leaves_folder(relative);
  // The system would read a name only up to a NUL byte, which could turn "..\0x" into "..".
  if (relative.find('\0') != std::string_view::npos) return os_failure(EINVAL);
  std::vector<std::string> names;
  std::size_t start = 0;
  // With start equal to the size, the last piece is empty and is skipped; start then becomes size
  // + 1, which ends the loop.
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view name = relative.substr(start, end - start);
    if (name == "..") return leaves_folder(relative);
    if (!name.empty() && name != ".") names.emplace_back(name);
    start = end + 1;
  }
  return names;
}

std::string joined(const std::vector<std::string> &names) {
  // An empty path would fail to open, so the folder itself is spelled ".".
  if (names.empty()) return ".";
  std::string text;
  for (const auto &name : names) {
    if (!text.empty()) text += '/';
    text += name;
  }
  return text;
}

// Each step opens one plain name without following a link, so nothing can lead outside.
int walk_beneath(int folder, const std::vector<std::string> &names, int flags, unsigned mode,
                 FileSystem &files) {
  // Owns only the folder reached last. The caller's folder is used by number and never put in
  // here, so it is not closed.
  FileDescriptor current;
  int dir = folder;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    int fd = files.open(dir, names[i].c_str(), kFolderFlags, 0);
    if (fd < 0) return -errno;
    // Closes the folder before it, which is no longer needed once the next one is open.
    current = FileDescriptor(fd);
    dir = fd;
  }
  const char *last = names.empty() ? "." : names.back().c_str();
  int fd = files.open(dir, last, flags, mode);
  // The value is worked out before `current` closes its folder, so that close cannot change the
  // error returned.
  return fd >= 0 ? fd : -errno;
}

// A new descriptor, or the negated errno of the failure.
int open_names_beneath(int folder, const std::vector<std::string> &names, int flags,
                       FileSystem &files) {
  unsigned mode = (flags & O_CREAT) != 0 ? kFileMode : 0;
  int fd = files.open_beneath(folder, joined(names).c_str(), flags, mode);
  if (fd >= 0) return fd;
  // Only a kernel without the call leads to the walk; a refusal by the kernel is an answer and is
  // not tried again another way.
  if (errno == ENOSYS) return walk_beneath(folder, names, flags, mode, files);
  return -errno;
}

Result<FileDescriptor> open_beneath(const FileDescriptor &folder, std::string_view relative,
                                    int flags, FileSystem &files) {
  auto names = names_beneath(relative);
  if (!names) return std::move(names).take_error();
  int fd = open_names_beneath(folder.get(), *names, flags, files);
  // fd already carries the error, so the search for a link may change errno freely. It affects
  // only the wording: the open has failed by then.
  if (fd < 0) return beneath_failure(-fd, relative, link_on_the_way(folder.get(), *names));
  return FileDescriptor(fd);
}

}  // namespace

FileIdentity identity_from(const struct stat &info) {
  FileIdentity identity;
  identity.device = info.st_dev;
  identity.inode = info.st_ino;
  // The seconds are widened to 64 bits before multiplying: 2 s and 5 ns give 2,000,000,005.
  identity.modified_ns =
      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
  identity.size = static_cast<std::uint64_t>(info.st_size);
  identity.kind = kind_of(info.st_mode);
  return identity;
}

// --- FileDescriptor --------------------------------------------------------------------------

FileDescriptor::~FileDescriptor() {
  // A descriptor that was released or moved from holds -1 and closes nothing.
  if (fd_ >= 0) ::close(fd_);
}

FileDescriptor &FileDescriptor::operator=(FileDescriptor &&other) noexcept {
  // Without this check, moving an object onto itself would close its descriptor and keep the dead
  // number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

int FileDescriptor::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

Status FileDescriptor::close() {
  // Ownership is given up first, so the destructor does not close the number again even when this
  // close fails; by then it could belong to another file. An object holding nothing succeeds.
  int fd = release();
  if (fd >= 0 && ::close(fd) != 0) return os_failure(errno);
  return {};
}

// --- Writing ---------------------------------------------------------------------------------

Result<NewFile> create_new_file(const fs::path &path, FileSystem &files) {
  int fd = files.open(AT_FDCWD, path.c_str(), kCreateFlags, kFileMode);
  if (fd < 0) {
    // A default NewFile already says name_taken and holds no descriptor.
    if (errno == EEXIST) return NewFile{};
    return os_failure(errno);
  }
  return NewFile{Claim::made, FileDescriptor(fd)};
}

Result<FileDescriptor> open_for_reading(const fs::path &path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_failure(errno);
  return FileDescriptor(fd);
}

Result<std::size_t> read_some(const FileDescriptor &file, std::span<std::uint8_t> into) {
  while (true) {
    ssize_t n = ::read(file.get(), into.data(), into.size());
    // An empty span also gives 0, so a caller must pass room for at least one byte to take 0 as
    // the end of the file.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return os_failure(errno);
  }
}

Result<std::size_t> read_some_at(const FileDescriptor &file, std::span<std::uint8_t> into, std::uint64_t offset) {
  while (true) {
    ssize_t n = ::pread(file.get(), into.data(), into.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return os_failure(errno);
  }
}

namespace {

// Writes all of `bytes` with `write_some` (one write of a FileSystem: the count taken, or -1 with
// errno), again after an interruption.
template <class Write>
Status write_whole(std::string_view bytes, const Write &write_some) {
  // Each pass drops what was taken: of 10 bytes, a write of 4 leaves 6 for the next. Empty input
  // succeeds without a write.
  while (!bytes.empty()) {
    ssize_t written = write_some(bytes);
    if (written < 0) {
      // An interrupted write took nothing, so the same bytes are offered again.
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    // A count of 0 sets no errno, and trying again could loop forever.
    if (written == 0) return fail("Could not write the whole file");
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace

Status write_all(const FileDescriptor &file, std::string_view bytes, FileSystem &files) {
  return write_whole(bytes, [&](std::string_view rest) { return files.write(file.get(), rest.data(), rest.size()); });
}

Status write_all_synced(const FileDescriptor &file, std::string_view bytes, FileSystem &files) {
  // A short write is flushed before the rest is written, so each piece is on disk by the time the
  // next one starts.
  return write_whole(bytes,
                     [&](std::string_view rest) { return files.write_synced(file.get(), rest.data(), rest.size()); });
}

Status sync_file(const FileDescriptor &file, FileSystem &files) {
  if (files.fsync(file.get()) != 0) return os_failure(errno);
  return {};
}

Status remove_file(const fs::path &path, FileSystem &files) {
  if (files.unlink(AT_FDCWD, path.c_str()) != 0 && errno != ENOENT) return os_failure(errno);
  return {};
}

Status sync_folder(const fs::path &folder, FileSystem &files) {
  // O_NOFOLLOW is left out, so a folder named through a link can be flushed too.
  FileDescriptor handle(files.open(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!handle.is_open()) return os_failure(errno);
  // Some network and FUSE file systems cannot flush a folder at all; there is nothing more to
  // wait for on those, and the change itself already happened.
  if (files.fsync(handle.get()) != 0 && errno != EINVAL) return os_failure(errno);
  return handle.close();
}

Status create_folders(const fs::path &path, FileSystem &files) {
  // Works on the text alone, so "a/b/../c" becomes "a/c" and b is neither looked up nor made.
  fs::path wanted = path.lexically_normal();
  // A trailing slash leaves an empty last name; without this step "a/b/" would be listed both as
  // "a/b/" and as "a/b".
  if (!wanted.has_filename()) wanted = wanted.parent_path();
  std::vector<fs::path> missing;  // deepest first
  // Climbs until something exists. For /data/x/y with only /data present, the list becomes y, x,
  // and the loop below makes x before y.
  for (fs::path at = wanted; !at.empty(); at = at.parent_path()) {
    struct stat info {};
    // stat follows links, so a link to a folder counts as an existing folder.
    if (::stat(at.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) return os_failure(ENOTDIR);
      break;
    }
    // Other errors, such as a folder that may not be searched, end the call before anything is
    // made.
    if (errno != ENOENT) return os_failure(errno);
    missing.push_back(at);
    // The parent of "/" is "/" again, so the climb would not end by itself.
    if (at == at.root_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Another process may make the same folder meanwhile; it is there either way.
    if (files.make_folder(AT_FDCWD, it->c_str(), kFolderMode) != 0 && errno != EEXIST) {
      return os_failure(errno);
    }
    // Done also for a folder that another process made, since that process may not have flushed
    // it.
    RORO_TRY(sync_folder(folder_of(*it), files));
  }
  return {};
}

// --- Renaming --------------------------------------------------------------------------------

Result<Claim> rename_without_replacing(const fs::path &from, const fs::path &to,
                                       FileSystem &files) {
  Result<Claim> moved = Claim::made;
  if (files.rename_noreplace(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str()) != 0) {
    if (errno == EEXIST) return Claim::name_taken;
    if (!refuses_noreplace(errno)) return os_failure(errno);
    moved = link_then_unlink(from, to, files);
    // Neither a failure nor a taken name moved anything, so there is nothing to flush.
    if (!moved || *moved == Claim::name_taken) return moved;
  }
  RORO_TRY(sync_folders_of(from, to, files));
  return moved;
}

Status rename_replacing(const fs::path &from, const fs::path &to, FileSystem &files) {
  if (files.rename(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str()) != 0) return os_failure(errno);
  return sync_folders_of(from, to, files);
}

// --- Identity, space and canonical names -----------------------------------------------------

Result<FileIdentity> identity_of(const FileDescriptor &file) {
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return os_failure(errno);
  return identity_from(info);
}

Result<std::optional<FileIdentity>> identity_at(const fs::path &path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    // Only a missing entry counts as absent; a plain file standing where a folder is needed gives
    // ENOTDIR and is an error.
    if (errno == ENOENT) return std::optional<FileIdentity>();
    return os_failure(errno);
  }
  return std::optional<FileIdentity>(identity_from(info));
}

namespace {

// f_bavail leaves out the blocks reserved for privileged users and is counted in units of
// f_frsize: 1,000 blocks of 4,096 bytes give 4,096,000. A product too large for 64 bits becomes
// the largest value instead of wrapping to a small one.
std::uint64_t writable_bytes(const struct statvfs &info) {
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(info.f_bavail),
                             static_cast<std::uint64_t>(info.f_frsize), &bytes)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return bytes;
}

}  // namespace

Result<std::uint64_t> free_space(const fs::path &path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return os_failure(errno);
  return writable_bytes(info);
}

Result<std::uint64_t> free_space(const FileDescriptor &folder) {
  struct statvfs info {};
  if (::fstatvfs(folder.get(), &info) != 0) return os_failure(errno);
  return writable_bytes(info);
}

Result<fs::path> canonical_path(const fs::path &path) {
  // Given null, realpath allocates the result itself; the unique_ptr frees it with free, even if
  // making the path throws.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return os_failure(errno);
  return fs::path(resolved.get());
}

// --- Folders and lookups beneath them --------------------------------------------------------

Result<FileDescriptor> open_folder(const fs::path &path) {
  // O_NOFOLLOW concerns the last name only; links higher up in the path are followed.
  int fd = ::open(path.c_str(), kFolderFlags);
  if (fd >= 0) return FileDescriptor(fd);
  int error_number = errno;
  if (error_number == ENOTDIR && is_link_at(AT_FDCWD, path.c_str())) {
    return through_link(path.string());
  }
  return os_failure(error_number);
}

Result<FileDescriptor> open_file_beneath(const FileDescriptor &folder, std::string_view relative,
                                         FileSystem &files) {
  return open_beneath(folder, relative, kReadFlags, files);
}

Result<NewFile> create_file_beneath(const FileDescriptor &folder, std::string_view relative,
                                    FileSystem &files) {
  auto names = names_beneath(relative);
  if (!names) return std::move(names).take_error();
  // With no names left, the path means the folder itself, which cannot be created as a file.
  if (names->empty()) return os_failure(EISDIR);
  int fd = open_names_beneath(folder.get(), *names, kCreateFlags, files);
  // Tested before the general failures, so a taken name stays an outcome the caller can act on.
  if (fd == -EEXIST) return NewFile{};
  if (fd < 0) return beneath_failure(-fd, relative, link_on_the_way(folder.get(), *names));
  return NewFile{Claim::made, FileDescriptor(fd)};
}

Result<FileDescriptor> open_folder_beneath(const FileDescriptor &folder, std::string_view relative,
                                           FileSystem &files) {
  return open_beneath(folder, relative, kFolderFlags, files);
}

Result<FileDescriptor> create_folders_beneath(const FileDescriptor &folder,
                                              std::string_view relative, FileSystem &files) {
  auto names = names_beneath(relative);
  if (!names) return std::move(names).take_error();
  // Opens the folder a second time, so that `current` can be replaced and closed while the
  // caller's descriptor stays open. With no names, this one is the result.
  FileDescriptor current(files.open(folder.get(), ".", kFolderFlags, 0));
  if (!current.is_open()) return os_failure(errno);
  for (const auto &name : *names) {
    // EEXIST does not tell what is there; the open below decides, as it refuses links and anything
    // that is not a folder. Folders already made stay when a later step fails.
    if (files.make_folder(current.get(), name.c_str(), kFolderMode) != 0 && errno != EEXIST) {
      return os_failure(errno);
    }
    FileDescriptor next(files.open(current.get(), name.c_str(), kFolderFlags, 0));
    if (!next.is_open()) {
      // Saved before is_link_at, whose own call may change errno.
      int error_number = errno;
      return beneath_failure(error_number, relative, is_link_at(current.get(), name.c_str()));
    }
    current = std::move(next);
  }
  // Unlike create_folders, this flushes nothing: a caller that needs the new folders to survive a
  // power loss has to flush them itself.
  return current;
}

}  // namespace roro::platform
