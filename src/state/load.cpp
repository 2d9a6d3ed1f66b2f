/*
 * Turns the files in the application-data folder into one KestrelState, or into the sentence that
 * says why not. load_kestrel_state clears stale temporaries, then choose_document takes the state
 * file, its backup or a default document. The chosen document is completed in memory, used to load
 * the device identity, moved into the state and saved. A failure at one of these later steps
 * returns before a state is handed out.
 */
#include "state/load.hpp"

#include <cerrno>

#include "platform/fs.hpp"
#include "platform/host.hpp"
#include "platform/os_error.hpp"
#include "platform/random.hpp"
#include "runtime/log.hpp"
#include "state/operations.hpp"
#include "state/state_file.hpp"
#include "state/log_target.hpp"

namespace roro::state {
namespace {

namespace fs = std::filesystem;


// The bytes of a file, or why not; a missing file is told apart from every other failure.
struct FileRead {
  // Starts as `failed`, so a result nobody filled in cannot pass for a missing file, which may
  // lead to a fresh document.
  enum class Outcome { read, missing, failed } outcome = Outcome::failed;
  std::string bytes;
  std::string error;
};

FileRead read_file(const fs::path &path) {
  auto seen = platform::identity_at(path);
  // Only a check that succeeds and finds nothing counts as missing. When the check itself fails,
  // the read below decides the outcome.
  if (seen && !seen->has_value()) return {FileRead::Outcome::missing, {}, {}};
  auto bytes = read_whole_file(path);
  if (!bytes) return {FileRead::Outcome::failed, {}, bytes.error()};
  return {FileRead::Outcome::read, std::move(*bytes), {}};
}

std::string display(const fs::path &path) { return path.string(); }

Result<fs::path> set_damaged_file_aside(const fs::path &state_path) {
  auto uuid = platform::uuid_v4();
  if (!uuid) return fail(uuid.error());
  const std::string name = "state.corrupt-" + std::to_string(unix_now_secs()) + "-" + *uuid + ".json";
  const fs::path aside = state_path.parent_path() / name;
  auto claim = platform::rename_without_replacing(state_path, aside);
  if (!claim) return fail(claim.error());
  // A taken name is reported as an error, since nothing was moved then.
  if (*claim == platform::Claim::name_taken) return fail(platform::os_error_text(EEXIST));
  return aside;
}

Result<PersistedState> recover_from_backup(const fs::path &state_path, const fs::path &backup_path,
                                           const std::string &parse_error) {
  FileRead backup = read_file(backup_path);
  Result<PersistedState> document = fail("");
  // The backup is parsed before the damaged file is touched, so without a good backup both stay in
  // place.
  if (backup.outcome == FileRead::Outcome::read) document = read_state_document(backup.bytes);
  if (backup.outcome != FileRead::Outcome::read || !document) {
    return fail("Rorozavari state is damaged and was not overwritten: " + display(state_path) + " (" +
                parse_error + "). Restore " + display(backup_path) +
                " or move the damaged file aside before relaunching.");
  }
  // The damaged file must leave `state_path` before the load's closing save writes there. If a
  // later step fails, the next start finds no state file and takes the backup through
  // read_backup_only.
  auto aside = set_damaged_file_aside(state_path);
  if (!aside) {
    return fail("Recovered backup state, but could not preserve the damaged file " + display(state_path) +
                ": " + aside.error());
  }
  log::error(kLogTarget, "Recovered Rorozavari state from " + display(backup_path) +
                          ". Damaged state preserved at " + display(*aside));
  return document;
}

Result<PersistedState> read_backup_only(const fs::path &backup_path) {
  FileRead backup = read_file(backup_path);
  switch (backup.outcome) {
    case FileRead::Outcome::missing: return default_persisted_state();
    // A backup that exists but cannot be read stops the load, as a default document would
    // otherwise be saved in place of the user's state.
    case FileRead::Outcome::failed:
      return fail("Could not read Rorozavari state backup " + display(backup_path) + ": " + backup.error);
    case FileRead::Outcome::read: break;
  }
  auto document = read_state_document(backup.bytes);
  if (!document) {
    return fail("Rorozavari state is missing and its backup is damaged: " + display(backup_path) + " (" +
                document.error() + ")");
  }
  return document;
}

Result<PersistedState> choose_document(const fs::path &state_path, const fs::path &backup_path) {
  FileRead current = read_file(state_path);
  switch (current.outcome) {
    case FileRead::Outcome::missing: return read_backup_only(backup_path);
    // An unreadable file may still hold good data, so the backup is not consulted; only bytes that
    // were read and failed to parse lead to recovery.
    case FileRead::Outcome::failed:
      return fail("Could not read Rorozavari state " + display(state_path) + ": " + current.error);
    case FileRead::Outcome::read: break;
  }
  auto document = read_state_document(current.bytes);
  if (document) return document;
  return recover_from_backup(state_path, backup_path, document.error());
}

Status complete_missing_values(PersistedState &document, const fs::path &default_receive,
                               const StateServices &services) {
  for (auto &record : document.history) {
    if (!record.record_id.empty()) continue;
    auto uuid = platform::uuid_v4();
    if (!uuid) return fail(uuid.error());
    record.record_id = *uuid;
  }
  if (document.device_id.empty()) {
    auto uuid = platform::uuid_v4();
    if (!uuid) return fail(uuid.error());
    document.device_id = *uuid;
  }
  if (document.display_name.empty()) {
    auto name = services.host_name ? services.host_name() : platform::host_name();
    // A host name that cannot be had is no failure; the name stays empty and the load goes on.
    if (name) document.display_name = *name;
  }
  if (document.receive_folder.empty()) document.receive_folder = default_receive.string();
  return {};
}

}  // namespace

Result<std::shared_ptr<KestrelState>> load_kestrel_state(const fs::path &app_data,
                                                         const fs::path &default_receive,
                                                         StateServices services,
                                                         platform::FileSystem &files) {
  RORO_TRY(platform::create_folders(app_data, files));
  const fs::path state_path = app_data / "state.json";
  remove_stale_temporaries(state_path, files);

  auto document = choose_document(state_path, backup_path_of(state_path));
  if (!document) return fail(document.error());
  RORO_TRY(scope_incoming_ids(*document));
  // Comes before load_device_identity, which is given the document with its `device_id` already
  // filled in.
  RORO_TRY(complete_missing_values(*document, default_receive, services));
  if (!services.credentials) return fail("No credential store is available");
  auto identity = load_device_identity(*document, *services.credentials, services.identifier);
  if (!identity) return fail(identity.error());

  auto state = std::make_shared<KestrelState>(state_path, std::move(services), std::move(*identity),
                                              std::move(*document));
  // Writes the ids drawn above to disk before any caller gets the state; without it the next start
  // would draw new ones.
  RORO_TRY(save_persisted_state(*state));
  return state;
}

}  // namespace roro::state
