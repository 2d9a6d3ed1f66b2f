/*
 * Renders a ledger as one document and saves it under a new name. The ledger is read twice: a
 * first pass builds the summary, because the head states totals and the final outcome before any
 * entry, and a second pass streams the entries behind that head. The target is checked and its
 * folder recorded before the save begins; the save then calls back into the renderer with the
 * buffered file to fill. Failures travel up as a Status, and the save's step decides which
 * sentence the user sees.
 */
#include "ledger/ledger_export.hpp"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <initializer_list>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "ledger/ledger_files.hpp"
#include "ledger/ledger_reading.hpp"
#include "platform/fs.hpp"
#include "platform/safe_save.hpp"
#include "platform/os_error.hpp"
#include "platform/random.hpp"
#include "runtime/failure_marks.hpp"
#include "state/job_places.hpp"

namespace roro::ledger {
namespace fs = std::filesystem;
using records::LedgerEntry;
using records::LedgerHeader;
using records::LedgerRecord;
using records::LedgerSummary;
using platform::BufferedFile;

namespace {

// Used twice: for a target found before the export begins and for one that turns up by the time of
// the rename.
constexpr std::string_view kTargetExists = "A file with that name already exists. Choose another name.";
constexpr std::string_view kNeverClosed = "never closed";
// The order must match the fields csv_entry writes, with the attempt number first and the time
// last.
constexpr std::string_view kColumns =
    "attempt,path,size_bytes,sha256,outcome,local_path,original_path,recorded_at\n";

// ---- CSV ------------------------------------------------------------------------------------

// Spreadsheets run a field that starts like a formula; the apostrophe keeps it text.
bool looks_like_formula(std::string_view text) {
  // Absent optional values arrive here as empty text, for which front() would be undefined.
  if (text.empty()) return false;
  switch (text.front()) {
    case '=': case '+': case '-': case '@': case '\t': case '\r': return true;
    default: return false;
  }
}

// Quotes the field and doubles inner quotes, so commas and line breaks need no further care. The
// text =A"1 becomes "'=A""1" with its outer quotes included.
std::string csv_field(std::string_view text) {
  std::string field = "\"";
  if (looks_like_formula(text)) field += '\'';
  for (char c : text) {
    if (c == '"') field += '"';
    field += c;
  }
  field += '"';
  return field;
}

std::string csv_row(std::initializer_list<std::string_view> fields) {
  std::string row;
  for (std::string_view field : fields) {
    // An empty row means no field has been written yet: even an empty field adds two quotes, so
    // the test cannot mistake it for the start.
    if (!row.empty()) row += ',';
    row += csv_field(field);
  }
  row += '\n';
  return row;
}

// Needs a summary with at least one attempt. The outcome, verification and write error come from
// the last attempt alone; without a trailer they read "never closed", "false" and empty.
std::string csv_head(const LedgerHeader &header, const LedgerSummary &summary) {
  const auto &attempts = summary.attempts();
  const auto &last = attempts.back().trailer;  // the summary has a header, so an attempt
  std::string head = csv_row({"# Rorozavari file-by-file transfer log"});
  head += csv_row({"# job id", header.job_id});
  head += csv_row({"# direction", header.direction});
  head += csv_row({"# source", header.source_name});
  head += csv_row({"# peer", header.peer_name});
  head += csv_row({"# root", header.root.value_or("")});
  head += csv_row({"# app version", header.app_version});
  // The list holds views of temporary strings, which live until this full expression ends.
  // Building the list in a variable first would leave the views dangling.
  head += csv_row({"# started at (unix)", std::to_string(header.started_at)});
  head += csv_row({"# planned files", std::to_string(header.planned_files)});
  head += csv_row({"# planned bytes", std::to_string(header.planned_bytes)});
  head += csv_row({"# attempts", std::to_string(attempts.size())});
  head += csv_row({"# rows", std::to_string(summary.total_entries())});
  head += csv_row({"# final outcome", last ? std::string_view(last->outcome) : kNeverClosed});
  head += csv_row({"# verified on this device", last && last->verified ? "true" : "false"});
  head += csv_row({"# log complete", summary.closed() ? "true" : "false"});
  head += csv_row({"# log write error", last ? last->log_error.value_or("") : ""});
  // One row per attempt: label, outcome, entry count, start time. A second attempt that broke off
  // after 17 entries starts "# attempt 2","never closed","17".
  for (const auto &attempt : attempts) {
    head += csv_row({"# attempt " + std::to_string(attempt.attempt),
                     attempt.trailer ? std::string_view(attempt.trailer->outcome) : kNeverClosed,
                     std::to_string(attempt.entries), std::to_string(attempt.started_at)});
  }
  // The blank line separates the descriptive rows from the table.
  head += '\n';
  head += kColumns;
  return head;
}

// Text goes through csv_field, numbers go in bare. Attempt 2 of a.txt with 10 bytes and no hash
// starts 2,"a.txt",10,"", and absent values keep their column.
std::string csv_entry(std::uint64_t attempt, const LedgerEntry &entry) {
  std::string row = std::to_string(attempt);
  for (const std::string &part :
       {csv_field(entry.path), std::to_string(entry.size), csv_field(entry.sha256.value_or("")),
        csv_field(entry.outcome), csv_field(entry.local_path.value_or("")),
        csv_field(entry.original_path.value_or("")), std::to_string(entry.at)}) {
    row += ',';
    row += part;
  }
  row += '\n';
  return row;
}

// ---- JSON -----------------------------------------------------------------------------------

constexpr std::string_view kEntriesOpen = ",\n  \"entries\": [";
// Ends the array and supplies the outer brace that json_head took off.
constexpr std::string_view kEntriesClose = "\n  ]\n}\n";

// Invalid UTF-8 is replaced instead of throwing, so an odd file name cannot abort the export. An
// indent of -1 gives a single compact line.
std::string json_text(const nlohmann::json &value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The indented document without "entries", left open after its last member.
std::string json_head(const LedgerHeader &header, const LedgerSummary &summary) {
  nlohmann::json attempts = nlohmann::json::array();
  for (const auto &attempt : summary.attempts()) {
    attempts.push_back(records::ledger_attempt_value(attempt));
  }
  // Relies on at least one attempt, as csv_head does; a missing trailer becomes null.
  const auto &last = summary.attempts().back().trailer;
  nlohmann::json document = {
      {"attempts", std::move(attempts)},
      {"header", records::ledger_header_value(header)},
      {"totalEntries", summary.total_entries()},
      {"trailer", last ? records::ledger_trailer_value(*last) : nlohmann::json(nullptr)},
      {"truncated", !summary.closed()},
  };
  std::string head = json_text(document, 2);
  while (!head.empty() && std::isspace(static_cast<unsigned char>(head.back()))) head.pop_back();
  head.pop_back();  // the outer closing brace; the line feed before it stays
  // Because the line feed stays, the comma starts a line of its own after the "truncated" member,
  // which is still valid JSON.
  head += kEntriesOpen;
  return head;
}

// The comma goes before an entry, not after it, so the last one needs no special handling and a
// ledger without entries still gives a valid empty array.
std::string json_entry(std::uint64_t attempt, const LedgerEntry &entry, bool first) {
  nlohmann::json value = records::ledger_entry_value(entry);
  value["attempt"] = attempt;
  return (first ? "\n    " : ",\n    ") + json_text(value, -1);
}

// ---- Rendering ------------------------------------------------------------------------------

enum class Format { csv, json };

// Writes the entry lines after the head, remembering the first write failure.
class EntryStream {
 public:
  EntryStream(BufferedFile &out, Format format) : out_(out), format_(format) {}

  // Numbers attempts by counting headers: entries after the second header belong to attempt 2.
  // Headers are therefore counted before the early return.
  void add(const LedgerRecord &record) {
    if (std::holds_alternative<LedgerHeader>(record.value)) ++headers_;
    const auto *entry = std::get_if<LedgerEntry>(&record.value);
    // After a failed write nothing more is written, though the visitor has no way to stop the walk
    // and keeps calling until the ledger ends.
    if (entry == nullptr || !written_) return;
    written_ = out_.write(format_ == Format::csv ? csv_entry(headers_, *entry)
                                                 : json_entry(headers_, *entry, first_));
    first_ = false;
  }
  const Status &written() const { return written_; }

 private:
  BufferedFile &out_;
  Format format_;
  std::uint64_t headers_ = 0;
  bool first_ = true;
  Status written_;
};

// The format is settled before the first write, so an unknown one writes nothing to `out`.
Status render_ledger_export(BufferedFile &out, std::string_view format_name,
                            const fs::path &ledger, const LedgerHeader &header,
                            const LedgerSummary &summary) {
  Format format;
  if (format_name == "json") {
    format = Format::json;
  } else if (format_name == "csv") {
    format = Format::csv;
  } else {
    return fail("Choose either CSV or JSON");
  }
  RORO_TRY(out.write(format == Format::csv ? csv_head(header, summary) : json_head(header, summary)));
  EntryStream entries(out, format);
  // A reading failure returns here and takes precedence over a write failure held in the stream.
  RORO_TRY(visit_ledger_records(ledger, [&](const LedgerRecord &record) { entries.add(record); }));
  // Without this check a write that failed during the walk would go unnoticed, since the visitor
  // returns nothing.
  RORO_TRY(entries.written());
  if (format == Format::json) RORO_TRY(out.write(kEntriesClose));
  return {};
}

// ---- The target -----------------------------------------------------------------------------

// A target may be a new name or a plain file; a folder or a link there is never written through.
Status check_destination_file(const fs::path &target) {
  struct stat info {};
  // lstat looks at a link itself, so even one that points nowhere is seen and refused.
  if (::lstat(target.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    return fail(needs_attention("Cannot inspect destination file: " + platform::os_error_text(errno)));
  }
  if (S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode)) {
    return fail(needs_attention("Unsafe file/link at " + target.string()));
  }
  return {};
}

// Any lstat failure reads as nothing there; check_target calls this after check_destination_file
// has turned away failures other than a missing file.
bool something_at(const fs::path &target) {
  struct stat info {};
  return ::lstat(target.c_str(), &info) == 0;
}

// The suggested name is ignored. Without a UUID the save fails; there is no fallback name.
Result<std::string> temporary_name(const std::string &) {
  auto uuid = platform::uuid_v4();
  if (!uuid) return std::move(uuid).take_error();
  return std::string(kExportTemporaryPrefix) + *uuid + ".part";
}

std::string export_failure(platform::SaveStep step, const std::string &error) {
  switch (step) {
    case platform::SaveStep::create:
    case platform::SaveStep::write: return "Could not write the export: " + error;
    case platform::SaveStep::sync: return error;
    case platform::SaveStep::rename: return "Could not save the export: " + error;
  }
  return error;
}

// The order picks the message: a folder or link is reported as unsafe, a plain file as an existing
// name. A bare "log.csv" is refused for lacking a folder, "out/log.csv" passes.
Status check_target(const fs::path &target) {
  RORO_TRY(check_destination_file(target));
  if (something_at(target)) return fail(std::string(kTargetExists));
  if (target.parent_path().empty() || !target.has_relative_path()) {
    return fail("Choose a folder to save the log into");
  }
  return {};
}

// The folder the temporary is written into, as the next start's sweep opens it: with its links
// resolved while it exists.
fs::path export_folder(const fs::path &target) {
  std::error_code error;
  // Made absolute because the record is read by a later run, whose working folder may differ:
  // "out/log.csv" from /data gives /data/out. If links cannot be resolved, the unresolved folder
  // is used.
  fs::path folder = fs::absolute(target, error).parent_path();
  if (auto resolved = platform::canonical_path(folder)) return *resolved;
  return folder;
}

}  // namespace

Status export_ledger_file(const fs::path &state_file, std::string_view direction,
                          std::string_view job_id, std::string_view format,
                          const fs::path &target, platform::FileSystem &files) {
  auto ledger = ledger_path_for_id(state_file, ledger_id(direction, job_id));
  if (!ledger) return std::move(ledger).take_error();
  auto summary = parse_ledger(*ledger);
  if (!summary) return std::move(summary).take_error();
  // Both head builders take the last attempt unchecked, so a ledger without a header must stop
  // here.
  if (!summary->header()) return fail(std::string(kUnreadableLedger));
  RORO_TRY(check_target(target));
  // Held in a local until return, so the record outlasts the save and the temporary it names.
  auto place = state::record_job_place(state_file, export_folder(target));
  if (!place) return fail("Could not write the export: " + place.error());
  // A target that appears while the export is written is kept: the rename never replaces.
  platform::SaveOptions options{.temporary_name = temporary_name, .replace = false,
                                .explain = export_failure, .files = &files};
  auto saved = platform::save_file(
      target,
      [&](BufferedFile &out) {
        return render_ledger_export(out, format, *ledger, *summary->header(), *summary);
      },
      options);
  if (!saved) return std::move(saved).take_error();
  // A taken name arrives as a successful result, not as an error, so it needs its own test.
  if (*saved == platform::Claim::name_taken) return fail(std::string(kTargetExists));
  return {};
}

}  // namespace roro::ledger
