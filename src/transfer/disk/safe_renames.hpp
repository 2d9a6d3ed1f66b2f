// Moving a finished temporary file onto its final name inside a destination folder.
//
// Promises:
// - `from` and `to` are "/"-separated paths relative to `root` (a trusted folder, itself not a link), resolved beneath
//   root without following a symbolic link at any component and without leaving it: a link on the way refuses the
//   move with "Refused a path through a symbolic link: {path}", a ".." or an absolute path with "Refused a path that
//   leaves its folder: {path}", and nothing is moved;
// - rename_without_replacing never replaces: a taken final name fails with the system's "File exists (os error 17)"
//   and both files keep their content. rename_replacing replaces a file at `to`, never a folder;
// - both return only once the move is durable. A failure of the flush after the move leaves the file under its new
//   name; any earlier failure leaves the temporary in place and the target untouched. Failures are the system's
//   sentence, "{message} (os error {N})";
// - NoReplaceMoves makes many such moves beneath one root for a caller that has already made each file's data
//   durable; nothing is flushed until flush(), and a move is durable only once that flush has succeeded.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "platform/fs.hpp"
#include "runtime/result.hpp"

namespace roro::transfer {

Status rename_without_replacing(const std::filesystem::path &root, std::string_view from, std::string_view to);
Status rename_replacing(const std::filesystem::path &root, std::string_view from, std::string_view to);

// As rename_without_replacing, for two names in one folder already opened beneath the root, with
// the moved file already open and known by the device and inode its descriptor showed (`held`),
// its data already flushed by the caller: the move is made durable by flushing the folder.
// `relative` is the folder's path below the root, quoted by a refusal. A name `from` that is no
// longer that file is refused as a path through a link when it is one, else with the system's "No
// such file" text. Answers the moved file's identity as its name showed it just before the move
// (the same file, whose descriptor would show the same; a move changes none of it).
Result<platform::FileIdentity> rename_in_folder(const platform::FileDescriptor &folder, std::string_view relative,
                                                std::string_view from, std::string_view to,
                                                const platform::FileIdentity &held);

// Every move has rename_without_replacing's checks and never replaces; flush() flushes once each folder that gained
// a name, and each folder the caller names with note_folder.
class NoReplaceMoves {
 public:
  static Result<NoReplaceMoves> open(const std::filesystem::path &root);

  // As rename_without_replacing, without its flushes.
  Status move(std::string_view from, std::string_view to);
  // A folder (relative to root) that gained an entry by other means, flushed with the moves.
  Status note_folder(std::string_view relative);
  // Flushes each folder noted or moved into once; the moves are durable when it succeeds.
  Status flush();

 private:
  explicit NoReplaceMoves(platform::FileDescriptor root) : root_(std::move(root)) {}
  Result<const platform::FileDescriptor *> folder(std::string_view relative, std::string_view whole);

  platform::FileDescriptor root_;
  std::map<std::string, platform::FileDescriptor, std::less<>> folders_;  // opened beneath root
};

}  // namespace roro::transfer
