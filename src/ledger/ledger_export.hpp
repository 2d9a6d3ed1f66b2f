// Saving one transfer's ledger as a CSV or JSON document at a path the user chose.
//
// Promises:
// - The target comes into existence complete and on disk, or not at all: the document is written
//   into ".dirirodevuvoro-log-{uuid}.part" beside it and renamed into place by a rename that never
//   replaces; an existing target, or one that appears meanwhile, is refused with
//   "A file with that name already exists. Choose another name." and left untouched. The temporary
//   file is removed after every failure.
// - Every entry of the ledger is exported (no page limit), streamed in constant memory.
// - CSV fields that a spreadsheet would take for a formula (first character = + - @, tab or
//   carriage return) start with an apostrophe inside their quotes.
// - Formats are exactly "csv" and "json"; anything else is "Choose either CSV or JSON".
#pragma once

#include <filesystem>
#include <string_view>

#include "runtime/result.hpp"

namespace roro::ledger {

Status export_ledger_file(const std::filesystem::path &state_file, std::string_view direction,
                          std::string_view job_id, std::string_view format,
                          const std::filesystem::path &target);

}  // namespace roro::ledger
