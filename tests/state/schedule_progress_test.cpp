/*
 * Tests save_schedule_progress, which writes the transferred bytes and files of one schedule row
 * into the shared state and saves the state file. The fixture loads a fresh state and places three
 * rows in memory without saving them, so rows found on disk prove that a save happened. Results
 * are read from the file, from a snapshot of memory, or from the wakeup signal that a successful
 * save gives. The remaining tests cover an unknown id, a failing save and a poisoned lock.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "state/schedule_progress.hpp"
#include "state/state_file.hpp"
#include "state_fixture.hpp"

namespace state_test {
namespace schedule_progress_test {

using namespace std::chrono_literals;

class ScheduleProgress : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(loaded_.state);
    auto row = schedule_row("job-1", "Running", "Outgoing", "peer-a");
    row.total_bytes = 1000;
    row.file_count = 4;
    auto twin = row;  // a second row with the same id is never touched
    twin.total_bytes = 5000;
    twin.file_count = 50;
    auto persisted = state_.persisted.lock();
    (*persisted)->schedules = {schedule_row("other", "Completed"), row, twin};
  }
  // Parses the file anew, so a test sees what was really saved and not what memory holds. An
  // unreadable file records a failure and yields a default state, which lets the caller go on.
  PersistedState on_disk() {
    auto read = read_state_document(read_file(state_.state_path));
    EXPECT_TRUE(read.ok());
    return read.ok() ? *read : PersistedState{};
  }
  // A zero wait takes a pending signal if there is one and answers false when none is left, which
  // ends the loop.
  void drain_wakeup() { while (state_.schedule_wakeup.wait_for(0ms)) {} }
  // This also uses up the signal, so asking twice after one save gives true and then false.
  bool saved_since_drain() { return state_.schedule_wakeup.wait_for(0ms); }

  // Members are built in this order: the folder must exist before the state is loaded into it, and
  // the reference needs the loaded state.
  TempFolder folder_;
  LoadedState loaded_ = load_in(folder_.path());
  KestrelState &state_ = *loaded_.state;
};

TEST_F(ScheduleProgress, TheFirstMatchingRowTakesTheFiguresCappedAtItsTotalsAndIsSaved) {
  struct Case {
    std::uint64_t bytes, files;
    std::uint64_t saved_bytes, saved_files;
  };
  // The cases run one after another on the same row, and the figures replace the old ones instead
  // of adding up. Bytes and files are capped separately: the last case cuts the bytes to 1000
  // while the file count drops from 4 to 2.
  const Case cases[] = {
      {0, 0, 0, 0},
      {999, 3, 999, 3},
      {1000, 4, 1000, 4},
      {1001, 9, 1000, 4},           // a peer reporting more than the row planned
      {UINT64_MAX, 2, 1000, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.bytes);
    // Without this, a signal left by an earlier save would pass for the one expected from this
    // call.
    drain_wakeup();
    ASSERT_TRUE(save_schedule_progress(state_, "job-1", c.bytes, c.files).ok());
    EXPECT_TRUE(saved_since_drain());
    const auto rows = on_disk().schedules;
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1].transferred_bytes, c.saved_bytes);
    EXPECT_EQ(rows[1].transferred_files, c.saved_files);
    EXPECT_EQ(rows[2].transferred_bytes, 0u) << "only the first row with the id";
    EXPECT_EQ(rows[0].transferred_bytes, 0u);
  }
}

TEST_F(ScheduleProgress, AFinishedRowStillTakesItsFigures) {
  {
    // The inner block releases the lock before the save below, which takes the same lock itself.
    auto persisted = state_.persisted.lock();
    (*persisted)->schedules[1].status = "Cancelled";
  }
  ASSERT_TRUE(save_schedule_progress(state_, "job-1", 400, 1).ok());
  EXPECT_EQ(on_disk().schedules[1].transferred_bytes, 400u);
}

TEST_F(ScheduleProgress, AnUnknownIdChangesAndSavesNothing) {
  drain_wakeup();
  const PersistedState before = snapshot(state_);
  // Neither a prefix of the id nor the id with a trailing space matches. A missing row still
  // answers success, since the row may simply not be there.
  ASSERT_TRUE(save_schedule_progress(state_, "job-", 10, 1).ok());
  ASSERT_TRUE(save_schedule_progress(state_, "job-1 ", 10, 1).ok());
  EXPECT_FALSE(saved_since_drain());
  EXPECT_TRUE(on_disk().schedules.empty()) << "the rows set up in memory never reached the file";
  EXPECT_EQ(snapshot(state_), before);
}

TEST_F(ScheduleProgress, AFailedSaveAnswersItsSentenceAndKeepsTheChangeInMemory) {
  std::filesystem::remove(state_.state_path);
  // A folder with something in it now stands where the file was, so the save cannot put a new file
  // in its place.
  std::filesystem::create_directories(state_.state_path / "blocker");
  auto saved = save_schedule_progress(state_, "job-1", 300, 2);
  ASSERT_FALSE(saved.ok());
  EXPECT_FALSE(saved.error().empty());
  EXPECT_EQ(snapshot(state_).schedules[1].transferred_bytes, 300u);
}

TEST_F(ScheduleProgress, APoisonedLockAnswersItsSentence) {
  poison(state_.persisted);
  auto saved = save_schedule_progress(state_, "job-1", 300, 2);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "State lock poisoned");
}

}  // namespace schedule_progress_test
}  // namespace state_test
