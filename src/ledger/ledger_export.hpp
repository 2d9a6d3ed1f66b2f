// Saving one transfer's ledger as a CSV or JSON document at a path the user chose.
//
// Promises:
// - The target comes into existence complete and on disk, or not at all: the document is saved
//   through ".dirirodevuvoro-log-{uuid}.part" beside it by the one safe save, whose rename never
//   replaces here; an existing target, or one that appears meanwhile, is refused with
//   "A file with that name already exists. Choose another name." and left untouched. The temporary
//   file is removed after every failure. Failing to record the folder (below), or to create, write
//   or flush the file, answers "Could not write the export: {error}", failing to force it to disk
//   the system's sentence, and failing to move it into place "Could not save the export: {error}".
// - While the temporary may exist, a job-place record (state/job_places.hpp) names its folder; the
//   record is durable before the temporary is made, so a temporary a kill left is found and
//   removed by the next start.
// - Every entry of the ledger is exported (no page limit), streamed in constant memory.
// - CSV fields that a spreadsheet would take for a formula (first character = + - @, tab or
//   carriage return) start with an apostrophe inside their quotes.
// - Formats are exactly "csv" and "json"; anything else is "Choose either CSV or JSON".
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/file_system.hpp"
#include "runtime/result.hpp"

namespace roro::ledger {

// The temporary's name is this prefix, a version-4 UUID and ".part".
inline constexpr std::string_view kExportTemporaryPrefix = ".dirirodevuvoro-log-";

Status export_ledger_file(const std::filesystem::path &state_file, std::string_view direction,
                          std::string_view job_id, std::string_view format,
                          const std::filesystem::path &target,
                          platform::FileSystem &files = platform::system_file_system());

}  // namespace roro::ledger
