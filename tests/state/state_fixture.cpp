/*
 * Builds the records, the filled state and the loaded states that the state tests share.
 * paired_device and schedule_row make single rows with fixed values, and full_state combines them
 * into a state with something in each list. load_in starts a state from a folder with the services
 * of memory_services, and snapshot copies out what it holds. Tests compare against these values
 * directly, so changing one can break tests in several files.
 */
#include "state_fixture.hpp"

namespace state_test {

// Two devices made here differ only in their id, the display name built from it and, if given, the
// key. An empty key selects the fixed one below.
records::PairedDevice paired_device(const std::string &id, const std::string &public_key) {
  records::PairedDevice device;
  device.id = id;
  device.display_name = "Desk " + id;
  device.os = "windows";
  device.public_key = public_key.empty() ? "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=" : public_key;
  device.fingerprint = "AB:CD";
  device.address = "10.0.0.7:40123";
  device.paired_at = 1700000000;
  device.last_seen = 1700000100;
  device.incoming_policy = records::IncomingPolicy::ask_every_time;
  return device;
}

// Fills the fields that tests search by and one source path. Kind and totals keep the defaults of
// the record, so tests that need them set them afterwards.
records::ScheduledTransfer schedule_row(const std::string &id, const std::string &status,
                                        const std::string &direction, std::optional<std::string> peer) {
  records::ScheduledTransfer row;
  row.id = id;
  row.status = status;
  row.direction = direction;
  row.peer_id = std::move(peer);
  row.paths = {"/home/u/a.txt"};
  row.source_name = "a.txt";
  return row;
}

PersistedState full_state() {
  PersistedState state;
  state.mounted_nas = {{"nas-1", "Shelf", "/mnt/shelf", "dev:1:ino:2"}};
  // Given in reverse on purpose or not, the order here does not matter: the ids are held in a set,
  // which keeps them sorted.
  state.nas_receiver_ids = {"peer-b", "peer-a"};
  state.incoming_ids_scoped = true;
  state.keep_awake = true;
  state.device_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Holds a non-ASCII letter, quotes, a tab and a backslash, so that a round trip has to deal with
  // both raw UTF-8 and escapes.
  state.display_name = "Büro \"Mac\"\tline\\";
  state.device_name_configured = true;
  state.public_key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  // The first peer receives into "dest-1" and has folder access, and the destination tests rely on
  // that; "peer-b" keeps both fields at their defaults.
  auto with_folder = paired_device("peer-a");
  with_folder.receive_destination_id = "dest-1";
  with_folder.allow_folder_access = true;
  state.peers = {with_folder, paired_device("peer-b")};
  state.receive_folder = "/home/u/Downloads/Rorozavari Received";
  records::TransferRecord record;
  record.record_id = "rec-1";
  record.reused = {10, 1};
  record.job_id = "job-1";
  record.direction = "Sent";
  record.source_name = "photos";
  record.peer_name = "Desk";
  record.local_path = "/tmp/photos";
  record.bytes_transferred = 100;
  record.files_transferred = 2;
  record.outcome = "Completed";
  record.detail = "Verified";
  record.finished_at = 1700000200;
  record.scheduled = true;
  record.renamed_files = {{"a:b.txt", "a-b.txt"}};
  // The copy differs in its id, its missing local path and its empty rename list, so the present
  // and absent forms of both are written.
  auto second = record;
  second.record_id = "rec-2";
  second.local_path.reset();
  second.renamed_files.clear();
  state.history = {record, second};
  auto nas_row = schedule_row("sched-1", "Waiting", "Outgoing", "peer-a");
  // Copies the folder entry set at the top of this function, which must therefore be filled before
  // this line.
  nas_row.mounted_nas = state.mounted_nas.front();
  nas_row.finished_at = 1700000300;
  nas_row.remote_destination_id = "remote";
  state.schedules = {nas_row, schedule_row("sched-2", "Completed")};
  state.acknowledged_cancellations = {{"peer-a", "job-9"}, {"peer-b", "job-8"}};
  state.incoming_cancellations = {{"peer-a", "incoming-00"}};
  // One destination is enabled and lists a peer, the other is disabled and lists none, so filters
  // have something to keep and something to drop.
  state.approved_destinations = {{"dest-1", "Inbox", "/srv/inbox", true, {"peer-a"}, true, 1700000400},
                                 {"dest-2", "Other", "/srv/other", false, {}, false, 1700000500}};
  records::IncomingTransferRequest request;
  request.id = "req-1";
  request.job_id = "incoming-aa";
  request.peer_id = "peer-a";
  request.peer_name = "Desk";
  request.source_name = "movie.mkv";
  request.file_count = 1;
  request.total_bytes = 1 << 20;
  request.destination_name = "Inbox";
  request.destination_id = "dest-1";
  request.requested_at = 1700000600;
  request.status = "Pending";
  state.incoming_transfer_requests = {request};
  return state;
}

StateServices memory_services(std::shared_ptr<platform::MemoryCredentialStore> store) {
  StateServices services;
  services.credentials = std::move(store);
  // A fixed host name keeps results independent of the machine that runs the tests.
  services.host_name = [] { return Result<std::string>(std::string("test-host")); };
  return services;
}

// Pass the store of an earlier result to imitate a restart with the same credentials; without one,
// the store that LoadedState starts with is used. A null clock leaves the clock of the services
// unchanged.
LoadedState load_in(const fs::path &folder, std::shared_ptr<platform::MemoryCredentialStore> store,
                    runtime::Clock *clock) {
  LoadedState loaded;
  if (store) loaded.store = store;
  auto services = memory_services(loaded.store);
  if (clock) services.clock = clock;
  auto state = load_kestrel_state(folder, folder / "Received", std::move(services));
  // ASSERT cannot be used in a function that returns a value, so a failed load is recorded here
  // and the state is left unset. Callers check it before use.
  EXPECT_TRUE(state.ok()) << (state.ok() ? "" : state.error());
  if (state) loaded.state = *state;
  return loaded;
}

// Copies the whole state under the read lock and releases the lock on return, so later changes do
// not alter the copy.
PersistedState snapshot(KestrelState &state) {
  auto persisted = state.persisted.read();
  EXPECT_TRUE(persisted.ok());
  return **persisted;
}

}  // namespace state_test
