/*
 * Checks which files of earlier receives a sweep removes and which it leaves, once for the sweep
 * at a start and once for the sweep at a transfer's admission. A test plants partial files,
 * checkpoints and place records in a temporary folder, gives the state the rows or sessions that
 * should protect some of them, runs the sweep and looks at what still exists. Age decides many
 * cases, so files get a backdated write time, and a file written without one counts as young.
 */
#include "transfer/receive/receive_leftovers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "records/status.hpp"
#include "state/job_places.hpp"
#include "state/kestrel_state.hpp"
#include "support/temp_folder.hpp"
#include "transfer/receive/checkpoint.hpp"

namespace receive_leftovers_test {
namespace {

namespace fs = std::filesystem;

void age(const fs::path &path) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

fs::path plant(const fs::path &path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
  age(path);
  return path;
}

// The name carries 64 copies of one character, so files planted with different digits never
// collide.
std::string temporary_name(char digit) { return ".dirirodevuvoro-" + std::string(64, digit) + ".part"; }

// `folder` is declared first because the initialisers of `state` and `root` build their paths from
// it.
struct StartSweep : ::testing::Test {
  roro_test::TempFolder folder;
  roro::state::KestrelState state{folder / "data" / "state.json", roro::state::StateServices{},
                                  roro::state::LoadedIdentity{}, roro::state::PersistedState{}};
  fs::path root = folder / "Received";

  // A row's status decides whether its checkpoint is still of use: the tests expect a waiting one
  // to protect it and a completed or failed one not to.
  void add_row(const std::string &job_id, std::string_view status, const std::string &peer = "laptop") {
    roro::records::ScheduledTransfer row;
    row.id = job_id;
    row.direction = std::string(roro::records::kIncoming);
    row.peer_id = peer;
    row.status = std::string(status);
    ASSERT_TRUE(state.persisted.with_write([&](roro::state::PersistedState &lists) { lists.schedules.push_back(row); }).ok());
  }

  // A checkpoint of `job_id` from `peer` naming one partial file, last changed `ago`; answers its
  // path.
  fs::path save_checkpoint(const std::string &job_id, const fs::path &partial, const std::string &peer = "laptop",
                           std::chrono::seconds ago = std::chrono::hours(1)) {
    roro::records::ReceiveCheckpoint checkpoint;
    checkpoint.job_id = job_id;
    checkpoint.peer_id = peer;
    checkpoint.receive_root = root.string();
    checkpoint.entries["part.bin"] = {.final_path = (root / "part.bin").string(), .temporary_path = partial.string()};
    const fs::path path = *roro::transfer::receive_checkpoint_path(state, peer, job_id);
    EXPECT_TRUE(roro::transfer::persist_receive_checkpoint(path, checkpoint, std::nullopt).ok());
    // The time is set after the save, since writing the file would make it young again.
    fs::last_write_time(path, fs::file_time_type::clock::now() - ago);
    return path;
  }

  // The record a receive killed while it wrote into `where` leaves behind.
  fs::path leave_record(const fs::path &where) {
    auto place = roro::state::record_job_place(state, where);
    EXPECT_TRUE(place.ok());
    // The copy has a name of its own, so it stays whatever becomes of the original record when
    // `place` goes out of scope.
    const fs::path copy = place->record().parent_path() / "0b7e6a9c-6a44-4f5e-9d0a-0a1b2c3d4e5f.place";
    fs::copy_file(place->record(), copy);
    return copy;
  }
};

// Four jobs cover the choices: a waiting row keeps its checkpoint and partial file, while a
// completed row, a failed row and no row at all lose both.
TEST_F(StartSweep, CheckpointsNoTransferReadsAgainGoWithTheirTemporariesAndOrphansGoToo) {
  add_row("running", roro::records::kStatusWaiting);
  add_row("done", roro::records::kStatusCompleted);
  add_row("failed", roro::records::kStatusFailed);
  const fs::path resumable = plant(root / temporary_name('a'));
  const fs::path of_done = plant(root / temporary_name('b'));
  const fs::path of_failed = plant(root / "sub" / temporary_name('c'));
  const fs::path of_vanished = plant(root / temporary_name('d'));
  const fs::path orphan = plant(root / "sub" / temporary_name('e'));
  const fs::path kept = save_checkpoint("running", resumable);
  const fs::path gone[] = {save_checkpoint("done", of_done), save_checkpoint("failed", of_failed),
                           save_checkpoint("vanished", of_vanished)};
  // Old enough to be swept and matched by no row, so only its unreadable content can be what keeps
  // it.
  const fs::path damaged = kept.parent_path() / (std::string(64, 'f') + ".json");
  std::ofstream(damaged) << "{not json\n";
  age(damaged);
  const fs::path record = leave_record(root);
  // Rewrites of a checkpoint that a kill cut off, one long ago and one just now, and a look-alike.
  const std::string rewrite = "." + std::string(64, '9') + ".json.0b7e6a9c-6a44-4f5e-9d0a-0a1b2c3d4e5f.tmp";
  const fs::path cut_off = plant(kept.parent_path() / rewrite);
  // In `rewrite` the dot and 64 digits fill positions 0 to 64 and ".json" positions 65 to 69, so
  // substr(70) is the part from ".0b7e6a9c" to ".tmp". Put behind the kept checkpoint's own file
  // name it forms a rewrite of that checkpoint.
  const fs::path rewriting = kept.parent_path() / ("." + kept.filename().string() + rewrite.substr(70));
  std::ofstream(rewriting) << "x";
  const fs::path not_a_rewrite = plant(kept.parent_path() / (rewrite + "x"));

  auto swept = roro::transfer::sweep_leftovers_at_start(state);

  EXPECT_FALSE(fs::exists(cut_off));
  EXPECT_TRUE(fs::exists(rewriting)) << "a rewrite may still be writing a young one";
  EXPECT_TRUE(fs::exists(not_a_rewrite));
  // The three are "done", "failed" and "vanished"; the orphan and the cut-off rewrite go too but
  // are not counted as checkpoints.
  EXPECT_EQ(swept.checkpoints_removed, 3u);
  for (const auto &path : gone) EXPECT_FALSE(fs::exists(path)) << path;
  for (const auto &path : {of_done, of_failed, of_vanished, orphan}) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_TRUE(fs::exists(resumable)) << "a resumable receive keeps its partial data";
  EXPECT_TRUE(fs::exists(damaged)) << "a checkpoint that cannot be read stays";
  EXPECT_FALSE(fs::exists(record));
}

// A log export killed between its write and its rename leaves its temporary and the record of its
// folder; the next start removes the temporary and nothing that only looks like it.
TEST_F(StartSweep, ALogExportsTemporaryAKillLeftGoes) {
  const fs::path documents = folder / "Documents";
  const std::string uuid = "0b7e6a9c-6a44-4f5e-9d0a-0a1b2c3d4e5f";
  const fs::path temporary = plant(documents / (".dirirodevuvoro-log-" + uuid + ".part"));
  // All three are aged like the real temporary, so only their names can save them. The second
  // still has 36 characters in its identifier, but dropping the first one moves the first dash
  // from position 8 to 7.
  const fs::path look_alikes[] = {plant(documents / (".dirirodevuvoro-log-" + uuid + ".partial")),
                                  plant(documents / (".dirirodevuvoro-log-" + uuid.substr(1) + "0.part")),
                                  plant(documents / "report.csv")};
  // Nothing else in this test tells the state about the Documents folder.
  const fs::path record = leave_record(documents);

  auto swept = roro::transfer::sweep_leftovers_at_start(state);

  EXPECT_EQ(swept.files_removed, 1u);
  EXPECT_FALSE(fs::exists(temporary));
  for (const auto &path : look_alikes) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_FALSE(fs::exists(record));
}

// The checkpoint has no row and is an hour old, which cost "vanished" its files in the first test;
// here the registered session alone protects them.
TEST_F(StartSweep, YoungFilesAndConnectedTransfersWaitForALaterLook) {
  const fs::path partial = plant(root / temporary_name('a'));
  const fs::path checkpoint = save_checkpoint("vanished", partial);
  auto session = state.transfer_sessions.register_session("laptop", "vanished");
  ASSERT_TRUE(session.ok());
  const fs::path young = root / temporary_name('b');
  // Written without `age`, so it is young although no checkpoint names it.
  std::ofstream(young) << "x";
  const fs::path record = leave_record(root);

  roro::transfer::sweep_leftovers_at_start(state);

  EXPECT_TRUE(fs::exists(checkpoint));
  EXPECT_TRUE(fs::exists(partial));
  EXPECT_TRUE(fs::exists(young));
  EXPECT_TRUE(fs::exists(record)) << "the folder still needs a look once the young file is old";
}

// A device whose attempts keep failing after their checkpoint was made: each admission of its
// transfers keeps only the newest of the checkpoints no transfer reads again, however young, while
// those of live and resumable transfers, the admitted transfer's own and another device's young
// ones stay.
TEST_F(StartSweep, AnAdmissionBoundsTheIdleCheckpointsOfItsDevice) {
  using std::chrono::seconds;
  // Six more idle checkpoints than the bound are made, so exactly six have to go whatever the
  // constant is.
  const std::size_t kept = roro::transfer::kIdleCheckpointsPerDevice;
  std::vector<fs::path> idle;  // newest first
  std::vector<fs::path> partials;
  for (std::size_t i = 0; i < kept + 6; ++i) {
    std::string digit = std::to_string(i);
    // The padding keeps this part at 64 characters: 63 letters before "7", 62 before "12".
    partials.push_back(plant(root / (".dirirodevuvoro-" + std::string(64 - digit.size(), 'a') + digit + ".part")));
    idle.push_back(save_checkpoint("incoming-idle-" + digit, partials.back(), "laptop", seconds(10 + i)));
  }
  add_row("incoming-resumable", roro::records::kStatusWaiting);
  add_row("incoming-finished", roro::records::kStatusCompleted, "desk");
  // Each stays for another reason: a waiting row, a live session, being the admitted one, and
  // belonging to another device while young. The last has neither row nor session and still has to
  // stay; its id is the only one here without the "incoming-" prefix.
  const fs::path stays[] = {
      save_checkpoint("incoming-resumable", root / "r.part", "laptop", seconds(500)),
      save_checkpoint("incoming-live", root / "l.part", "laptop", seconds(400)),
      save_checkpoint("incoming-own", root / "o.part", "laptop", seconds(300)),
      save_checkpoint("incoming-desk", root / "d.part", "desk", seconds(200)),
      save_checkpoint("unscoped-job", root / "u.part", "laptop", seconds(100)),
  };
  // Takes the default age of one hour, against 200 seconds for the other checkpoint of "desk".
  const fs::path old_of_desk = save_checkpoint("incoming-finished", root / "f.part", "desk");
  auto live = state.transfer_sessions.register_session("laptop", "incoming-live");
  ASSERT_TRUE(live.ok());

  // Seven are the six idle ones over the bound and the old one of "desk".
  EXPECT_EQ(roro::transfer::sweep_checkpoints_on_admission(state, "laptop", stays[2]), 7u);

  for (std::size_t i = 0; i < idle.size(); ++i) {
    // Index 0 is the newest, at 10 seconds, and each later one is a second older, so the survivors
    // are the first `kept`.
    EXPECT_EQ(fs::exists(idle[i]), i < kept) << i;
    EXPECT_EQ(fs::exists(partials[i]), i < kept) << "a discarded checkpoint takes its temporary: " << i;
  }
  for (const auto &path : stays) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_FALSE(fs::exists(old_of_desk)) << "an old one no transfer reads again goes, whichever device sent it";

  // A second admission finds exactly the allowed number, which shows that the bound itself is not
  // counted as too many.
  EXPECT_EQ(roro::transfer::sweep_checkpoints_on_admission(state, "laptop", stays[2]), 0u) << "bounded already";
}

}  // namespace
}  // namespace receive_leftovers_test
