// Saved NAS folders: folders on shares the user mounted with the system, saved as destinations
// for local copies, and the checks that keep every copy inside the very folder that was saved.
//
// Promises:
// - A folder is saved with its canonical path and an identity of the folder on its volume:
//   "linux:{file system type}:{volume id}:{inode}:{mount source}", the type and source as the
//   system's mount table lists them, the volume id being statfs's f_fsid as 16 hex digits. The
//   identity survives unmounting and mounting the same share again, and changes when another
//   volume is mounted at the saved path. Nothing here ever mounts, moves or replaces the saved
//   folder; only the write probe's own file and requested subfolders are created.
// - verify_saved_folder_identity refuses a folder whose path now resolves elsewhere, that is no
//   longer a plain folder, or whose identity changed, with a sentence that starts with the
//   pre-transfer prefix so that queued work waits for the user instead of retrying.
// - The operations on the saved list take the list itself: the caller holds the state's lock
//   around them only, does all file-system work (prepare, probe, describe) with no lock held, and
//   saves the state after releasing it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/nas.hpp"
#include "runtime/result.hpp"

namespace roro::destinations {

// The hidden name of the file a write check of a NAS folder creates and removes: this prefix and a UUID.
inline constexpr std::string_view kNasWriteCheckPrefix = ".rorozavari-write-check-";
inline constexpr std::size_t kSavedNasLimit = 32;

// --- Folder checks (file system only) ---------------------------------------------------------

// The identity text of the plain folder at `path` (a link there is refused, not followed).
Result<std::string> check_regular_folder(const std::filesystem::path &path);
Status verify_saved_folder_identity(const records::MountedNas &nas);
// Writes, flushes and removes a uniquely named check file in the saved folder itself. While the
// check file exists a record beside `state_file` names the folder (state/job_places.hpp), so a
// start after a kill finds and removes it.
Status probe_folder_write_access(const records::MountedNas &nas, const std::filesystem::path &state_file);
// Creates, one level at a time, the folders of `folder` below the saved root, re-checking the
// root before each; `folder` is the full path. The root itself succeeds without any change.
Status resolve_nas_subfolder(const records::MountedNas &nas, const std::filesystem::path &folder);

// The page row with the identity check only; a problem becomes `available` false with its
// sentence as the detail.
records::NasStatus describe_folder_ready(const records::MountedNas &nas);
// The page row after a full write probe: describe_folder_ready's row with the detail "Write access
// verified. Ready for a verified copy.". The identity check right after the probe still decides
// `available`; should the folder change in that moment, the row says so through `available` only.
Result<records::NasStatus> check_mounted_nas_folder(const records::MountedNas &nas,
                                                    const std::filesystem::path &state_file);
// The row of a folder whose write probe passed, from describe_folder_ready's row made right after
// it: the detail is the verified sentence whatever the identity check found.
records::NasStatus after_write_probe(records::NasStatus identity_row);
std::vector<records::NasStatus> describe_saved_folders(const std::vector<records::MountedNas> &saved);

// --- Saving a folder --------------------------------------------------------------------------
// Adding runs prepare (no lock), store (under the write lock), saves after releasing the lock,
// then answers describe_folder_ready of the stored record. Checking finds the record under the
// read lock and runs check_mounted_nas_folder on the copy with no lock held.

// Checks the name and the picked folder, records its identity and probes writing; nothing is
// saved yet. The record's id is `replace_id` when given, else a new UUID. `state_file` as for
// probe_folder_write_access.
Result<records::MountedNas> prepare_mounted_nas_folder(const std::filesystem::path &picked,
                                                       std::string_view name,
                                                       const std::optional<std::string> &replace_id,
                                                       const std::filesystem::path &state_file);

// Puts a prepared record into the saved list and returns it as saved. Without a replace id a
// folder already saved under the same path is updated in place and keeps its id.
Result<records::MountedNas> store_mounted_nas_folder(std::vector<records::MountedNas> &saved,
                                                     records::MountedNas prepared,
                                                     const std::optional<std::string> &replace_id);

Result<records::MountedNas> find_mounted_nas(const std::vector<records::MountedNas> &saved,
                                             std::string_view id);
// Removes every entry with that id; an unknown id is no error (the caller saves anyway).
void remove_mounted_nas(std::vector<records::MountedNas> &saved, std::string_view id);

}  // namespace roro::destinations
