#include "platform/fs.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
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
constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
constexpr unsigned kFileMode = 0666;
constexpr unsigned kFolderMode = 0777;

Error os_failure(int error_number) { return fail(os_error_text(error_number)); }

int system_rename_noreplace(int from_dir, const char *from, int to_dir, const char *to) {
  return ::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE);
}

int system_open_beneath(int dir, const char *relative, int flags, unsigned mode) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;  // openat2 refuses a mode it would not use
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  return static_cast<int>(::syscall(SYS_openat2, dir, relative, &how, sizeof how));
}

fs::path folder_of(const fs::path &path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

Status sync_folder(const fs::path &folder) {
  FileDescriptor handle(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!handle.is_open()) return os_failure(errno);
  // Some network and FUSE file systems cannot flush a folder at all; there is nothing more to
  // wait for on those, and the move itself already happened.
  if (::fsync(handle.get()) != 0 && errno != EINVAL) return os_failure(errno);
  return handle.close();
}

Status sync_folders_of(const fs::path &from, const fs::path &to) {
  fs::path to_folder = folder_of(to);
  RORO_TRY(sync_folder(to_folder));
  fs::path from_folder = folder_of(from);
  if (from_folder.lexically_normal() == to_folder.lexically_normal()) return {};
  return sync_folder(from_folder);
}

// The older no-replace form: a second name appears only if none existed, then the first goes.
Result<Claim> link_then_unlink(const fs::path &from, const fs::path &to) {
  if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) {
    if (errno == EEXIST) return Claim::name_taken;
    return os_failure(errno);
  }
  if (::unlinkat(AT_FDCWD, from.c_str(), 0) != 0) {
    int error_number = errno;
    ::unlinkat(AT_FDCWD, to.c_str(), 0);  // leave the source as the only name, as a failed rename
    return os_failure(error_number);
  }
  return Claim::made;
}

bool refuses_noreplace(int error_number) {
  return error_number == EINVAL || error_number == ENOSYS || error_number == EOPNOTSUPP;
}

Result<std::string> random_suffix() {
  unsigned char bytes[8];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    return os_failure(errno);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : bytes) {
    text += kHex[byte >> 4];
    text += kHex[byte & 0xF];
  }
  return text;
}

// A hidden name in the target's folder, so the final rename never crosses file systems.
Result<fs::path> temporary_beside(const fs::path &target) {
  auto suffix = random_suffix();
  if (!suffix) return std::move(suffix).take_error();
  return folder_of(target) / ("." + target.filename().string() + "." + *suffix + ".tmp");
}

Status write_synced(NewFile &created, std::string_view bytes) {
  RORO_TRY(write_all(created.file, bytes));
  RORO_TRY(sync_file(created.file));
  return created.file.close();
}

EntryKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::file;
  if (S_ISDIR(mode)) return EntryKind::folder;
  if (S_ISLNK(mode)) return EntryKind::symlink;
  return EntryKind::other;
}

FileIdentity identity_from(const struct stat &info) {
  FileIdentity identity;
  identity.device = info.st_dev;
  identity.inode = info.st_ino;
  identity.modified_ns =
      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
  identity.size = static_cast<std::uint64_t>(info.st_size);
  identity.kind = kind_of(info.st_mode);
  return identity;
}

// --- Lookups beneath a folder ---------------------------------------------------------------

Error leaves_folder(std::string_view relative) {
  return fail("Refused a path that leaves its folder: " + std::string(relative));
}

Error through_link(std::string_view relative) {
  return fail("Refused a path through a symbolic link: " + std::string(relative));
}

bool is_link_at(int dir, const char *name) {
  struct stat info {};
  return ::fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

// Opening a link as a folder fails with ENOTDIR rather than ELOOP; look for the link so the
// refusal says what it is. Each prefix examined ends in a real folder, so this follows nothing.
bool link_on_the_way(int folder, const std::vector<std::string> &names) {
  std::string prefix;
  for (const auto &name : names) {
    prefix += prefix.empty() ? name : "/" + name;
    if (is_link_at(folder, prefix.c_str())) return true;
  }
  return false;
}

Error beneath_failure(int error_number, std::string_view relative, bool link_found) {
  if (error_number == ELOOP || (error_number == ENOTDIR && link_found)) {
    return through_link(relative);
  }
  if (error_number == EXDEV) return leaves_folder(relative);
  return os_failure(error_number);
}

Result<std::vector<std::string>> names_beneath(std::string_view relative) {
  if (relative.starts_with('/')) return leaves_folder(relative);
  // The system would read a name only up to a NUL byte, which could turn "..\0x" into "..".
  if (relative.find('\0') != std::string_view::npos) return os_failure(EINVAL);
  std::vector<std::string> names;
  std::size_t start = 0;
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
  if (names.empty()) return ".";
  std::string text;
  for (const auto &name : names) {
    if (!text.empty()) text += '/';
    text += name;
  }
  return text;
}

// Each step opens one plain name without following a link, so nothing can lead outside.
int walk_beneath(int folder, const std::vector<std::string> &names, int flags, unsigned mode) {
  FileDescriptor current;
  int dir = folder;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    int fd = ::openat(dir, names[i].c_str(), kFolderFlags);
    if (fd < 0) return -errno;
    current = FileDescriptor(fd);
    dir = fd;
  }
  const char *last = names.empty() ? "." : names.back().c_str();
  int fd = ::openat(dir, last, flags, mode);
  return fd >= 0 ? fd : -errno;
}

// A new descriptor, or the negated errno of the failure.
int open_names_beneath(int folder, const std::vector<std::string> &names, int flags,
                       const KernelCalls &calls) {
  unsigned mode = (flags & O_CREAT) != 0 ? kFileMode : 0;
  int fd = calls.open_beneath(folder, joined(names).c_str(), flags, mode);
  if (fd >= 0) return fd;
  if (errno == ENOSYS) return walk_beneath(folder, names, flags, mode);
  return -errno;
}

Result<FileDescriptor> open_beneath(const FileDescriptor &folder, std::string_view relative,
                                    int flags, const KernelCalls &calls) {
  auto names = names_beneath(relative);
  if (!names) return std::move(names).take_error();
  int fd = open_names_beneath(folder.get(), *names, flags, calls);
  if (fd < 0) return beneath_failure(-fd, relative, link_on_the_way(folder.get(), *names));
  return FileDescriptor(fd);
}

}  // namespace

// --- FileDescriptor --------------------------------------------------------------------------

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

FileDescriptor &FileDescriptor::operator=(FileDescriptor &&other) noexcept {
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
  int fd = release();
  if (fd >= 0 && ::close(fd) != 0) return os_failure(errno);
  return {};
}

const KernelCalls &system_kernel_calls() {
  static const KernelCalls calls{system_rename_noreplace, system_open_beneath};
  return calls;
}

// --- Writing ---------------------------------------------------------------------------------

Result<NewFile> create_new_file(const fs::path &path) {
  int fd = ::open(path.c_str(), kCreateFlags, kFileMode);
  if (fd < 0) {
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

Status write_all(const FileDescriptor &file, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(file.get(), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    if (written == 0) return fail("Could not write the whole file");
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

Status sync_file(const FileDescriptor &file) {
  if (::fsync(file.get()) != 0) return os_failure(errno);
  return {};
}

Status write_file_atomically(const fs::path &target, std::string_view bytes) {
  if (!target.has_filename()) return os_failure(EISDIR);
  auto temporary = temporary_beside(target);
  if (!temporary) return std::move(temporary).take_error();
  auto created = create_new_file(*temporary);
  if (!created) return std::move(created).take_error();
  if (created->claim == Claim::name_taken) return os_failure(EEXIST);
  Status done = write_synced(*created, bytes);
  if (done) done = rename_replacing(*temporary, target);
  if (!done) ::unlink(temporary->c_str());
  return done;
}

// --- Renaming --------------------------------------------------------------------------------

Result<Claim> rename_without_replacing(const fs::path &from, const fs::path &to,
                                       const KernelCalls &calls) {
  Result<Claim> moved = Claim::made;
  if (calls.rename_noreplace(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str()) != 0) {
    if (errno == EEXIST) return Claim::name_taken;
    if (!refuses_noreplace(errno)) return os_failure(errno);
    moved = link_then_unlink(from, to);
    if (!moved || *moved == Claim::name_taken) return moved;
  }
  RORO_TRY(sync_folders_of(from, to));
  return moved;
}

Status rename_replacing(const fs::path &from, const fs::path &to) {
  if (::renameat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str()) != 0) return os_failure(errno);
  return sync_folders_of(from, to);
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
    if (errno == ENOENT) return std::optional<FileIdentity>();
    return os_failure(errno);
  }
  return std::optional<FileIdentity>(identity_from(info));
}

Result<std::uint64_t> free_space(const fs::path &path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return os_failure(errno);
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(info.f_bavail),
                             static_cast<std::uint64_t>(info.f_frsize), &bytes)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return bytes;
}

Result<fs::path> canonical_path(const fs::path &path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return os_failure(errno);
  return fs::path(resolved.get());
}

// --- Folders and lookups beneath them --------------------------------------------------------

Result<FileDescriptor> open_folder(const fs::path &path) {
  int fd = ::open(path.c_str(), kFolderFlags);
  if (fd >= 0) return FileDescriptor(fd);
  int error_number = errno;
  if (error_number == ENOTDIR && is_link_at(AT_FDCWD, path.c_str())) {
    return through_link(path.string());
  }
  return os_failure(error_number);
}

Result<FileDescriptor> open_file_beneath(const FileDescriptor &folder, std::string_view relative,
                                         const KernelCalls &calls) {
  return open_beneath(folder, relative, kReadFlags, calls);
}

Result<NewFile> create_file_beneath(const FileDescriptor &folder, std::string_view relative,
                                    const KernelCalls &calls) {
  auto names = names_beneath(relative);
  if (!names) return std::move(names).take_error();
  if (names->empty()) return os_failure(EISDIR);
  int fd = open_names_beneath(folder.get(), *names, kCreateFlags, calls);
  if (fd == -EEXIST) return NewFile{};
  if (fd < 0) return beneath_failure(-fd, relative, link_on_the_way(folder.get(), *names));
  return NewFile{Claim::made, FileDescriptor(fd)};
}

Result<FileDescriptor> open_folder_beneath(const FileDescriptor &folder, std::string_view relative,
                                           const KernelCalls &calls) {
  return open_beneath(folder, relative, kFolderFlags, calls);
}

Result<FileDescriptor> create_folders_beneath(const FileDescriptor &folder,
                                              std::string_view relative) {
  auto names = names_beneath(relative);
  if (!names) return std::move(names).take_error();
  FileDescriptor current(::openat(folder.get(), ".", kFolderFlags));
  if (!current.is_open()) return os_failure(errno);
  for (const auto &name : *names) {
    if (::mkdirat(current.get(), name.c_str(), kFolderMode) != 0 && errno != EEXIST) {
      return os_failure(errno);
    }
    FileDescriptor next(::openat(current.get(), name.c_str(), kFolderFlags));
    if (!next.is_open()) {
      int error_number = errno;
      return beneath_failure(error_number, relative, is_link_at(current.get(), name.c_str()));
    }
    current = std::move(next);
  }
  return current;
}

}  // namespace roro::platform
