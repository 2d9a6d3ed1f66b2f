// The checks a destination folder and a whole manifest pass before any file data moves, shared by the receiver of a
// network transfer and the local and NAS copy job. Two kinds of outcome, never confused:
// - a refusal is an error that begins with "Pre-transfer checks need attention: " and stops the job at once: the
//   folder builders ("Cannot create receive folder: {os error}", "Receive folder is unavailable: {os error}",
//   "Receive location is not a folder"), the entry confirmation during the transfer ("Item was not approved by
//   preflight: {path}", or the path-conflict text) and the running free-space check ("Cannot check free space:
//   {os error}", "Destination space is running low. Free space and retry; saved data is retained.");
// - an issue is a sentence without prefix collected in the checker; the checks go on and the report is always
//   produced. Only the first 20 issues are kept; a report with any issue blocks the job with preflight_blocking_text.
// A checker is fed with check_destination_names once per manifest entry, in manifest order (on one thread at a
// time), finished once with check_destination_writable, then kept by the job so that every entry about to be written
// is confirmed with check_existing_destination_entry against exactly what passed. Names compare by
// name_equivalence_key (letter case and composed forms ignored); paths are counted in UTF-16 units, at most 240. The
// checks write nothing but their probe files (".dirirodevuvoro-write-check-{uuid}"), which they remove again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "destinations/names.hpp"
#include "platform/fs.hpp"
#include "records/history.hpp"
#include "records/peer_records.hpp"
#include "records/reports.hpp"
#include "runtime/result.hpp"
#include "transfer/selection/manifest_item.hpp"

namespace roro::transfer {

// The event that announces a job's report to the page.
inline constexpr std::string_view kPreflightResultEvent = "preflight-result";
inline constexpr std::size_t kMaxPreflightIssues = 20;
// Longest destination path, root included, in UTF-16 units.
inline constexpr std::size_t kMaxDestinationPathUnits = 240;
// Room kept free on the destination beyond the bytes still to be written.
inline constexpr std::uint64_t kFreeSpaceHeadroom = 64ull * 1024 * 1024;
inline constexpr std::string_view kWriteProbePrefix = ".dirirodevuvoro-write-check-";

// One manifest entry as the checks see it: a "/"-joined relative path, a size and a folder flag.
// The path is borrowed from the caller's manifest for the length of one call.
struct PreflightEntry {
  std::string_view path;
  std::uint64_t size = 0;
  bool is_directory = false;
};

inline PreflightEntry preflight_entry(const records::TransferEntry &entry) {
  return {entry.path, entry.size, entry.directory};
}
inline PreflightEntry preflight_entry(const ManifestItem &item) {
  return {item.relative_path, item.size, item.is_directory};
}

// The pre-transfer state of one job. It belongs to one job and is used by one thread at a time
// (a blocking job works on it while its owner waits), so it holds no lock. Its fields are the
// checks' own bookkeeping: read them freely, change them only through the functions below.
struct PreflightChecker {
  struct Approved {
    std::uint64_t size = 0;
    bool is_directory = false;
  };
  struct ClaimedName {
    std::string prefix;  // the exact "/"-joined path prefix that first claimed the key
    bool is_folder = false;
  };

  // Text keys found by the texts they hold, without a copy.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };

  std::filesystem::path root;    // canonical receive folder
  // The root, opened once by the builder and shared by copies of the checker: the checks look at
  // every name on disk beneath it. None when it could not be opened; the names are then looked at
  // by their whole paths.
  std::shared_ptr<const platform::FileDescriptor> root_folder;
  std::string destination_text;  // root as text, ill-formed bytes replaced by U+FFFD
  std::vector<std::string> issues;
  std::vector<records::DestinationRename> renames;  // left empty here; the receiver fills its report
  std::uint64_t file_count = 0;     // valid, distinct file entries
  std::uint64_t total_bytes = 0;    // their sizes
  std::uint64_t available_bytes = 0;
  std::uint64_t required_bytes = 0;
  std::uint64_t existing_files = 0;  // accepted files whose destination file already exists
  std::uint64_t rename_count = 0;
  std::unordered_map<std::string, Approved, TextHash, std::equal_to<>> approved;  // exact relative path -> entry
  std::unordered_map<std::string, ClaimedName> names;      // equivalence key of each path prefix
  std::unordered_set<std::string> probe_folders;           // native paths; starts with root
  // Folder (native path) -> equivalence key -> name on disk.
  std::unordered_map<std::string, std::unordered_map<std::string, std::string>> listings;
  std::uint64_t announced_files = 0;  // every file entry offered, valid or not (saturating)
  std::uint64_t announced_bytes = 0;
};

// --- Building the checker ------------------------------------------------------------------------

// Creates the folder with every missing parent, then check_receive_folder_kind. For destinations
// that may be created: the receiver's, and a local copy's ordinary folder.
Result<PreflightChecker> ensure_receive_folder(const std::filesystem::path &folder);
// Resolves an existing folder to its canonical form (links followed) and builds an empty checker.
// Saved NAS folders come here directly, once their identity was verified.
Result<PreflightChecker> check_receive_folder_kind(const std::filesystem::path &folder);

// --- Feeding and finishing ----------------------------------------------------------------------

// Checks one entry and records what it learned: names, duplicates, case/Unicode collisions within
// the manifest and with names already on disk, path length and path conflicts. Issues only.
void check_destination_names(PreflightChecker &checker, const PreflightEntry &entry);
// Keeps the text when fewer than 20 issues are held; drops it otherwise.
void add_preflight_issue(PreflightChecker &checker, std::string text);
// The folder-level checks (announced totals against `expected_files` and `expected_bytes`, a write
// probe of every probe folder, free space against the bytes still to come beyond `saved_bytes`)
// and the report. The checker stays usable afterwards.
records::PreflightReport check_destination_writable(PreflightChecker &checker,
                                                    std::uint64_t expected_files,
                                                    std::uint64_t expected_bytes,
                                                    std::uint64_t saved_bytes);
// "Pre-transfer checks need attention: " and the report's issues joined with " · ".
std::string preflight_blocking_text(const records::PreflightReport &report);

// --- During the transfer ------------------------------------------------------------------------

// Just before an entry is written: it must be exactly an entry that passed (same path, size and
// folder flag), and its path must still be free of links and kind conflicts on disk.
// With `root_folder` (the checker's root, opened once by the caller) the path is looked at beneath it;
// with `found`, what the look found is kept there for a caller that would look at the same names.
Status check_existing_destination_entry(const PreflightChecker &checker, const PreflightEntry &entry,
                                        const platform::FileDescriptor *root_folder = nullptr,
                                        destinations::PathOnDisk *found = nullptr);
// Bytes an unprivileged caller may still write on the volume holding `folder`, or the system's
// sentence.
Result<std::uint64_t> query_free_space(const std::filesystem::path &folder);
// Refuses unless at least `needed_bytes` plus the 64 MiB headroom are free; equality passes.
Status check_free_space(const std::filesystem::path &folder, std::uint64_t needed_bytes);
// The same for a folder already open, without looking its name up again.
Status check_free_space(const platform::FileDescriptor &folder, std::uint64_t needed_bytes);

}  // namespace roro::transfer
