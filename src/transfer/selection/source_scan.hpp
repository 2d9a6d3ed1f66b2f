// Turning the user's selection into the flat list of items that every job works on.
//
// Promises of the walk (walk_source_selection, scan_source_selection):
// - Items come in walk order: the selected paths in the order given; below a selected folder the folder itself
//   first, then depth first, each folder before its contents. Relative paths begin with the selected item's own name
//   and join names with "/"; a name that is not well-formed UTF-8 is shown with U+FFFD.
// - Every file item is a regular file that could be opened for reading when it was seen, and its source path is never
//   a link. A pipe, socket or device file, or a selected path that is missing, ends the walk with "Pre-transfer checks
//   need attention: {path} is not a readable file or folder. Restore it or select the source again."
// - Links inside a selected folder are never walked into: a link to a regular file inside the same selected folder
//   becomes a file item under the link's name (counted in linked_file_count); every other link is left out with one
//   skipped text. A selected link is followed.
// - The first failure ends the walk and nothing partial is returned; the walk never changes anything on disk.
// The walk blocks: jobs run it on the blocking pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "records/reports.hpp"
#include "runtime/result.hpp"
#include "transfer/selection/manifest_item.hpp"

namespace roro::transfer {

struct SourceWalk {
  std::vector<ManifestItem> items;
  std::vector<std::string> skipped_links;
  std::uint64_t linked_file_count = 0;  // files included through a link
};

// The cells a send job shares with its scan. Any of them may be null: never raised, not counted.
struct ScanControls {
  std::shared_ptr<const std::atomic<bool>> connection_revoked;
  std::shared_ptr<const std::atomic<bool>> cancelled;
  std::shared_ptr<const std::atomic<bool>> stop;  // raised by the job when it abandons the scan
  std::shared_ptr<std::atomic<std::uint64_t>> scanned_items;
};

// A fresh shared flag, lowered.
std::shared_ptr<std::atomic<bool>> new_shared_flag();

// A pipe, socket or device, selected or found in a folder, ends the walk with "Pre-transfer checks
// need attention: {path} is a {kind}, not a regular file. Select the source again without it."
Result<SourceWalk> walk_source_selection(const std::vector<std::string> &selection);

// The walk, checking its controls before each selected path and before each entry it handles
// (the selected folder itself included), and while a folder is listed and probed: a revoked
// connection gives the retryable connection text, a cancel or stop "Transfer cancelled"; otherwise
// the entry adds 1 to scanned_items.
Result<SourceWalk> scan_source_selection(const std::vector<std::string> &selection, const ScanControls &controls);

// Counts, bytes, sensitive names and skipped links of the selection; the walk's failure as is.
Result<records::SendPreview> preview_send_selection(const std::vector<std::string> &selection);

// Whether a file name (not a path) looks like it holds secrets: ".env", ".env.*", ".npmrc",
// "id_rsa", "*.pem", "*.key" or anything containing "private_key", letter case ignored.
bool is_sensitive_source_name(std::string_view name);

// The relative paths of the file items whose name is sensitive, in walk order. An item reached
// through a link is judged by its own name and by its target's: either one makes it sensitive.
std::vector<std::string> sensitive_source_files(const std::vector<ManifestItem> &items);

// The one selected item's name ("Selected items" when it has none), else "{n} selected items".
std::string selection_source_name(const std::vector<std::string> &selection);

// Opens the file for reading without blocking and without following a final link, and closes it
// at once. "Pre-transfer checks need attention: Cannot read source {path}: {error}. Check
// permissions or make cloud-only files available locally." when it cannot be opened; the
// not-readable text above when what opened is not a regular file.
Status open_source_file(const std::filesystem::path &path);

}  // namespace roro::transfer
