// Where transfer ledgers live, what they are called and which of them may be deleted.
//
// Every job keeps one ledger per direction ("Sent", "Received", "Local") in the "transfer-ledgers"
// folder beside the state file, named "<ledger id>.jsonl" where the id is the lower-case hex
// SHA-256 of "<direction>:<job id>".
//
// Promises:
// - A ledger path is formed only from a valid id (exactly 64 characters of 0-9 and a-f), so it
//   never leaves the ledger folder.
// - ledger_is_closed reads at most the last 8,192 bytes of a file and never fails: a file that
//   cannot be read is not closed.
// - trim_ledger_folder deletes only closed ledgers, never the most recently written one and never
//   one whose id is protected; failures leave files in place and are not reported.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace roro::ledger {

inline constexpr std::string_view kLedgerFolderName = "transfer-ledgers";
inline constexpr std::uint64_t kLedgerFolderLimit = 50ull * 1024 * 1024;
// The program version every header carries.
inline constexpr std::string_view kAppVersion = "0.15.4";

inline constexpr std::string_view kAppDataUnavailable = "Application data folder is unavailable";
inline constexpr std::string_view kInvalidLedgerId = "That transfer log ID is not valid";

// The folder beside the state file, created with any missing parents on every call.
Result<std::filesystem::path> ledger_dir(const std::filesystem::path &state_file);

std::string ledger_id(std::string_view direction, std::string_view job_id);

// "<id>.jsonl" in the ledger folder (which is created); the id is checked first.
Result<std::filesystem::path> ledger_path_for_id(const std::filesystem::path &state_file,
                                                 std::string_view id);

// Whether the file's last line is a trailer record.
bool ledger_is_closed(const std::filesystem::path &path);

// A ledger file as the folder listing shows it.
struct LedgerFileListing {
  std::filesystem::path path;
  std::filesystem::file_time_type last_write;
  std::uint64_t size = 0;
  bool deletable = true;  // false when its id is protected
};

// A listing entry is a ledger file when it is a plain file (no folder, no symbolic link) whose
// extension is exactly "jsonl" and whose name is valid UTF-8. Entries whose details cannot be
// read are not ledger files.
std::optional<LedgerFileListing> is_ledger_log_file(const std::filesystem::directory_entry &entry,
                                                    const std::set<std::string> &protected_ids);

// Deletes the oldest closed ledgers until the ledger files in `folder` add up to at most `limit`
// bytes, as far as the rules above allow.
void trim_ledger_folder(const std::filesystem::path &folder,
                        const std::set<std::string> &protected_ids,
                        std::uint64_t limit = kLedgerFolderLimit);

}  // namespace roro::ledger
