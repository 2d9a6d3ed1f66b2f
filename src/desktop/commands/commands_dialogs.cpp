// Bodies of the commands that ask the user for a place first: exporting a transfer log, approving
// a folder for paired devices (on the user's own initiative, for one connection, or for a
// device's request) and saving a NAS folder. Each dialog is shown from the command's task with no
// lock held; a cancelled dialog answers null and changes nothing.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include "approvals/approved_folders.hpp"
#include "desktop/commands/command_bodies.hpp"
#include "destinations/approved.hpp"
#include "destinations/nas.hpp"
#include "ledger/ledger_export.hpp"
#include "ledger/ledger_reading.hpp"
#include "ledger/text.hpp"
#include "state/operations.hpp"
#include "state/queries.hpp"
#include "state/state_file.hpp"

namespace roro::desktop {
namespace {

// Limits only the stem. The direction, "-files." and the format are added afterwards, so the
// suggested file name is longer than this.
constexpr std::size_t kStemCharacters = 60;

// The first `count` characters (not bytes) of valid UTF-8 text.
std::string first_characters(const std::string &text, std::size_t count) {
  // `end` is a byte offset that rests on a character boundary after each pass, so the cut cannot
  // split a character. For "aé" and a count of 2, the first pass moves it to 1, and the second
  // moves it over both bytes of "é" to 3.
  std::size_t end = 0;
  for (std::size_t seen = 0; end < text.size() && seen < count; ++seen) {
    // The first byte of a character is stepped over unconditionally, then the continuation bytes,
    // whose top two bits are 10. Testing before stepping would leave `end` stuck on the first
    // byte.
    do ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80);
  }
  return text.substr(0, end);
}

std::string export_file_stem(std::string_view source_name) {
  std::string slug = state::slugify_export_name(source_name);
  auto first = slug.find_first_not_of('-');
  // A slug that is empty or made only of dashes has nothing to keep, so a fixed word stands in.
  // Past this point a non-dash character exists, and the search from the end below must find one
  // too.
  if (first == std::string::npos) return "transfer";
  // Trims dashes at both ends and keeps those inside. For "--my-files-" the first kept position is
  // 2 and the last is 9, so 8 characters remain: "my-files".
  slug = slug.substr(first, slug.find_last_not_of('-') - first + 1);
  return first_characters(slug, kStemCharacters);
}

std::string lower_ascii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

CommandAnswer export_ledger(FileDialogs &dialogs, const app::SharedServices &shared, const CommandArgs &args) {
  auto direction = args.text("direction");
  if (!direction) return fail(direction.error());
  auto job_id = args.text("jobId");
  if (!job_id) return fail(job_id.error());
  auto format = args.text("format");
  if (!format) return fail(format.error());
  // The comparison is exact, so "CSV" is refused. The text is used unchanged as the file extension
  // and again as the export format.
  if (*format != "csv" && *format != "json") return fail("Choose either CSV or JSON");
  // Offset and limit are both 0 because only the header's source name is wanted. It also means a
  // ledger that cannot be read is reported before the user is asked for a place.
  auto summary = ledger::read_transfer_ledger(shared.state->state_path, *direction, *job_id, 0, 0);
  if (!summary) return fail(summary.error());
  std::string name = export_file_stem(summary->header.source_name) + "-" + lower_ascii(*direction) +
                     "-files." + *format;
  auto chosen = dialogs.save_file("Save the file-by-file transfer log", name);
  if (!chosen) return fail(chosen.error());
  if (!*chosen) return answer_null();
  RORO_TRY(ledger::export_ledger_file(shared.state->state_path, *direction, *job_id, *format, **chosen));
  return answer_record(ledger::utf8_or_replaced((*chosen)->native()));
}

CommandAnswer add_destination(FileDialogs &dialogs, const app::SharedServices &shared, const CommandArgs &args) {
  auto browse = args.optional_boolean("browseEnabled");
  if (!browse) return fail(browse.error());
  auto chosen = dialogs.pick_folder("Choose a folder to approve for paired devices");
  if (!chosen) return fail(chosen.error());
  if (!*chosen) return answer_null();
  // No device is named, unlike in the two commands below, and a missing browseEnabled counts as
  // false.
  return answer_result(approvals::approve_chosen_folder(*shared.state, **chosen, std::nullopt, browse->value_or(false)));
}

CommandAnswer connection_folder(FileDialogs &dialogs, const app::SharedServices &shared, const CommandArgs &args) {
  auto id = args.text("id");
  if (!id) return fail(id.error());
  {
    // The block ends the read before the dialog opens, since the dialog can stay open as long as
    // the user likes. Checking the device first avoids asking for a folder on behalf of one that
    // is not paired.
    auto persisted = shared.state->persisted.read();
    if (!persisted) return fail(persisted.error());
    if (state::find_paired_device((*persisted)->peers, *id) == nullptr) {
      return fail("That paired device no longer exists");
    }
  }
  auto chosen = dialogs.pick_folder("Choose this connection's receiving folder");
  if (!chosen) return fail(chosen.error());
  if (!*chosen) return answer_null();
  // This command has no browse argument, so browsing is passed as off.
  return answer_result(approvals::approve_chosen_folder(*shared.state, **chosen, *id, false));
}

CommandAnswer approve_request(FileDialogs &dialogs, const app::SharedServices &shared, const CommandArgs &args) {
  auto request_id = args.text("requestId");
  if (!request_id) return fail(request_id.error());
  auto browse = args.optional_boolean("browseEnabled");
  if (!browse) return fail(browse.error());
  // The request is fetched before the dialog because its title names the device. The approval
  // later uses the peer id from the request, so the page cannot direct the folder to another
  // device.
  auto request = approvals::take_destination_request(*shared.state, *request_id);
  if (!request) return fail(request.error());
  auto chosen = dialogs.pick_folder("Choose a folder to approve for " + request->peer_name);
  if (!chosen) return fail(chosen.error());
  if (!*chosen) return answer_null();
  return answer_result(
      approvals::approve_chosen_folder(*shared.state, **chosen, request->peer_id, browse->value_or(false)));
}

CommandAnswer add_nas(FileDialogs &dialogs, const app::SharedServices &shared, const CommandArgs &args) {
  auto name = args.text("name");
  if (!name) return fail(name.error());
  auto replace_id = args.optional_text("replaceId");
  if (!replace_id) return fail(replace_id.error());
  auto chosen = dialogs.pick_folder("Choose an already-mounted NAS folder");
  if (!chosen) return fail(chosen.error());
  if (!*chosen) return answer_null();
  // Preparing gets only the chosen folder, the arguments and the state path, so the shared state
  // is first involved in the store step. A folder that fails here is not stored. Both steps
  // receive the same replaceId, which may be empty.
  auto prepared = destinations::prepare_mounted_nas_folder(**chosen, *name, *replace_id, shared.state->state_path);
  if (!prepared) return fail(prepared.error());
  auto stored = approvals::store_mounted_nas(*shared.state, *prepared, *replace_id);
  if (!stored) return fail(stored.error());
  return answer_record(destinations::describe_folder_ready(*stored));
}

using DialogBody = CommandAnswer (*)(FileDialogs &, const app::SharedServices &, const CommandArgs &);

// The lambda keeps its own shared pointer, so the dialogs live as long as the command. It
// dereferences that pointer without a test, so these commands may be registered only when
// `services.dialogs` is set.
void add_dialog_command(Dispatcher &dispatcher, const CommandServices &services, std::string_view name, RunsOn where,
                        DialogBody body) {
  add_shared_command(dispatcher, services, name, where,
                     [dialogs = services.dialogs, body](const app::SharedServices &shared, const CommandArgs &args) {
                       return body(*dialogs, shared, args);
                     });
}

}  // namespace

// Every body here waits for the user, so all run as blocking tasks. On the calling thread, an open
// dialog would hold up that thread until it was closed.
void register_dialog_commands(Dispatcher &dispatcher, const CommandServices &services) {
  add_dialog_command(dispatcher, services, "export_transfer_ledger", RunsOn::blocking_task, export_ledger);
  add_dialog_command(dispatcher, services, "add_approved_destination", RunsOn::blocking_task, add_destination);
  add_dialog_command(dispatcher, services, "choose_connection_receive_folder", RunsOn::blocking_task,
                     connection_folder);
  add_dialog_command(dispatcher, services, "approve_destination_request", RunsOn::blocking_task, approve_request);
  add_dialog_command(dispatcher, services, "add_mounted_nas", RunsOn::blocking_task, add_nas);
}

}  // namespace roro::desktop
