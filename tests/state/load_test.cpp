/*
 * Runs the loader against real files in a temporary folder and compares the resulting state and
 * the bytes left on disk. A load takes state.json if it parses, falls back to state.json.bak if
 * the first is damaged or absent, and fails if neither can be used. After a recovery the damaged
 * bytes must survive under a state.corrupt- name, and after a failure the files must be as they
 * were. The remaining tests cover what a load fills in or rewrites: the identity, empty values and
 * incoming transfer ids.
 */
#include <gtest/gtest.h>

#include <regex>

#include "platform/crypto.hpp"
#include "records/incoming.hpp"
#include "state_fixture.hpp"

namespace state_test {
namespace {

// Looks at the prefix alone and returns the paths in no fixed order, so callers rely on the count
// or on a single entry.
std::vector<fs::path> corrupt_files(const fs::path &folder) {
  std::vector<fs::path> found;
  for (const auto &entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with("state.corrupt-")) found.push_back(entry.path());
  }
  return found;
}

// Takes bytes that must not parse. Expected messages are built from the parser's own words, so
// these tests do not pin its wording.
std::string parse_error_of(const std::string &bytes) { return read_state_document(bytes).error(); }

// The two damaged texts below are made from this one, which works because globals of one source
// file are initialised in the order they are written.
const std::string kGood = state_document(full_state());
const std::string kTruncated = kGood.substr(0, kGood.size() / 2);
// Swaps the 10 characters that open the peers array for a number and moves the array under the key
// "x". The text remains valid JSON, so the type of "peers" is what makes it fail. The search
// relies on one space after the colon; if it found nothing, replace would throw.
const std::string kWrongType = [] {
  std::string text = kGood;
  text.replace(text.find("\"peers\": ["), 10, "\"peers\": 5, \"x\": [");
  return text;
}();

class StateLoad : public ::testing::Test {
 protected:
  // Starts from the files on each call but shares store_, so a secret saved by one load is there
  // for the next.
  Result<std::shared_ptr<KestrelState>> load() {
    return load_kestrel_state(folder_.path(), folder_.path() / "Received", memory_services(store_));
  }
  void put(const fs::path &path, const std::optional<std::string> &bytes) {
    if (bytes) write_file(path, *bytes);
  }

  // Must come before the two paths below, which are built from it.
  TempFolder folder_;
  std::shared_ptr<platform::MemoryCredentialStore> store_ = std::make_shared<platform::MemoryCredentialStore>();
  fs::path state_json_ = folder_.path() / "state.json";
  fs::path backup_ = folder_.path() / "state.json.bak";
};

TEST_F(StateLoad, FirstStartCreatesIdentityAndStateFileWithoutBackup) {
  auto state = load();
  ASSERT_TRUE(state.ok()) << state.error();
  const PersistedState persisted = snapshot(**state);
  EXPECT_TRUE(std::regex_match(persisted.device_id,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(persisted.display_name, "test-host");
  EXPECT_EQ(persisted.receive_folder, (folder_.path() / "Received").string());
  // A public key of 32 bytes becomes 44 characters in base64: 11 groups of 4, the last one padded.
  EXPECT_EQ(persisted.public_key.size(), 44u);
  // The secret is filed under the device id, and the public key derived from it must be the one in
  // the state; otherwise the identity would not belong together.
  auto secret = store_->read(kApplicationIdentifier, persisted.device_id);
  ASSERT_TRUE(secret.ok());
  auto derived = platform::x25519_public_key(platform::SecretKey(secret.value()));
  ASSERT_TRUE(derived.ok());
  EXPECT_EQ(platform::base64_encode(*derived), persisted.public_key);
  EXPECT_EQ(read_file(state_json_), state_document(persisted));
  EXPECT_FALSE(fs::exists(backup_));
  EXPECT_FALSE(identity_status_error(**state)->has_value());
}

// An absent file and an empty one are different cases: nullopt means no file, while "" means a
// file of zero bytes that counts as damaged.
struct Recovery {
  const char *name;
  std::optional<std::string> state_file;  // none: absent
  std::optional<std::string> backup;
};

TEST_F(StateLoad, DamagedStateWithGoodBackupIsRecoveredAndKeptAside) {
  const Recovery cases[] = {
      {"empty file", "", kGood},
      {"byte order mark", "\xEF\xBB\xBF" + kGood, kGood},
      {"truncated", kTruncated, kGood},
      {"wrong type in a required key", kWrongType, kGood},
  };
  for (const auto &recovery : cases) {
    SCOPED_TRACE(recovery.name);
    // A folder per case, because a file set aside by an earlier case would break the count of
    // exactly one.
    TempFolder folder;
    write_file(folder.path() / "state.json", *recovery.state_file);
    write_file(folder.path() / "state.json.bak", *recovery.backup);
    auto state = load_kestrel_state(folder.path(), folder.path() / "Received", memory_services(store_));
    ASSERT_TRUE(state.ok()) << state.error();
    EXPECT_EQ(snapshot(**state), full_state());
    auto aside = corrupt_files(folder.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(std::regex_match(aside[0].filename().string(),
                                 std::regex(R"(state\.corrupt-\d+-[0-9a-f-]{36}\.json)")));
    EXPECT_EQ(read_file(aside[0]), *recovery.state_file);
    EXPECT_EQ(read_file(folder.path() / "state.json"), kGood);
    EXPECT_EQ(read_file(folder.path() / "state.json.bak"), kGood);
  }
}

TEST_F(StateLoad, MissingStateWithGoodBackupLoadsTheBackupSilently) {
  write_file(backup_, kGood);
  auto state = load();
  ASSERT_TRUE(state.ok()) << state.error();
  EXPECT_EQ(snapshot(**state), full_state());
  EXPECT_TRUE(corrupt_files(folder_.path()).empty());
  EXPECT_EQ(read_file(state_json_), kGood);
}

TEST_F(StateLoad, LoadingASavedFullStateChangesNothing) {
  write_file(state_json_, kGood);
  // The first round starts without a backup and must create it; the second finds both files.
  // Neither may alter a byte of the state.
  for (int i = 0; i < 2; ++i) {
    auto state = load();
    ASSERT_TRUE(state.ok()) << state.error();
    EXPECT_EQ(snapshot(**state), full_state());
    EXPECT_EQ(read_file(state_json_), kGood);
    EXPECT_EQ(read_file(backup_), kGood);
  }
}

TEST_F(StateLoad, UnrecoverableStatesFailAndTouchNothing) {
  const std::string state_path = state_json_.string();
  const std::string backup_path = backup_.string();
  auto damaged = [&](const std::string &bytes) {
    return "Rorozavari state is damaged and was not overwritten: " + state_path + " (" + parse_error_of(bytes) +
           "). Restore " + backup_path + " or move the damaged file aside before relaunching.";
  };
  struct Case {
    Recovery files;
    std::string sentence;
  };
  // "{}" is valid JSON but still no usable backup. When both files are damaged the sentence quotes
  // the parse error of the state file; the backup's error appears only when the state file is
  // missing.
  const Case cases[] = {
      {{"damaged, no backup", "", std::nullopt}, damaged("")},
      {{"damaged, backup damaged too", kTruncated, "{}"}, damaged(kTruncated)},
      {{"missing, backup damaged", std::nullopt, kTruncated},
       "Rorozavari state is missing and its backup is damaged: " + backup_path + " (" + parse_error_of(kTruncated) + ")"},
  };
  for (const auto &item : cases) {
    SCOPED_TRACE(item.files.name);
    // The cases share one folder, so the files of the previous case go first. Removing an absent
    // file is not an error.
    fs::remove(state_json_);
    fs::remove(backup_);
    put(state_json_, item.files.state_file);
    put(backup_, item.files.backup);
    auto state = load();
    ASSERT_FALSE(state.ok());
    EXPECT_EQ(state.error(), item.sentence);
    // Also catches a failed load that creates a state file where there was none.
    EXPECT_EQ(fs::exists(state_json_), item.files.state_file.has_value());
    if (item.files.state_file) {
      EXPECT_EQ(read_file(state_json_), *item.files.state_file);
    }
    if (item.files.backup) {
      EXPECT_EQ(read_file(backup_), *item.files.backup);
    }
    EXPECT_TRUE(corrupt_files(folder_.path()).empty());
  }
}

TEST_F(StateLoad, UnreadableFilesNameThePathAndTheSystemError) {
  // A directory in place of the file exists but cannot be read, which gives a system error instead
  // of a parse error. It must not be taken for damage and lead to a recovery.
  fs::create_directory(state_json_);
  auto state = load();
  ASSERT_FALSE(state.ok());
  EXPECT_EQ(state.error(), "Could not read Rorozavari state " + state_json_.string() + ": Is a directory (os error 21)");

  // With state.json gone the loader moves on to the backup, so the second message names that path.
  fs::remove(state_json_);
  fs::create_directory(backup_);
  state = load();
  ASSERT_FALSE(state.ok());
  EXPECT_EQ(state.error(),
            "Could not read Rorozavari state backup " + backup_.string() + ": Is a directory (os error 21)");
}

TEST_F(StateLoad, TwoRecoveriesInOneSecondKeepBothDamagedFiles) {
  // Both rounds can fall in the same second, so the time in the file name is not enough to keep
  // the second file from replacing the first.
  for (int i = 0; i < 2; ++i) {
    write_file(state_json_, "damaged " + std::to_string(i));
    write_file(backup_, kGood);
    ASSERT_TRUE(load().ok());
  }
  EXPECT_EQ(corrupt_files(folder_.path()).size(), 2u);
}

TEST_F(StateLoad, FillsEmptyValuesAndKeepsTheOthers) {
  PersistedState document = full_state();
  // Clearing the id before copying the row gives two equal rows without an id, at 0 and 2. Each
  // needs an id of its own, while "rec-2" between them stays.
  document.history[0].record_id.clear();
  document.history.push_back(document.history[0]);
  document.display_name.clear();
  document.receive_folder.clear();
  write_file(state_json_, state_document(document));
  auto state = load();
  ASSERT_TRUE(state.ok()) << state.error();
  const PersistedState loaded = snapshot(**state);
  EXPECT_EQ(loaded.history[1].record_id, "rec-2");
  EXPECT_EQ(loaded.history[0].record_id.size(), 36u);
  EXPECT_EQ(loaded.history[2].record_id.size(), 36u);
  EXPECT_NE(loaded.history[0].record_id, loaded.history[2].record_id);
  EXPECT_EQ(loaded.display_name, "test-host");
  EXPECT_EQ(loaded.receive_folder, (folder_.path() / "Received").string());
  EXPECT_EQ(loaded.device_id, full_state().device_id);

  // A name the user set is never replaced by the host name.
  auto again = load();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(snapshot(**again).display_name, "test-host");
}

TEST_F(StateLoad, ScopesIncomingIdsOnceOrFailsWithoutChangingTheFile) {
  PersistedState document = full_state();
  document.incoming_ids_scoped = false;
  // The same "job-7" stands in a schedule, a request and a cancellation of peer-a. All three must
  // change to the same scoped id, or they would no longer refer to one job.
  document.schedules.push_back(schedule_row("job-7", "Waiting", "Incoming", "peer-a"));
  document.incoming_transfer_requests[0].job_id = "job-7";
  document.incoming_cancellations = {{"peer-a", "job-7"}};
  write_file(state_json_, state_document(document));
  auto state = load();
  ASSERT_TRUE(state.ok()) << state.error();
  const std::string scoped = *records::scoped_incoming_id("peer-a", "job-7");
  const PersistedState loaded = snapshot(**state);
  EXPECT_TRUE(loaded.incoming_ids_scoped);
  EXPECT_EQ(loaded.schedules.back().id, scoped);
  EXPECT_EQ(loaded.schedules.front().id, "sched-1") << "outgoing rows keep their ids";
  EXPECT_EQ(loaded.incoming_transfer_requests[0].job_id, scoped);
  EXPECT_EQ(loaded.incoming_cancellations, (records::CancellationSet{{"peer-a", scoped}}));
  EXPECT_EQ(loaded.acknowledged_cancellations, full_state().acknowledged_cancellations);

  // The local document still has unscoped ids, so this load tries the scoping again and meets an
  // empty id, which it refuses.
  document.schedules.back().id = "";
  const std::string refused = state_document(document);
  write_file(state_json_, refused);
  auto failed = load();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Invalid incoming transfer ID");
  EXPECT_EQ(read_file(state_json_), refused);
}

}  // namespace
}  // namespace state_test
