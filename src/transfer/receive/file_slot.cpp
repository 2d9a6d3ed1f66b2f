#include "transfer/receive/file_slot.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/os_error.hpp"
#include "transfer/disk/destination_file.hpp"
#include "transfer/disk/digests.hpp"
#include "transfer/disk/numbered_copy_names.hpp"
#include "transfer/disk/relative_paths.hpp"
#include "transfer/failure_texts.hpp"
#include "transfer/receive/checkpoint.hpp"

// How the file slot is prepared, in full:
//
// prepare_file_slot decides once per file where it is staged and committed, and answers how much of it is already
// safely on disk:
// - a file whose name is free is committed under it; one whose name holds a regular file of the same size waits for the
//   same-name review; a folder, a link, a special file or a file of another size at the name sends it to the first free
//   numbered name, without asking;
// - its temporary file is ".dirirodevuvoro-{hex SHA-256 of "job_id:path"}.part" in the folder of its final name, the
//   same name on every attempt, so an interrupted file is found again;
// - an entry for the same path and size is kept; another size replaces it, and the old temporary file is removed
//   (inside the receive folder only) unless the old file was completed;
// - both paths must stay in the folder the relative path names below the receive root, with no link on the way:
//   "Pre-transfer checks need attention: Checkpoint file is outside its approved destination", or
//   check_destination_file's refusal;
// - the offset is what the temporary file holds, but never more than its recorded synced length (bytes past it may not
//   have reached the disk before a crash) nor the announced size; the writer truncates the temporary file to the offset
//   before it appends. A completed file answers its whole size; a completed file that is gone or changed size is
//   received again;
// - a same-name commit cut off after its move is found complete when the final file proves its digest; one cut off
//   before keeps its recorded decision for the commit to carry out;
// - the entry is saved (one journal line) only when it is new or changed;
// - each name in the file's folder is looked at once per preparation.
// A failure leaves the in-memory checkpoint with the changes made before it.

namespace roro::transfer {
namespace fs = std::filesystem;
using records::ReceiveCheckpoint;
using records::ReceiveCheckpointEntry;

namespace {

std::optional<platform::FileIdentity> look_at(const fs::path &path) {
  auto found = platform::identity_at(path);
  if (!found) return std::nullopt;
  return *found;
}

bool is_regular_file_of(const fs::path &path, std::uint64_t size) {
  auto found = look_at(path);
  return found && found->kind == platform::EntryKind::file && found->size == size;
}

Error outside_destination() { return fail(needs_attention(kCheckpointFileOutside)); }

// What stands at `name` in an open folder, without following a link: none when nothing does,
// else the system's error number or the entry's kind and size.
struct Standing {
  int error = 0;
  platform::EntryKind kind = platform::EntryKind::other;
  std::uint64_t size = 0;
};

// A path spelled plainly: the text of its folder part and its name, when the text has a folder
// part below the top, no empty, "." or ".." component and no trailing separator, so that these
// are the texts of the path's parent and file name; none otherwise (the general rules apply).
struct PlainSplit {
  std::string_view parent;
  std::string_view name;
};

bool plain_components(std::string_view text) {
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view component = text.substr(start, end - start);
    if (component.empty() || component == "." || component == "..") return false;
    if (end == text.size()) return true;
    start = end + 1;
  }
}

std::optional<PlainSplit> plain_split(std::string_view text) {
  const std::size_t slash = text.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  if (!plain_components(text.front() == '/' ? text.substr(1) : text)) return std::nullopt;
  return PlainSplit{text.substr(0, slash), text.substr(slash + 1)};
}

// `name` in the folder `parent`, joined as a path would join them.
std::string joined(std::string_view parent, std::string_view name) {
  std::string path(parent);
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

// The file's path below the receive root, as text: check_destination_path_safe's verdict on the
// relative path, and the text its answer would have (the root joined with the path as a path
// joins them), without taking the root apart on every file.
Result<std::string> destination_text(const fs::path &receive_root, std::string_view relative_path) {
  // The usual path, plain names joined by "/" with no backslash and no drive prefix, is one that
  // check_destination_path_safe accepts: it is joined without building the path it would answer.
  const bool drive = relative_path.size() >= 2 && relative_path[1] == ':';
  if (!receive_root.empty() && !relative_path.empty() && !drive &&
      relative_path.find('\\') == std::string_view::npos && plain_components(relative_path)) {
    return joined(receive_root.native(), relative_path);
  }
  auto checked = check_destination_path_safe(fs::path(), relative_path);
  if (!checked) return fail(checked.error());
  if (relative_path.empty()) return receive_root.native();
  if (receive_root.empty()) return checked->native();
  return joined(receive_root.native(), relative_path);
}

// The folder that `relative_path` names its file in, created below the receive root without
// following a link at any step: its canonical path and the open folder. A link on the way means a
// file of the transfer would land outside the receive folder.
struct TargetFolder {
  std::string path;  // canonical
  const platform::FileDescriptor *folder = nullptr;
  // What one preparation found at names in the folder: each name is looked at once per file.
  std::vector<std::pair<std::string, std::optional<Standing>>> seen;
};

// `target` is the file's path as destination_text answered it.
Result<TargetFolder> target_folder(ReceiveFolders &folders, const fs::path &receive_root,
                                   std::string_view relative_path, const std::string &target) {
  std::string relative;
  if (!receive_root.empty() && !relative_path.empty() && plain_components(relative_path)) {
    // A plain relative path names its folder by the text before its last separator.
    const std::size_t slash = relative_path.rfind('/');
    if (slash != std::string_view::npos) relative.assign(relative_path.substr(0, slash));
  } else {
    const fs::path target_path(target);
    const fs::path parent = target_path.parent_path();
    if (parent.empty() || target_path == receive_root) return fail(std::string(kMissingExpectedParent));
    const fs::path below = parent.lexically_relative(receive_root);
    relative = below == "." ? std::string() : below.string();
  }
  auto root = folders.root();
  if (!root) return fail(root.error());
  auto made = folders.folder(relative);
  if (!made) {
    if (made.error().rfind("Refused a path", 0) == 0) return outside_destination();
    return fail(made.error());
  }
  TargetFolder folder{relative.empty() ? (*root)->native() : joined((*root)->native(), relative), *made, {}};
  if (auto found = folders.take_found_name()) {
    std::optional<Standing> standing;
    if (found->file_size) standing = Standing{0, platform::EntryKind::file, *found->file_size};
    folder.seen.emplace_back(std::move(found->name), standing);
  }
  return folder;
}

std::optional<Standing> standing_in(const platform::FileDescriptor &folder, const std::string &name) {
  struct stat info{};
  if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return Standing{errno};
  }
  platform::EntryKind kind = S_ISREG(info.st_mode)   ? platform::EntryKind::file
                             : S_ISDIR(info.st_mode) ? platform::EntryKind::folder
                             : S_ISLNK(info.st_mode) ? platform::EntryKind::symlink
                                                     : platform::EntryKind::other;
  return Standing{0, kind, static_cast<std::uint64_t>(info.st_size)};
}

// What stands at `name` in the target folder, looked at once per preparation.
std::optional<Standing> standing_in(TargetFolder &target, std::string_view name) {
  for (const auto &[seen, standing] : target.seen) {
    if (seen == name) return standing;
  }
  std::string own(name);
  auto standing = standing_in(*target.folder, own);
  target.seen.emplace_back(std::move(own), standing);
  return standing;
}

// The name of `path` when the path lies directly in the target folder, spelled plainly or not.
std::optional<std::string> name_in(const TargetFolder &target, std::string_view path) {
  if (auto split = plain_split(path); split && split->parent == target.path) return std::string(split->name);
  const fs::path file(path);
  if (!file.has_parent_path() || !same_folder(file.parent_path(), target.path)) return std::nullopt;
  return file.filename().string();
}

// A file's kind and size, looked up in the target folder when the file lies directly in it.
std::optional<platform::FileIdentity> look_at(TargetFolder &target, std::string_view file) {
  const auto name = name_in(target, file);
  if (!name) return look_at(fs::path(file));
  auto standing = standing_in(target, *name);
  if (!standing || standing->error != 0) return std::nullopt;
  platform::FileIdentity identity;
  identity.kind = standing->kind;
  identity.size = standing->size;
  return identity;
}

// Both files of an entry must lie directly in the target folder and be plain files or nothing.
// A parent spelled as the folder's own canonical path is that folder, and the file is looked at
// in the open folder; any other spelling is resolved first.
Status check_confined(TargetFolder &target, const ReceiveCheckpointEntry &entry) {
  for (const std::string *path : {&entry.final_path, &entry.temporary_path}) {
    if (const auto name = name_in(target, *path)) {
      auto standing = standing_in(target, *name);
      if (standing && standing->error != 0) {
        return fail(needs_attention("Cannot inspect destination file: " + platform::os_error_text(standing->error)));
      }
      if (standing && standing->kind != platform::EntryKind::file) {
        return fail(needs_attention("Unsafe file/link at " + *path));
      }
      continue;
    }
    const fs::path file(*path);
    if (!file.has_parent_path()) return outside_destination();
    auto parent = platform::canonical_path(file.parent_path());
    if (!parent || !same_folder(*parent, target.path)) return outside_destination();
    RORO_TRY(check_destination_file(file));
  }
  return {};
}

// Where a new file goes, and whether it waits for the same-name review.
void choose_final_name(TargetFolder &folder, const std::string &target, std::uint64_t size,
                       ReceiveCheckpointEntry &entry) {
  auto existing = look_at(folder, target);
  entry.needs_review = existing && existing->kind == platform::EntryKind::file && existing->size == size;
  entry.final_path = !existing || entry.needs_review ? target : next_free_copy_path(fs::path(target)).string();
}

// A same-name commit that moved its file before it was cut off: the final file proves it.
void finish_interrupted_commit(ReceiveCheckpointEntry &entry, std::uint64_t size) {
  if (entry.completed || !entry.commit_started || look_at(entry.temporary_path)) return;
  const fs::path final_path(entry.final_path);
  if (!is_regular_file_of(final_path, size)) return;
  if (entry.sha256) {
    auto digest = verify_file_digest(final_path, size);
    if (!digest || *digest != *entry.sha256) return;
  }
  entry.completed = true;
  entry.commit_started = false;
  entry.commit_choice.reset();
}

std::uint64_t resume_offset(TargetFolder &folder, const ReceiveCheckpointEntry &entry, std::uint64_t size) {
  if (entry.completed) return size;
  auto temporary = look_at(folder, entry.temporary_path);
  if (!temporary) return 0;
  return std::min({temporary->size, entry.synced_length.value_or(temporary->size), size});
}

}  // namespace

std::string name_of(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash + 1 < path.size()) return path.substr(slash + 1);
  return fs::path(path).filename().string();
}

std::string receiver_temporary_name(std::string_view job_id, std::string_view relative_path) {
  // The key "{job_id}:{relative_path}" is hashed as its three texts one after the other, without joining them.
  auto digest = platform::sha256_of_chunks(
      {platform::as_bytes(job_id), platform::as_bytes(std::string_view(":")), platform::as_bytes(relative_path)});
  std::string name;
  name.reserve(kReceiverTemporaryPrefix.size() + 64 + kReceiverTemporarySuffix.size());
  name += kReceiverTemporaryPrefix;
  if (digest) {
    name += platform::to_hex(*digest);
  } else {
    // SHA-256 over memory fails only when the crypto library itself is broken.
    name.append(64, '0');
  }
  name += kReceiverTemporarySuffix;
  return name;
}

namespace {

// Decides once where a file goes: its final name and its temporary file beside it. An earlier
// entry of another size is dropped with its partial data (a committed file stays where it is).
// `at` is where the file's path stands or would stand in the entries (their lower bound); it is
// left at the new entry.
using Entries = decltype(ReceiveCheckpoint::entries);
Result<TargetFolder> start_entry(ReceiveCheckpoint &checkpoint, ReceiveFolders &folders, const fs::path &receive_root,
                                 const records::TransferEntry &file, Entries::iterator &at) {
  if (at != checkpoint.entries.end() && at->first == file.path) {
    const ReceiveCheckpointEntry replaced = std::move(at->second);
    at = checkpoint.entries.erase(at);
    // Only inside the receive folder: the entry was read from disk.
    if (!replaced.completed) (void)remove_receive_temporary(receive_root, replaced.temporary_path);
  }
  auto target = destination_text(receive_root, file.path);
  if (!target) return fail(target.error());
  auto folder = target_folder(folders, receive_root, file.path, *target);
  if (!folder) return fail(folder.error());
  ReceiveCheckpointEntry entry;
  choose_final_name(*folder, *target, file.size, entry);
  const std::string temporary_name = receiver_temporary_name(checkpoint.job_id, file.path);
  if (auto split = plain_split(entry.final_path)) {
    entry.temporary_path = joined(split->parent, temporary_name);
  } else {
    entry.temporary_path = (fs::path(entry.final_path).parent_path() / temporary_name).string();
  }
  entry.size = file.size;
  entry.synced_length = 0;
  at = checkpoint.entries.emplace_hint(at, file.path, std::move(entry));
  return folder;
}

Result<ReceiverFileSlot> prepare_slot(ReceiveCheckpoint &checkpoint, ReceiveFolders &folders,
                                      const fs::path &receive_root, const records::TransferEntry &file,
                                      const std::string *source_identity,
                                      const std::function<Status(const std::string &)> &save) {
  auto kept = checkpoint.entries.lower_bound(file.path);
  const bool found = kept != checkpoint.entries.end() && kept->first == file.path;
  const bool is_new = !found || kept->second.size != file.size;
  // A new entry's folder was made on the way; it is not walked to again.
  Result<TargetFolder> target = fail(std::string(kMissingExpectedParent));
  if (is_new) {
    target = start_entry(checkpoint, folders, receive_root, file, kept);
    if (!target) return fail(target.error());
  }
  if (kept == checkpoint.entries.end() || kept->first != file.path) return fail(std::string(kCheckpointSaveFailed));
  ReceiveCheckpointEntry &entry = kept->second;
  std::optional<ReceiveCheckpointEntry> before;  // a new entry is saved whatever follows
  if (!is_new) before = entry;

  if (!is_new) {
    auto checked = destination_text(receive_root, file.path);
    if (!checked) return fail(checked.error());
    target = target_folder(folders, receive_root, file.path, *checked);
  }
  if (!target) return fail(target.error());
  RORO_TRY(check_confined(*target, entry));

  if (entry.completed && !is_regular_file_of(entry.final_path, file.size)) entry.completed = false;
  finish_interrupted_commit(entry, file.size);
  const std::uint64_t offset = resume_offset(*target, entry, file.size);
  if (source_identity) entry.source_sha256 = *source_identity;

  if (is_new || entry != *before) RORO_TRY(save(file.path));
  return ReceiverFileSlot{entry.final_path, entry.temporary_path, offset, entry.completed, target->folder};
}

}  // namespace

Result<const fs::path *> ReceiveFolders::root() {
  if (!canonical_) {
    auto resolved = platform::canonical_path(receive_root_);
    if (!resolved) return fail(resolved.error());
    canonical_ = std::move(*resolved);
  }
  return &*canonical_;
}

Result<const platform::FileDescriptor *> ReceiveFolders::folder(std::string_view relative) {
  if (!root_.is_open()) {
    auto resolved = root();
    if (!resolved) return std::move(resolved).take_error();
    auto opened = platform::open_folder(**resolved);
    if (!opened) return std::move(opened).take_error();
    root_ = std::move(*opened);
  }
  std::optional<Found> found = std::exchange(found_, std::nullopt);
  found_name_.reset();
  if (last_relative_ && *last_relative_ == relative && last_.is_open()) {
    if (found && found->folder == relative && found->device == last_device_ && found->inode == last_inode_) {
      found_name_ = std::move(found->name);
      return &last_;
    }
    // Still the folder the name leads to: not removed, moved or replaced since it was opened.
    const std::string name = relative.empty() ? std::string(".") : std::string(relative);
    struct stat info{};
    if (::fstatat(root_.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode) &&
        info.st_dev == last_device_ && info.st_ino == last_inode_) {
      return &last_;
    }
  }
  last_relative_.reset();
  auto made = platform::create_folders_beneath(root_, relative);
  if (!made) return std::move(made).take_error();
  struct stat info{};
  if (::fstat(made->get(), &info) != 0) return fail(platform::last_os_error_text());
  last_ = std::move(*made);
  last_device_ = info.st_dev;
  last_inode_ = info.st_ino;
  last_relative_ = std::string(relative);
  return &last_;
}

void ReceiveFolders::note_found(std::string_view relative_path, std::uint64_t device, std::uint64_t inode,
                                std::optional<std::uint64_t> file_size) {
  const std::size_t slash = relative_path.rfind('/');
  if (slash == std::string_view::npos) {
    found_.reset();  // the root is not looked at by name
    return;
  }
  found_ = Found{std::string(relative_path.substr(0, slash)), device, inode,
                 FoundName{std::string(relative_path.substr(slash + 1)), file_size}};
}

std::optional<ReceiveFolders::FoundName> ReceiveFolders::take_found_name() {
  return std::exchange(found_name_, std::nullopt);
}

Result<ReceiverFileSlot> prepare_file_slot(ReceiveCheckpoint &checkpoint, const fs::path &checkpoint_path,
                                                  const fs::path &receive_root, const records::TransferEntry &file) {
  ReceiveFolders folders(receive_root);
  auto save = [&](const std::string &path) { return persist_receive_checkpoint(checkpoint_path, checkpoint, path); };
  return prepare_slot(checkpoint, folders, receive_root, file, nullptr, save);
}

Result<ReceiverFileSlot> prepare_file_slot(ReceiveCheckpoint &checkpoint, ReceiveFolders &folders,
                                                  const records::TransferEntry &file,
                                                  const std::string &source_identity,
                                                  const std::function<Status(const std::string &)> &save) {
  // The folders were given the checkpoint's receive root: its path is taken from them.
  if (folders.receive_root().native() == checkpoint.receive_root) {
    return prepare_slot(checkpoint, folders, folders.receive_root(), file, &source_identity, save);
  }
  return prepare_slot(checkpoint, folders, fs::path(checkpoint.receive_root), file, &source_identity, save);
}

}  // namespace roro::transfer
