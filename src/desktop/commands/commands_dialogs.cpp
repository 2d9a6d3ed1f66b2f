// Bodies of the commands that ask the user for a place first: exporting a transfer log, approving
// a folder for paired devices (on the user's own initiative, for one connection, or for a
// device's request) and saving a NAS folder. Each dialog is shown from the command's task with no
// lock held; a cancelled dialog answers null and changes nothing.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include "desktop/command_bodies.hpp"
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

constexpr std::size_t kStemCharacters = 60;
constexpr const char *kRequestExpired = "This destination request expired";

// The first `count` characters (not bytes) of valid UTF-8 text.
std::string first_characters(const std::string &text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t seen = 0; end < text.size() && seen < count; ++seen) {
    do ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80);
  }
  return text.substr(0, end);
}

std::string export_file_stem(std::string_view source_name) {
  std::string slug = state::slugify_export_name(source_name);
  auto first = slug.find_first_not_of('-');
  if (first == std::string::npos) return "transfer";
  slug = slug.substr(first, slug.find_last_not_of('-') - first + 1);
  return first_characters(slug, kStemCharacters);
}

std::string lower_ascii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

CommandAnswer export_ledger(FileDialogs &dialogs, const SharedServices &shared, const CommandArgs &args) {
  auto direction = args.text("direction");
  if (!direction) return fail(direction.error());
  auto job_id = args.text("jobId");
  if (!job_id) return fail(job_id.error());
  auto format = args.text("format");
  if (!format) return fail(format.error());
  if (*format != "csv" && *format != "json") return fail("Choose either CSV or JSON");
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

// Approves a chosen folder, optionally for one device, and answers its row.
CommandAnswer approve_chosen_folder(state::KestrelState &state, const std::filesystem::path &chosen,
                                    const std::optional<std::string> &peer_id, bool browse) {
  auto folder = destinations::prepare_approved_folder(chosen);
  if (!folder) return fail(folder.error());
  Result<destinations::FolderApproval> approval = fail("State lock poisoned");
  {
    auto persisted = state.persisted.lock();
    if (!persisted) return fail(persisted.error());
    approval = destinations::approve_folder((*persisted)->approved_destinations, (*persisted)->peers,
                                            std::filesystem::path((*persisted)->receive_folder),
                                            *folder, peer_id, browse, state::unix_now_secs());
  }
  if (!approval) return fail(approval.error());
  if (approval->changed) RORO_TRY(state::save_persisted_state(state));
  return answer_record(approval->row);
}

CommandAnswer add_destination(FileDialogs &dialogs, const SharedServices &shared, const CommandArgs &args) {
  auto browse = args.optional_boolean("browseEnabled");
  if (!browse) return fail(browse.error());
  auto chosen = dialogs.pick_folder("Choose a folder to approve for paired devices");
  if (!chosen) return fail(chosen.error());
  if (!*chosen) return answer_null();
  return approve_chosen_folder(*shared.state, **chosen, std::nullopt, browse->value_or(false));
}

CommandAnswer connection_folder(FileDialogs &dialogs, const SharedServices &shared, const CommandArgs &args) {
  auto id = args.text("id");
  if (!id) return fail(id.error());
  {
    auto persisted = shared.state->persisted.read();
    if (!persisted) return fail(persisted.error());
    if (state::find_paired_device((*persisted)->peers, *id) == nullptr) {
      return fail("That paired device no longer exists");
    }
  }
  auto chosen = dialogs.pick_folder("Choose this connection's receiving folder");
  if (!chosen) return fail(chosen.error());
  if (!*chosen) return answer_null();
  return approve_chosen_folder(*shared.state, **chosen, *id, false);
}

// Takes the request out whatever happens next, so that it can be answered only once.
Result<state::DestinationApprovalRequest> take_request(state::KestrelState &state, std::string_view id) {
  state::DestinationApprovalRequest request;
  {
    auto requests = state.destination_requests.lock();
    if (!requests) return fail(requests.error());
    auto found = (*requests)->find(std::string(id));
    if (found == (*requests)->end()) return fail(kRequestExpired);
    request = std::move(found->second);
    (*requests)->erase(found);
  }
  if (request.expires_at < state::unix_now_secs()) return fail(kRequestExpired);
  return request;
}

CommandAnswer approve_request(FileDialogs &dialogs, const SharedServices &shared, const CommandArgs &args) {
  auto request_id = args.text("requestId");
  if (!request_id) return fail(request_id.error());
  auto browse = args.optional_boolean("browseEnabled");
  if (!browse) return fail(browse.error());
  auto request = take_request(*shared.state, *request_id);
  if (!request) return fail(request.error());
  auto chosen = dialogs.pick_folder("Choose a folder to approve for " + request->peer_name);
  if (!chosen) return fail(chosen.error());
  if (!*chosen) return answer_null();
  return approve_chosen_folder(*shared.state, **chosen, request->peer_id, browse->value_or(false));
}

CommandAnswer add_nas(FileDialogs &dialogs, const SharedServices &shared, const CommandArgs &args) {
  auto name = args.text("name");
  if (!name) return fail(name.error());
  auto replace_id = args.optional_text("replaceId");
  if (!replace_id) return fail(replace_id.error());
  auto chosen = dialogs.pick_folder("Choose an already-mounted NAS folder");
  if (!chosen) return fail(chosen.error());
  if (!*chosen) return answer_null();
  auto prepared = destinations::prepare_mounted_nas_folder(**chosen, *name, *replace_id);
  if (!prepared) return fail(prepared.error());
  Result<records::MountedNas> stored = fail("State lock poisoned");
  {
    auto persisted = shared.state->persisted.lock();
    if (!persisted) return fail(persisted.error());
    stored = destinations::store_mounted_nas_folder((*persisted)->mounted_nas, *prepared, *replace_id);
  }
  if (!stored) return fail(stored.error());
  RORO_TRY(state::save_persisted_state(*shared.state));
  return answer_record(destinations::describe_folder_ready(*stored));
}

using DialogBody = CommandAnswer (*)(FileDialogs &, const SharedServices &, const CommandArgs &);

void add_dialog_command(Dispatcher &dispatcher, const CommandServices &services, std::string_view name,
                        DialogBody body) {
  add_shared_command(dispatcher, services, name,
                     [dialogs = services.dialogs, body](const SharedServices &shared, const CommandArgs &args) {
                       return body(*dialogs, shared, args);
                     });
}

}  // namespace

void register_dialog_commands(Dispatcher &dispatcher, const CommandServices &services) {
  add_dialog_command(dispatcher, services, "export_transfer_ledger", export_ledger);
  add_dialog_command(dispatcher, services, "add_approved_destination", add_destination);
  add_dialog_command(dispatcher, services, "choose_connection_receive_folder", connection_folder);
  add_dialog_command(dispatcher, services, "approve_destination_request", approve_request);
  add_dialog_command(dispatcher, services, "add_mounted_nas", add_nas);
}

}  // namespace roro::desktop
