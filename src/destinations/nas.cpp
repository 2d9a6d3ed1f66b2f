/*
 * Ties each saved folder to an identity read from the system and compares that identity again
 * around work done in it. Saving runs from the name check through the canonical path and identity
 * to a write probe, and only then does the record reach the list. The identity combines facts of
 * the opened folder with the matching line of the process's mount table. Probing and creating
 * subfolders both begin with the identity check and repeat it as they go, because a share can be
 * unmounted or replaced at any moment. The functions that work on the saved list touch no disk, so
 * they can run briefly under the caller's lock.
 */
#include "destinations/nas.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "destinations/disk.hpp"
#include "destinations/names.hpp"
#include "platform/fs.hpp"
#include "platform/os_error.hpp"
#include "platform/random.hpp"
#include "runtime/failure_marks.hpp"
#include "state/job_places.hpp"

namespace roro::destinations {
namespace fs = std::filesystem;
using records::MountedNas;
using records::NasStatus;

namespace {

// Counted in code points after trimming, so 64 emoji of one code point each are accepted although
// they take 256 bytes.
constexpr std::size_t kMaxNameCharacters = 64;
constexpr std::string_view kCheckFileContent = "Rorozavari destination check\n";

const std::string kNameRule = "Use a NAS name between 1 and 64 characters without control characters";
const std::string kNotRegular = "The saved location is no longer a regular folder";
const std::string kBecameLinked = "The saved folder became a linked location";
const std::string kRedirected = "The saved folder was redirected";
const std::string kVolumeChanged =
    "The folder or mounted volume changed. Reconnect it explicitly in Connections";
const std::string kReadyDetail = "Folder found. Write access is checked before copying.";
const std::string kVerifiedDetail = "Write access verified. Ready for a verified copy.";

// --- The name ---------------------------------------------------------------------------------

// The name trimmed of Unicode white space at both ends, or the naming rule's refusal.
Result<std::string> checked_name(std::string_view name) {
  icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  int32_t begin = 0;
  int32_t end = text.length();
  while (begin < end && u_isUWhiteSpace(text.char32At(begin))) begin = text.moveIndex32(begin, 1);
  while (end > begin && u_isUWhiteSpace(text.char32At(end - 1))) end = text.moveIndex32(end, -1);
  // `trimmed` may share the buffer of `text` instead of copying it, so `text` must stay unchanged
  // until the UTF-8 copy is made.
  icu::UnicodeString trimmed = text.tempSubStringBetween(begin, end);
  std::size_t characters = static_cast<std::size_t>(trimmed.countChar32());
  // A name of white space alone is trimmed to nothing and refused here.
  if (characters == 0 || characters > kMaxNameCharacters) return fail(kNameRule);
  for (int32_t i = 0; i < trimmed.length(); i = trimmed.moveIndex32(i, 1)) {
    if (is_control_character(static_cast<char32_t>(trimmed.char32At(i)))) return fail(kNameRule);
  }
  std::string utf8;
  trimmed.toUTF8String(utf8);
  return utf8;
}

// --- The identity -----------------------------------------------------------------------------

struct MountEntry {
  std::string type;
  std::string source;
};

// Which line of the mount table holds the folder: by mount id where the kernel reports one, else
// by device number (which a btrfs subvolume does not share with its mount).
struct MountKey {
  std::optional<std::uint64_t> mount_id;
  std::string device;  // "major:minor"
};

// The file system type and source of the mount, as the mount table of this process's mount
// namespace lists them (still escaped: "\040" for a blank, and so on).
Result<MountEntry> mount_entry_for(const MountKey &key) {
  // Read afresh on every call, since mounts can change between two checks.
  std::ifstream table("/proc/self/mountinfo");
  if (!table) return fail(platform::os_error_text(ENOENT));
  const std::string wanted_id = key.mount_id ? std::to_string(*key.mount_id) : "";
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string mount_id, parent_id, device, field;
    fields >> mount_id >> parent_id >> device;
    // Compared as text, with the device in the table's own "major:minor" form. The first matching
    // line with a type and a source wins.
    if (key.mount_id ? mount_id != wanted_id : device != key.device) continue;
    // A line holds a varying number of optional fields, closed by a lone "-"; the type and the
    // source are the two fields after it.
    while (fields >> field && field != "-") {
    }
    MountEntry entry;
    if (fields >> entry.type >> entry.source) return entry;
  }
  return fail(platform::os_error_text(ENOENT));
}

std::string volume_id_text(const struct statfs &volume) {
  // Sixteen hex digits and the terminator. Zero padding keeps both halves at eight digits: 0x1a
  // and 0x2 give "0000001a00000002", so two different pairs cannot run together into the same
  // text.
  char text[17];
  std::snprintf(text, sizeof text, "%08x%08x", static_cast<unsigned>(volume.f_fsid.__val[0]),
                static_cast<unsigned>(volume.f_fsid.__val[1]));
  return text;
}

// Works on an open descriptor so that statx and fstatfs describe the same folder even if the path
// is swapped meanwhile. Saved records are compared with this text as a whole, so any change to its
// format would make every folder saved earlier look changed.
Result<std::string> identity_of_open_folder(int fd) {
  struct statx folder {};
  struct statfs volume {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_MNT_ID, &folder) != 0 ||
      ::fstatfs(fd, &volume) != 0) {
    return fail(platform::last_os_error_text());
  }
  MountKey key{std::nullopt,
               std::to_string(folder.stx_dev_major) + ":" + std::to_string(folder.stx_dev_minor)};
  // The mask says whether the kernel filled in the mount id. Without it the key keeps only the
  // device number.
  if ((folder.stx_mask & STATX_MNT_ID) != 0) key.mount_id = folder.stx_mnt_id;
  auto mount = mount_entry_for(key);
  if (!mount) return std::move(mount).take_error();
  return "linux:" + mount->type + ":" + volume_id_text(volume) + ":" +
         std::to_string(folder.stx_ino) + ":" + mount->source;
}

// Wraps each refusal of verify_saved_folder_identity in one sentence that names the folder.
std::string with_ptc_unavailable(const MountedNas &nas, const std::string &detail) {
  return needs_attention(nas.name + " is unavailable: " + detail + ". No replacement folder was created.");
}

// --- Subfolders -------------------------------------------------------------------------------

bool is_plain_name(const fs::path &component) {
  const std::string &name = component.native();
  return name != "." && name != ".." && name.find('/') == std::string::npos;
}

std::vector<fs::path> components_of(const fs::path &path) {
  std::vector<fs::path> components;
  for (const fs::path &component : path) {
    // Without this skip, "/mnt/nas/" would have one component more than "/mnt/nas" and the prefix
    // comparison would fail.
    if (!component.empty()) components.push_back(component);  // a trailing "/" gives ""
  }
  return components;
}

// The components of `folder` after those of `root`, or none when `folder` is not below `root`.
std::optional<std::vector<fs::path>> components_below(const fs::path &root, const fs::path &folder) {
  std::vector<fs::path> prefix = components_of(root);
  std::vector<fs::path> all = components_of(folder);
  if (all.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), all.begin())) {
    return std::nullopt;
  }
  return std::vector<fs::path>(all.begin() + static_cast<std::ptrdiff_t>(prefix.size()), all.end());
}

Status create_one_folder(const fs::path &folder) {
  // EEXIST is returned for a file or a link of that name too, so success does not prove a folder;
  // resolve_nas_subfolder calls check_regular_folder right after for that reason.
  if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
    return fail(platform::last_os_error_text());
  }
  return {};
}

}  // namespace

// --- Folder checks ----------------------------------------------------------------------------

Result<std::string> check_regular_folder(const fs::path &path) {
  auto shape = entry_shape_at(AT_FDCWD, path.c_str());
  if (!shape) return fail("Folder unavailable: " + shape.error());
  if (*shape == EntryShape::missing) return fail("Folder unavailable: " + platform::os_error_text(ENOENT));
  // A mount root is accepted, since the saved folder is often the very place where the share is
  // mounted.
  if (*shape != EntryShape::folder && *shape != EntryShape::mount_root) return fail(kNotRegular);
  // The path is looked at once more by this open, and O_NOFOLLOW with O_DIRECTORY makes it fail on
  // a link or file put there since. The identity is then read from what was opened.
  platform::FileDescriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.is_open()) {
    // The folder was swapped for a link after it was looked at.
    if (errno == ELOOP) return fail(kBecameLinked);
    return fail(platform::last_os_error_text());
  }
  return identity_of_open_folder(folder.get());
}

Status verify_saved_folder_identity(const MountedNas &nas) {
  auto canonical = platform::canonical_path(nas.path);
  if (!canonical) return fail(with_ptc_unavailable(nas, canonical.error()));
  // Catches a link in any part of the path, including the parents, which O_NOFOLLOW does not cover
  // because it concerns the last component alone.
  if (*canonical != fs::path(nas.path)) return fail(with_ptc_unavailable(nas, kRedirected));
  auto identity = check_regular_folder(nas.path);
  if (!identity) return fail(with_ptc_unavailable(nas, identity.error()));
  // Reached when the path still leads to a plain folder but its volume, inode or mount source
  // differs, as when the share is unmounted and the bare mount point is left.
  if (*identity != nas.identity) return fail(with_ptc_unavailable(nas, kVolumeChanged));
  return {};
}

Status probe_folder_write_access(const MountedNas &nas, const fs::path &state_file) {
  RORO_TRY(verify_saved_folder_identity(nas));
  // Recorded before the check file is created: a kill between the two leaves a record without a
  // file, whereas the other order could leave a file that no record names.
  auto place = state::record_job_place(state_file, nas.path);
  if (!place) return fail("Cannot write to " + nas.name + ": " + place.error());
  auto uuid = platform::uuid_v4();
  if (!uuid) return std::move(uuid).take_error();
  const std::string check_name = std::string(kNasWriteCheckPrefix) + *uuid;
  auto folder = platform::open_folder(nas.path);
  if (!folder) return fail("Cannot write to " + nas.name + ": " + folder.error());
  // Created beneath the opened folder and later unlinked through the same descriptor, so both act
  // on one folder even if the path changes in between.
  auto created = platform::create_file_beneath(*folder, check_name);
  // A name already taken is turned into a failure, so the probe neither writes to nor removes an
  // entry it did not create.
  if (created && created->claim == platform::Claim::name_taken) created = fail(platform::os_error_text(EEXIST));
  if (!created) return fail("Cannot write to " + nas.name + ": " + created.error());

  Status written = platform::write_all(created->file, kCheckFileContent);
  // Network file systems may report a write error only at the flush or the close, so each step
  // must succeed before writing counts as verified.
  if (written) written = platform::sync_file(created->file);
  if (written) written = created->file.close();
  // Drops the descriptor when a failed write or flush has skipped the close above, so the file is
  // closed before it is unlinked.
  created->file = platform::FileDescriptor();
  // Removal is tried even after a failed write, and its error text is taken at once, before
  // another call can change errno. If both failed, the write error is the one reported.
  bool removed = ::unlinkat(folder->get(), check_name.c_str(), 0) == 0;
  std::string removal_error = removed ? "" : platform::last_os_error_text();
  if (!written) return fail("Could not verify writing to " + nas.name + ": " + written.error());
  if (!removed) {
    return fail("Could not remove the temporary write check in " + nas.name + ": " + removal_error);
  }
  // Repeated at the end so that a folder exchanged during the probe does not pass on the strength
  // of a write made elsewhere.
  return verify_saved_folder_identity(nas);
}

Status resolve_nas_subfolder(const MountedNas &nas, const fs::path &folder) {
  RORO_TRY(verify_saved_folder_identity(nas));
  auto below = components_below(nas.path, folder);
  if (!below) return fail("NAS destination escaped its saved root");
  fs::path current = nas.path;
  for (const fs::path &component : *below) {
    if (!is_plain_name(component)) return fail("Invalid NAS subfolder");
    // Checked again before every level: if the share is unmounted halfway, the remaining folders
    // would otherwise be created on the local disk under the mount point.
    RORO_TRY(verify_saved_folder_identity(nas));
    current /= component;
    RORO_TRY(create_one_folder(current));
    // Proves that the new level is a folder and not a link or file that was already there, before
    // the next level is created inside it.
    auto identity = check_regular_folder(current);
    if (!identity) return std::move(identity).take_error();
  }
  return {};
}

NasStatus describe_folder_ready(const MountedNas &nas) {
  Status verified = verify_saved_folder_identity(nas);
  return NasStatus{nas.id, nas.name, nas.path, verified.ok(),
                   verified ? kReadyDetail : verified.error()};
}

NasStatus after_write_probe(NasStatus identity_row) {
  identity_row.detail = kVerifiedDetail;
  return identity_row;
}

Result<NasStatus> check_mounted_nas_folder(const MountedNas &nas, const fs::path &state_file) {
  RORO_TRY(probe_folder_write_access(nas, state_file));
  // The row is made after the probe, so `available` reflects one more identity check than the
  // probe's own.
  return after_write_probe(describe_folder_ready(nas));
}

std::vector<NasStatus> describe_saved_folders(const std::vector<MountedNas> &saved) {
  std::vector<NasStatus> rows;
  rows.reserve(saved.size());
  // An unavailable folder still gets its row, so the rows match the saved list in number and
  // order. Each row costs file-system calls.
  for (const MountedNas &nas : saved) rows.push_back(describe_folder_ready(nas));
  return rows;
}

// --- Saving a folder --------------------------------------------------------------------------

Result<MountedNas> prepare_mounted_nas_folder(const fs::path &picked, std::string_view name,
                                              const std::optional<std::string> &replace_id,
                                              const fs::path &state_file) {
  auto trimmed = checked_name(name);
  if (!trimmed) return std::move(trimmed).take_error();
  auto canonical = platform::canonical_path(picked);
  if (!canonical) return fail("Mount the share in your file manager first: " + canonical.error());
  auto identity = check_regular_folder(*canonical);
  if (!identity) return std::move(identity).take_error();
  // The path is kept as display text and the probe below opens the folder by that text, so a path
  // that does not survive the conversion fails before anything is saved.
  MountedNas nas{replace_id.value_or(""), *trimmed, display_text(*canonical), *identity};
  if (!replace_id) {
    auto uuid = platform::uuid_v4();
    if (!uuid) return std::move(uuid).take_error();
    nas.id = *uuid;
  }
  RORO_TRY(probe_folder_write_access(nas, state_file));
  return nas;
}

Result<MountedNas> store_mounted_nas_folder(std::vector<MountedNas> &saved, MountedNas prepared,
                                            const std::optional<std::string> &replace_id) {
  if (replace_id) {
    auto entry = std::find_if(saved.begin(), saved.end(),
                              [&](const MountedNas &nas) { return nas.id == *replace_id; });
    // The entry may have been removed while prepare ran without the lock; adding the record anyway
    // would bring back a folder the user had deleted.
    if (entry == saved.end()) return fail("That NAS folder was already removed");
    prepared.id = *replace_id;
    *entry = prepared;
    return prepared;
  }
  auto same_path = std::find_if(saved.begin(), saved.end(),
                                [&](const MountedNas &nas) { return nas.path == prepared.path; });
  if (same_path != saved.end()) {
    // Keeping the old id lets whatever refers to this folder by id go on finding it, so the new
    // UUID from prepare is dropped.
    prepared.id = same_path->id;
    *same_path = prepared;
    return prepared;
  }
  // Tested after both updates in place, so with 32 folders saved an existing one can still be
  // renamed or reconnected.
  if (saved.size() >= kSavedNasLimit) {
    return fail("Remove an unused NAS folder before adding another (limit 32)");
  }
  saved.push_back(prepared);
  return prepared;
}

Result<MountedNas> find_mounted_nas(const std::vector<MountedNas> &saved, std::string_view id) {
  auto entry = std::find_if(saved.begin(), saved.end(),
                            [&](const MountedNas &nas) { return nas.id == id; });
  if (entry == saved.end()) return fail("This saved NAS folder was removed. Add it again from Connections.");
  // Returns a copy, which the caller can go on using after releasing the lock, even if the list
  // changes.
  return *entry;
}

void remove_mounted_nas(std::vector<MountedNas> &saved, std::string_view id) {
  std::erase_if(saved, [&](const MountedNas &nas) { return nas.id == id; });
}

}  // namespace roro::destinations
