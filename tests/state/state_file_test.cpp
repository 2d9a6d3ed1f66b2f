/*
 * Tests how the state reaches the disk: save_persisted_state for the shared state, and
 * write_state_file and write_file_synced beneath it. The tests look at the target, its backup,
 * leftover temporary files and the wakeup signal after both successful and failed writes. Two
 * longer tests then run saves from several threads at once and kill a forked process in the middle
 * of saving. Both finish by reading the file back and comparing it with what was recorded in
 * memory or through a pipe.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "state/history_writer.hpp"
#include "state/operations.hpp"
#include "state/state_file.hpp"
#include "state_fixture.hpp"

namespace state_test {
namespace {

using namespace std::chrono_literals;

// Looks only in the given folder, not below it, for names such as ".x.tmp". An empty result after
// a write means that no temporary file was left behind.
std::vector<std::string> leftover_temporaries(const fs::path &folder) {
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".") && name.ends_with(".tmp")) names.push_back(name);
  }
  return names;
}

// This returns void because ASSERT_TRUE leaves the function with a plain return. The lock ends
// with the function, so a save may follow directly.
void set_keep_awake(KestrelState &state, bool on) {
  auto persisted = state.persisted.lock();
  ASSERT_TRUE(persisted.ok());
  (*persisted)->keep_awake = on;
}

// Takes the pending signal as it checks for it. Tests therefore call it once first to clear the
// signal of the load.
bool woken(KestrelState &state) { return state.schedule_wakeup.wait_for(0ms); }

class StateFileSave : public ::testing::Test {
 protected:
  TempFolder folder_;
  // The state lives in a subfolder that does not exist until the load creates it. The order of
  // these members matters, since the later ones are built from the earlier.
  fs::path app_data_ = folder_.path() / "app";
  LoadedState loaded_ = load_in(app_data_);
  KestrelState &state_ = *loaded_.state;
  fs::path state_json_ = app_data_ / "state.json";
  fs::path backup_ = app_data_ / "state.json.bak";
};

TEST_F(StateFileSave, FirstSaveHasNoBackupAndTheNextKeepsThePreviousBytes) {
  ASSERT_TRUE(fs::exists(state_json_));
  EXPECT_FALSE(fs::exists(backup_));
  EXPECT_TRUE(woken(state_));  // the loader's save
  // These bytes are taken before the change, so the backup can be compared with exactly what the
  // next save replaced.
  const std::string first = read_file(state_json_);

  set_keep_awake(state_, true);
  ASSERT_TRUE(save_persisted_state(state_).ok());
  EXPECT_EQ(read_file(backup_), first);
  EXPECT_EQ(read_file(state_json_), state_document(snapshot(state_)));
  EXPECT_TRUE(woken(state_));
  EXPECT_FALSE(woken(state_)) << "one save gives one signal";
  EXPECT_TRUE(leftover_temporaries(app_data_).empty());
}

TEST_F(StateFileSave, SeveralSavesWhileNobodyWaitsLeaveOnePermit) {
  ASSERT_TRUE(woken(state_));
  // Signals do not add up: three saves with no waiter in between leave one permit, so the second
  // check finds nothing.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(save_persisted_state(state_).ok());
  EXPECT_TRUE(woken(state_));
  EXPECT_FALSE(woken(state_));
}

TEST_F(StateFileSave, UnreadableTargetFailsAndLeavesBothFilesAndNoTemporary) {
  // This content differs from any state document, so it would show if the failed save had touched
  // the backup.
  const std::string backup_before = "previous";
  write_file(backup_, backup_before);
  fs::remove(state_json_);
  fs::create_directory(state_json_);  // visible, but cannot be read as a file
  // Clears the signal left by the load; otherwise the last check could not tell it from one given
  // by the failed save.
  ASSERT_TRUE(woken(state_));

  Status saved = save_persisted_state(state_);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "Could not preserve the current state: Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(state_json_));
  EXPECT_EQ(read_file(backup_), backup_before);
  EXPECT_TRUE(leftover_temporaries(app_data_).empty());
  EXPECT_FALSE(woken(state_)) << "a failed save gives no signal";
}

TEST_F(StateFileSave, PoisonedLocksRefuseTheSave) {
  ASSERT_TRUE(woken(state_));
  poison(state_.persisted);
  EXPECT_EQ(save_persisted_state(state_).error(), "State lock poisoned");
  // Both locks are poisoned by now, and the answer changes to the persistence lock's sentence. The
  // save therefore takes the gate before it takes the state lock.
  poison(state_.persistence_gate);
  EXPECT_EQ(save_persisted_state(state_).error(), "Persistence lock poisoned");
  EXPECT_FALSE(woken(state_));
}

TEST(StateFileWrite, CreatesMissingFoldersAndWritesNoBackupWhenNotAsked) {
  TempFolder folder;
  const fs::path target = folder.path() / "a" / "b" / "journal.json";
  ASSERT_TRUE(write_state_file(target, "one", false).ok());
  // The second write meets an existing file and replaces it. With the last argument false, no
  // backup of "one" is made.
  ASSERT_TRUE(write_state_file(target, "two", false).ok());
  EXPECT_EQ(read_file(target), "two");
  EXPECT_FALSE(fs::exists(backup_path_of(target)));
  EXPECT_TRUE(leftover_temporaries(target.parent_path()).empty());
}

TEST(StateFileWrite, RefusedFinalRenameLeavesTheTargetAndNoTemporary) {
  TempFolder folder;
  const fs::path target = folder.path() / "state.json";
  // A file cannot be renamed over a folder that has content. No backup is asked for, so the old
  // target is not read first and the failure comes from the rename itself.
  fs::create_directories(target / "occupied");
  Status written = write_state_file(target, "new", false);
  ASSERT_FALSE(written.ok());
  EXPECT_NE(written.error().find("(os error "), std::string::npos) << written.error();
  EXPECT_TRUE(fs::is_directory(target / "occupied"));
  EXPECT_TRUE(leftover_temporaries(folder.path()).empty());
}

TEST(StateFileWrite, PathWithoutParentIsRefused) {
  // A bare file name has no parent folder, and the message repeats the path as given.
  EXPECT_EQ(write_state_file("state.json", "x", true).error(), "State path has no parent: state.json");
}

TEST(StateFileWrite, SyncedWriteRefusesAnExistingFile) {
  TempFolder folder;
  const fs::path path = folder.path() / "taken";
  write_file(path, "old");
  // The file must not exist beforehand; the refusal leaves the old content in place instead of
  // cutting it short.
  EXPECT_FALSE(write_file_synced(path, "new").ok());
  EXPECT_EQ(read_file(path), "old");
}

// Saves race with changes from other threads; whatever order they run in, the last save holds
// every change made before it started.
TEST(StateFileConcurrency, ConcurrentSavesKeepEveryChange) {
  TempFolder folder;
  LoadedState loaded = load_in(folder.path());
  KestrelState &state = *loaded.state;
  // Six writers with 15 records make 90 history entries, and two more threads with 15 ids make 30.
  // The names combine thread and counter, so none coincide and a smaller count means a lost
  // change.
  constexpr int kWriters = 6;
  constexpr int kRecordsEach = 15;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kRecordsEach; ++i) {
        records::TransferRecord record;
        record.record_id = "w" + std::to_string(w) + "-" + std::to_string(i);
        EXPECT_TRUE(add_history_record(state, record).ok());
      }
    });
  }
  for (int c = 0; c < 2; ++c) {
    threads.emplace_back([&, c] {
      for (int i = 0; i < kRecordsEach; ++i) {
        {
          auto persisted = state.persisted.lock();
          // Inside the thread's function a failed assertion ends only that thread, and the counts
          // at the end would then fall short.
          ASSERT_TRUE(persisted.ok());
          (*persisted)->nas_receiver_ids.insert("c" + std::to_string(c) + "-" + std::to_string(i));
        }
        EXPECT_TRUE(save_persisted_state(state).ok());
      }
    });
  }
  // Nothing may be read before all threads are done: the last save has then finished, and memory
  // no longer changes while it is compared with the file.
  for (auto &thread : threads) thread.join();

  auto saved = read_state_document(read_file(folder.path() / "state.json"));
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(saved->history.size(), std::size_t{kWriters * kRecordsEach});
  EXPECT_EQ(saved->nas_receiver_ids.size(), std::size_t{2 * kRecordsEach});
  EXPECT_EQ(*saved, snapshot(state));
}

// A process killed at any moment of a save leaves a state that loads, holding either the version
// it was writing or the one before.
TEST(IntegrationStateFileCrash, KilledSavesAlwaysLeaveALoadableState) {
  TempFolder folder;
  auto store = std::make_shared<platform::MemoryCredentialStore>();
  LoadedState loaded = load_in(folder.path(), store);
  ASSERT_TRUE(loaded.state);
  // The fixed seed repeats the same delays in each run, though the point in the save that a kill
  // hits still depends on timing.
  std::mt19937 random(20261217);
  {
    // The name serves as a version number that is later parsed back. Starting from "0" matches
    // last_loaded, so the first round has a known earlier version.
    auto persisted = loaded.state->persisted.lock();
    (*persisted)->display_name = "0";
  }
  ASSERT_TRUE(save_persisted_state(*loaded.state).ok());
  long last_loaded = 0;
  int interrupted_saves = 0;
  int finished_saves = 0;
  for (int round = 0; round < 60; ++round) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child saves until it is killed and never returns into the test framework. _exit ends it
    // without running the parent's exit handlers.
    if (child == 0) {
      ::close(pipe_fds[0]);
      for (long k = 1;; ++k) {
        {
          // The version joins round and step: round 3, step 7 gives 3000007. The changing history
          // length keeps the documents from all having one size.
          auto persisted = loaded.state->persisted.lock();
          (*persisted)->display_name = std::to_string(round * 1000000L + k);
          (*persisted)->history.resize(static_cast<std::size_t>(k % 40));  // sizes vary
        }
        const std::string note = std::to_string(k) + "\n";
        // The note goes out before the save starts, so the last number received tells which save
        // had begun. Written straight to the pipe, it outlives the kill.
        if (::write(pipe_fds[1], note.data(), note.size()) < 0) ::_exit(2);
        if (!save_persisted_state(*loaded.state).ok()) ::_exit(3);
      }
    }
    ::close(pipe_fds[1]);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // An exit of its own, with code 2 or 3, means that a note or a save failed, and the round
    // would prove nothing about the kill.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped on its own with " << status;
    std::string notes;
    char buffer[4096];
    // The read ends with zero once no write end is open: the parent has closed its copy, and the
    // child is gone.
    for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) notes.append(buffer, got);
    ::close(pipe_fds[0]);
    long started = 0;
    // Only lines closed by a newline count, and the last one wins: "1\n2\n3\n" gives 3.
    for (std::size_t at = 0, end; (end = notes.find('\n', at)) != std::string::npos; at = end + 1) {
      started = std::stol(notes.substr(at, end - at));
    }

    auto reloaded = load_kestrel_state(folder.path(), folder.path() / "Received", memory_services(store));
    ASSERT_TRUE(reloaded.ok()) << "round " << round << ": " << reloaded.error();
    const PersistedState now = snapshot(**reloaded);
    if (started == 0) continue;  // killed before its first save began
    const long expected_new = round * 1000000L + started;
    const long found = std::stol(now.display_name);
    // Three versions are allowed: the one being written, the one before it, and, if the first save
    // of the round was hit, the one loaded last. In round 5 with step 1 the file may still hold a
    // number from an earlier round, which the "minus one" case does not cover.
    EXPECT_TRUE(found == expected_new || found == expected_new - 1 || (started == 1 && found == last_loaded))
        << "round " << round << ": started " << expected_new << ", found " << found;
    last_loaded = found;
    (found == expected_new ? finished_saves : interrupted_saves)++;
  }
  // How often the kill landed inside a save rather than between two.
  std::printf("saves interrupted: %d, finished before the kill: %d\n", interrupted_saves, finished_saves);
}

}  // namespace
}  // namespace state_test
