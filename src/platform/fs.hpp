// Durable file operations and safe lookups on the local file system.
//
// Promises:
// - Every failure is a Result holding the system's sentence, "{message} (os error {N})", except
//   the refusals "Refused a path that leaves its folder: {path}" and "Refused a path through a
//   symbolic link: {path}", and "Could not write the whole file" for a write that made no progress.
// - Renames return only once the move is on disk: the folders involved are flushed after it.
//   An error reported by that flush comes after the move, so the entry then already has its new
//   name.
// - Folders made by create_folders are on disk when it returns: the folder holding each new one is
//   flushed after it, so a power loss cannot take back a folder that a later save relies on.
// - Operations that never replace an entry report a taken name as Claim::name_taken rather than as
//   an error, so callers can try another name; nothing was changed in that case.
// - The *_beneath lookups resolve a relative name (for example one sent by a peer) strictly inside
//   an open folder: no absolute name, no "..", and no symbolic link at any component.
// - Every call that can lose data goes through the FileSystem given (the kernel by default).
// - Saving a whole file safely is safe_save.hpp's job.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "platform/file_system.hpp"
#include "runtime/result.hpp"

struct stat;

namespace roro::platform {

// Owns one open file descriptor and closes it when dropped.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(FileDescriptor &&other) noexcept : fd_(other.release()) {}
  FileDescriptor &operator=(FileDescriptor &&other) noexcept;
  FileDescriptor(const FileDescriptor &) = delete;
  FileDescriptor &operator=(const FileDescriptor &) = delete;

  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  int release();
  // Closes now and reports the error the destructor would swallow (a network file system may
  // report a failed write only here).
  Status close();

 private:
  int fd_ = -1;
};

enum class Claim { made, name_taken };

// A file created under a name that was free; `file` is open for writing only when claim is made.
struct NewFile {
  Claim claim = Claim::name_taken;
  FileDescriptor file;
};

enum class EntryKind { file, folder, symlink, other };

// What tells one file (or folder) and one version of it apart. Device and inode name the entry and
// survive renames; size and modification time change with its content.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t modified_ns = 0;  // nanoseconds since the Unix epoch
  std::uint64_t size = 0;
  EntryKind kind = EntryKind::other;

  bool operator==(const FileIdentity &) const = default;
};

// Writing.
Result<NewFile> create_new_file(const std::filesystem::path &path,
                                FileSystem &files = system_file_system());
Result<FileDescriptor> open_for_reading(const std::filesystem::path &path);  // follows links
// One read of up to into.size() bytes at the file's offset, made again when a signal cut it short:
// the count read (0 at the end of the file) or the OS error text.
Result<std::size_t> read_some(const FileDescriptor &file, std::span<std::uint8_t> into);
// read_some at `offset`, leaving the file's offset where it was.
Result<std::size_t> read_some_at(const FileDescriptor &file, std::span<std::uint8_t> into, std::uint64_t offset);
Status write_all(const FileDescriptor &file, std::string_view bytes,
                 FileSystem &files = system_file_system());
Status sync_file(const FileDescriptor &file, FileSystem &files = system_file_system());
// write_all with each write made by FileSystem::write_synced: it returns once the bytes are on
// disk, as write_all followed by sync_file would.
Status write_all_synced(const FileDescriptor &file, std::string_view bytes,
                        FileSystem &files = system_file_system());
// Removes a file (never a folder); a name that is already gone is no error.
Status remove_file(const std::filesystem::path &path, FileSystem &files = system_file_system());

// Flushes a folder's own entries (names created, renamed or removed in it) to disk. File systems
// that cannot flush a folder at all are taken as done.
Status sync_folder(const std::filesystem::path &folder, FileSystem &files = system_file_system());
// Creates `path` and every missing folder above it, flushing the folder that holds each one made.
Status create_folders(const std::filesystem::path &path, FileSystem &files = system_file_system());

// Renaming; source and target normally share a folder. Falls back to link-then-unlink where the
// file system refuses the no-replace rename; a failure leaves the source in place.
Result<Claim> rename_without_replacing(const std::filesystem::path &from,
                                       const std::filesystem::path &to,
                                       FileSystem &files = system_file_system());
Status rename_replacing(const std::filesystem::path &from, const std::filesystem::path &to,
                        FileSystem &files = system_file_system());

// Identity, space and canonical names.
Result<FileIdentity> identity_of(const FileDescriptor &file);
// The identity in what a stat call answered.
FileIdentity identity_from(const struct ::stat &info);
// Does not follow a final symbolic link; empty when nothing has that name.
Result<std::optional<FileIdentity>> identity_at(const std::filesystem::path &path);
// Bytes an unprivileged user may still write on the file system holding `path`.
Result<std::uint64_t> free_space(const std::filesystem::path &path);
// The same for the file system holding an open folder, without looking its name up again.
Result<std::uint64_t> free_space(const FileDescriptor &folder);
// Absolute, with every link, "." and ".." resolved; the path must exist.
Result<std::filesystem::path> canonical_path(const std::filesystem::path &path);

// Opens the folder itself; a symbolic link standing at `path` is refused, so callers that accept a
// linked folder pass its canonical path.
Result<FileDescriptor> open_folder(const std::filesystem::path &path);

// Lookups beneath an open folder. `relative` uses "/" between names; empty names and "." are
// skipped, so "" and "." name the folder itself.
Result<FileDescriptor> open_file_beneath(const FileDescriptor &folder, std::string_view relative,
                                         FileSystem &files = system_file_system());
Result<NewFile> create_file_beneath(const FileDescriptor &folder, std::string_view relative,
                                    FileSystem &files = system_file_system());
Result<FileDescriptor> open_folder_beneath(const FileDescriptor &folder, std::string_view relative,
                                           FileSystem &files = system_file_system());
// Creates every missing folder on the way and opens the last one.
Result<FileDescriptor> create_folders_beneath(const FileDescriptor &folder,
                                              std::string_view relative,
                                              FileSystem &files = system_file_system());

}  // namespace roro::platform
