/*
 * Runs the local copy job on real files and compares what it leaves behind: the destination tree,
 * the ledger, the history, the events and the answer. The fixture owns the runtime, the event sink
 * and the state; `request` bundles them with the paths, and `run` blocks until the job answers.
 * The steered tests spawn the job instead, pause it through the state's job list once bytes are
 * being written, and then resume it, cancel it or change the files under it. Tests that copy more
 * than once clear the ledger folder before reading it, because the ledger helpers read every file
 * there.
 */
#include "transfer/copy/copy_job.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ledger/ledger_files.hpp"
#include "platform/crypto.hpp"
#include "records/json.hpp"
#include "runtime/tasks.hpp"
#include "state/kestrel_state.hpp"
#include "support/temp_folder.hpp"
#include "support/wait_until.hpp"
#include "transfer/copy/copy_engine.hpp"

namespace copy_job_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using roro::records::ConflictPolicy;
using roro::records::SendResult;
using roro::transfer::LocalCopyRequest;

struct Event {
  std::string name;
  nlohmann::json payload;
};

// The job emits from the runtime's threads while a test may be reading, so both sides take the
// mutex and readers get a copy.
class RecordingSink final : public roro::runtime::EventSink {
 public:
  explicit RecordingSink(roro::runtime::Runtime *runtime) : EventSink(runtime, nullptr) {}
  roro::Status emit(std::string_view event, const nlohmann::json &payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload});
    return {};
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The messages of every "transfer-progress" event, in order.
  std::vector<std::string> progress_messages() const {
    // Goes through `events()` without holding the mutex: it is not recursive, so locking it here
    // as well would deadlock.
    std::vector<std::string> messages;
    for (const auto &event : events()) {
      if (event.name == "transfer-progress") messages.push_back(event.payload["message"]);
    }
    return messages;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// Makes missing parent folders first, so tests can write nested paths directly. An existing file
// is replaced.
void write_file(const fs::path &path, const std::string &bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string, so an empty result alone does not prove
// that the file exists.
std::string read_file(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Every file below `folder` by its "/"-joined relative path, with its content; folders end in "/".
std::map<std::string, std::string> tree_of(const fs::path &folder) {
  std::map<std::string, std::string> tree;
  for (const auto &entry : fs::recursive_directory_iterator(folder)) {
    auto relative = entry.path().lexically_relative(folder).generic_string();
    // The trailing slash keeps an empty folder apart from an empty file, which would both map to
    // an empty string.
    if (entry.is_directory()) tree[relative + "/"] = "";
    else tree[relative] = read_file(entry.path());
  }
  return tree;
}

std::vector<fs::path> temporaries_in(const fs::path &folder) {
  std::vector<fs::path> found;
  // With an error code, a folder that does not exist gives an empty list instead of an exception.
  // The steered tests depend on this, as they poll before the job has made its destination.
  std::error_code absent;
  for (const auto &entry : fs::recursive_directory_iterator(folder, absent)) {
    if (roro::transfer::is_copy_temporary_name(entry.path().filename().string())) found.push_back(entry.path());
  }
  return found;
}

class CopyJobTest : public ::testing::Test {
 protected:
  // The defaults are the plain case: keep both files on a name clash, with no read-back of the
  // destination.
  LocalCopyRequest request(std::vector<std::string> paths, const fs::path &destination,
                           ConflictPolicy policy = ConflictPolicy::keep_both, bool verify = false) {
    return LocalCopyRequest{.events = events,
                            .state = state,
                            .paths = std::move(paths),
                            .destination = destination.string(),
                            .policy = policy,
                            .verify_destination = verify};
  }
  roro::Result<SendResult> run(LocalCopyRequest request) {
    auto answer = runtime.block_on(roro::transfer::run_local_copy_job(std::move(request)));
    // A task that ended without a value becomes an ordinary failure, so callers have a single
    // result to check.
    if (!answer) return roro::fail("the job task ended without an answer");
    return std::move(*answer);
  }
  // The newest record comes first, which is why tests look at `front()` after a run. The guard is
  // dereferenced unchecked, so this cannot be used once the lock is poisoned.
  std::vector<roro::records::TransferRecord> history() { return (*state->persisted.read())->history; }
  std::size_t running_jobs() { return (*state->jobs.read())->size(); }

  // Declared first because the paths and the state below are built from it. Members are destroyed
  // in reverse order, so the folder is removed only after the runtime has gone.
  roro_test::TempFolder folder;
  fs::path source = folder / "source";
  fs::path destination = folder / "backup";
  // Has to come before the sink, which is given its address.
  roro::runtime::Runtime runtime{roro::runtime::real_clock(), 2, 4};
  std::shared_ptr<RecordingSink> events = std::make_shared<RecordingSink>(&runtime);
  // Built directly from empty parts instead of being loaded. Its path still matters, since the
  // ledger folder is derived from it.
  std::shared_ptr<roro::state::KestrelState> state = std::make_shared<roro::state::KestrelState>(
      folder / "data" / "state.json", roro::state::StateServices{}, roro::state::LoadedIdentity{},
      roro::state::PersistedState{});
};

TEST_F(CopyJobTest, TreeWithNestedFoldersEmptyFilesAndNonAsciiNames) {
  write_file(source / "Photos" / "2024" / "Été" / "plage.jpg", "sand and sea");
  write_file(source / "Photos" / "empty.txt", "");
  write_file(source / "Photos" / "日本" / "写真.png", std::string(3 << 20, 'x'));  // several 1 MiB reads
  fs::create_directories(source / "Photos" / "nothing here");

  // Both rounds share one sink and one history. The unverified round runs first, so it adds no
  // re-read messages and the verified round's total is exactly its own three.
  for (bool verify : {false, true}) {
    SCOPED_TRACE(verify ? "verified" : "hashed while copying");
    // Without this the second round would meet the first round's copies and choose other names for
    // its own.
    fs::remove_all(destination);
    auto result = run(request({(source / "Photos").string()}, destination, ConflictPolicy::keep_both, verify));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(tree_of(destination), (std::map<std::string, std::string>{
                                        {"Photos/", ""},
                                        {"Photos/2024/", ""},
                                        {"Photos/2024/Été/", ""},
                                        {"Photos/2024/Été/plage.jpg", "sand and sea"},
                                        {"Photos/empty.txt", ""},
                                        {"Photos/nothing here/", ""},
                                        {"Photos/日本/", ""},
                                        {"Photos/日本/写真.png", std::string(3 << 20, 'x')},
                                    }));
    EXPECT_TRUE(result->completed);
    EXPECT_FALSE(result->queued);
    // Folders are not counted, but the empty file is.
    EXPECT_EQ(result->files_transferred, 3u);
    // "sand and sea" is 12 bytes, the empty file adds 0 and the image 3 × 1,048,576, giving
    // 3,145,740.
    EXPECT_EQ(result->bytes_transferred, 12u + (3u << 20));
    EXPECT_EQ(result->message, verify ? "Every destination file was synced and re-read with SHA-256"
                                      : "Every file was hashed while copying and durably synced");
    auto messages = events->progress_messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Re-reading the durable destination before commit"),
              verify ? 3 : 0);
    // Stops the test before `front()` is called on an empty list.
    ASSERT_FALSE(history().empty());
    EXPECT_EQ(history().front().job_id, result->job_id);
    EXPECT_EQ(history().front().outcome, "Completed");
    // The record names the item that was picked and the last part of the destination path, not the
    // files inside.
    EXPECT_EQ(history().front().source_name, "Photos");
    EXPECT_EQ(history().front().peer_name, "backup");
    EXPECT_EQ(running_jobs(), 0u);
  }
}

// A copy gets the mode any new file of the user gets, whatever its source's: what the umask leaves of 0666.
TEST_F(CopyJobTest, CopiesGetTheModeTheUmaskLeaves) {
  write_file(source / "shared.txt", "for everyone");
  write_file(source / "private.txt", "for me");
  fs::permissions(source / "shared.txt", fs::perms(0644));
  fs::permissions(source / "private.txt", fs::perms(0600));
  // The masks leave 0644, 0600 and 0664. The sources are 0644 and 0600, so a copy that took over
  // its source's mode would fail for at least one mask.
  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{002}}) {
    SCOPED_TRACE(mask);
    fs::remove_all(destination);
    // The umask belongs to the whole process, so the runtime's threads see it too. It is put back
    // before the first assertion, which could otherwise leave the test with the mask still
    // changed.
    const mode_t before = ::umask(mask);
    auto result = run(request({(source / "shared.txt").string(), (source / "private.txt").string()}, destination));
    ::umask(before);
    ASSERT_TRUE(result) << result.error();
    for (const char *name : {"shared.txt", "private.txt"}) {
      struct stat copied {};
      ASSERT_EQ(::stat((destination / name).c_str(), &copied), 0) << name;
      // Masking with 07777 drops the file type bits that `st_mode` also carries.
      EXPECT_EQ(copied.st_mode & 07777, 0666 & ~mask) << name;
    }
  }
}

// The file lines of the job's only ledger, in order.
std::vector<nlohmann::json> ledger_records(const fs::path &state_file) {
  std::vector<nlohmann::json> records;
  auto folder = roro::ledger::ledger_dir(state_file);
  // No ledger folder gives an empty list, so a missing ledger shows up as a failed comparison in
  // the caller.
  if (!folder) return records;
  for (const auto &file : fs::directory_iterator(*folder)) {
    std::ifstream in(file.path());
    for (std::string line; std::getline(in, line);) {
      auto record = nlohmann::json::parse(line);
      // Lines lacking either key are not about a single file and are passed over.
      if (record.contains("outcome") && record.contains("path")) records.push_back(std::move(record));
    }
  }
  return records;
}

// The same lines as relative path and final name.
std::vector<std::pair<std::string, std::string>> ledger_lines(const fs::path &state_file) {
  std::vector<std::pair<std::string, std::string>> lines;
  for (const auto &record : ledger_records(state_file)) {
    // Only the last part of the final path is kept, as the part before it changes with the
    // temporary folder.
    lines.emplace_back(record["path"], fs::path(std::string(record["localPath"])).filename().string());
  }
  return lines;
}

TEST_F(CopyJobTest, SameNamesUnderEachConflictPolicy) {
  write_file(source / "report.pdf", "new report");
  write_file(source / "README", "readme");
  write_file(source / "same.txt", "identical");
  // Size alone cannot tell this pair apart, so only a comparison of contents keeps it from being
  // skipped as identical.
  write_file(source / "twin.txt", "abcd");  // same size as the file there, other content
  write_file(destination / "report.pdf", "old report, other size");
  // Takes the first free-looking name, so the new report has to go on to "report (2).pdf".
  write_file(destination / "report (1).pdf", "taken too");
  write_file(destination / "README", "old readme");
  write_file(destination / "same.txt", "identical");
  write_file(destination / "twin.txt", "wxyz");
  const std::vector<std::string> paths = {(source / "report.pdf").string(), (source / "README").string(),
                                          (source / "same.txt").string(), (source / "twin.txt").string()};
  auto before = tree_of(destination);

  struct Case {
    ConflictPolicy policy;
    std::map<std::string, std::string> added;
    std::uint64_t reused_files, reused_bytes;
    std::vector<std::pair<std::string, std::string>> ledger;  // in item order, the identical file too
  };
  // Under keep_both all four files get a new name, with the number before the extension, or at the
  // end for README, which has none. Under skip_identical "same.txt" is reused: one file, and 9
  // bytes for "identical". It still has its ledger line, under its own name.
  const Case cases[] = {
      {ConflictPolicy::keep_both,
       {{"report (2).pdf", "new report"}, {"README (1)", "readme"}, {"same (1).txt", "identical"},
        {"twin (1).txt", "abcd"}},
       0, 0,
       {{"report.pdf", "report (2).pdf"}, {"README", "README (1)"}, {"same.txt", "same (1).txt"},
        {"twin.txt", "twin (1).txt"}}},
      {ConflictPolicy::skip_identical,
       {{"report (2).pdf", "new report"}, {"README (1)", "readme"}, {"twin (1).txt", "abcd"}},
       1, 9,
       {{"report.pdf", "report (2).pdf"}, {"README", "README (1)"}, {"same.txt", "same.txt"},
        {"twin.txt", "twin (1).txt"}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.reused_files);
    fs::remove_all(destination);
    // The ledger helper reads all files in the folder, so the lines of the previous case have to
    // go first.
    if (auto ledgers = roro::ledger::ledger_dir(state->state_path)) fs::remove_all(*ledgers);
    // Puts the destination back as it was before the first case, so both policies meet the same
    // clashes.
    for (const auto &[name, content] : before) write_file(destination / name, content);
    auto result = run(request(paths, destination, c.policy));
    ASSERT_TRUE(result) << result.error();
    auto expected = before;
    // Insertion leaves existing keys alone, so the old contents stay in the expectation and an
    // overwritten file would show as a difference.
    expected.insert(c.added.begin(), c.added.end());
    EXPECT_EQ(tree_of(destination), expected) << "nothing existing was replaced";
    EXPECT_EQ(result->reused.files, c.reused_files);
    EXPECT_EQ(result->reused.bytes, c.reused_bytes);
    // The reused file counts as transferred too, so the total is four under both policies.
    EXPECT_EQ(result->files_transferred, 4u);
    EXPECT_EQ(history().front().files_transferred, 4u);
    EXPECT_EQ(history().front().reused.files, c.reused_files);
    EXPECT_EQ(ledger_lines(state->state_path), c.ledger);
  }
}

// Large files are hashed beside their writing, small ones in runs between them: every digest in
// the ledger is the content's, and the verifying read-back agrees with it.
TEST_F(CopyJobTest, LargeAndSmallFilesKeepTheirDigestsWithAndWithoutVerifying) {
  const std::size_t buffer = roro::transfer::kCopyBufferSize;
  // One large file ends in a partial buffer and the other exactly on a buffer boundary, with a
  // small file between them in name order.
  const std::map<std::string, std::size_t> sizes = {
      {"Mixed/a-large.bin", 8 * buffer + 12345}, {"Mixed/b-small.txt", 3000}, {"Mixed/c-large.bin", 8 * buffer}};
  std::map<std::string, std::string> contents;
  std::map<std::string, std::string> digests;
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937_64 random(7);
  for (const auto &[name, size] : sizes) {
    std::string bytes(size, '\0');
    for (std::size_t at = 0; at < size; at += 8) {
      const std::uint64_t word = random();
      // The last word is cut to what is left. The first file's size is one more than a multiple of
      // 8, so its final step copies a single byte.
      std::memcpy(bytes.data() + at, &word, std::min<std::size_t>(8, size - at));
    }
    write_file(source / name, bytes);
    contents[name] = bytes;
    // Hashed here in one go from memory, independently of how the job divides up its reads.
    roro::platform::Sha256 hash;
    hash.update(bytes);
    digests[name] = roro::platform::to_hex(*hash.finish());
  }
  for (bool verify : {false, true}) {
    SCOPED_TRACE(verify);
    fs::remove_all(destination);
    if (auto ledgers = roro::ledger::ledger_dir(state->state_path)) fs::remove_all(*ledgers);
    auto result = run(request({(source / "Mixed").string()}, destination, ConflictPolicy::keep_both, verify));
    ASSERT_TRUE(result) << result.error();
    std::map<std::string, std::string> logged;
    // Keyed by relative path, which begins with the picked folder's name just as the keys of
    // `sizes` do. A missing or extra file therefore fails the comparison as surely as a wrong
    // digest.
    for (const auto &record : ledger_records(state->state_path)) logged[record["path"]] = record["sha256"];
    EXPECT_EQ(logged, digests);
    // Compared as a truth value, so a mismatch reports the name and not megabytes of content.
    for (const auto &[name, bytes] : contents) EXPECT_TRUE(read_file(destination / name) == bytes) << name;
  }
}

TEST_F(CopyJobTest, RefusalsBeforeTheCopyLeaveNoLedgerAndNoHistory) {
  write_file(source / "Photos" / "a.jpg", "a");
  // This name and the one below differ only in case and would land side by side in one folder,
  // which the checks refuse.
  write_file(source / "A.txt", "1");
  write_file(source / "x" / "a.txt", "2");

  auto inside = run(request({(source / "Photos").string()}, source / "Photos" / "Backup"));
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error(), "Pre-transfer checks need attention: Choose a destination outside the source folder");
  EXPECT_TRUE(fs::is_directory(source / "Photos" / "Backup")) << "made before the checks, and kept";

  // The one run in this test that goes through; the history and ledger counts at the end rest on
  // it.
  auto beside = run(request({(source / "Photos").string()}, source / "Photos2"));
  EXPECT_TRUE(beside) << "a name that only begins like the source is outside it";

  auto blocked = run(request({(source / "A.txt").string(), (source / "x" / "a.txt").string()}, destination));
  ASSERT_FALSE(blocked);
  // Only the opening words are fixed here; the issue itself is looked for in the event that
  // follows.
  EXPECT_EQ(blocked.error().rfind("Pre-transfer checks need attention: ", 0), 0u) << blocked.error();
  // The check result is the job's last event, so no progress is reported after a refusal.
  auto last = events->events().back();
  EXPECT_EQ(last.name, "preflight-result");
  EXPECT_FALSE(last.payload["issues"].empty());

  roro::records::MountedNas nas{"nas-1", "Share", (folder / "share").string(), "linux:ext4:x:1:y"};
  // Appending an empty part leaves a trailing slash on the destination, which the saved share's
  // path does not have.
  auto mismatch = request({(source / "A.txt").string()}, folder / "share" / "");
  mismatch.nas = nas;
  auto refused = run(mismatch);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Saved NAS destination does not match this job");

  EXPECT_EQ(history().size(), 1u) << "only the copy that ran is recorded";
  auto ledgers = roro::ledger::ledger_dir(state->state_path);
  ASSERT_TRUE(ledgers) << ledgers.error();
  // Counts directory entries: one ledger, from the copy to "Photos2".
  EXPECT_EQ(std::distance(fs::directory_iterator(*ledgers), fs::directory_iterator()), 1)
      << "the refused copies wrote no ledger";
}

TEST_F(CopyJobTest, LostHistoryAfterAGoodCopyIsToldInTheAnswer) {
  write_file(source / "a.txt", "abc");
  try {
    // The exception unwinds while the guard is held, which marks the lock as poisoned for all
    // later users.
    auto persisted = state->persisted.lock();
    throw std::runtime_error("poison");
  } catch (const std::runtime_error &) {
  }
  auto result = run(request({(source / "a.txt").string()}, destination));
  // The files are in place by then, so losing the history entry must not turn the copy into a
  // failure; it is only added to the message.
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->message, "Every file was hashed while copying and durably synced · History not saved: State lock poisoned");
  EXPECT_EQ(read_file(destination / "a.txt"), "abc");
}

// Files are committed in groups; the names chosen, the ledger's order and what a failure leaves are
// still those of a copy made one file at a time, also where an item's own name is one that an
// earlier item of the same group is about to take.
TEST_F(CopyJobTest, GroupedCommitsChooseTheNamesOfAOneByOneCopy) {
  write_file(source / "a (1).txt", "first");
  write_file(source / "a.txt", "second");
  write_file(source / "x.txt", "third");
  // A folder carrying the very name that "x.txt" will be given when its own is found taken.
  write_file(source / "x (1).txt" / "inside.txt", "fourth");
  write_file(destination / "a.txt", "there before");
  write_file(destination / "x.txt", "there before too");

  // "a (1).txt" is free and keeps its name. "a.txt" then finds both its own name and number 1
  // taken and gets number 2. Looking at the disk alone, before the group is committed, would hand
  // out number 1 twice.
  auto names = run(request({(source / "a (1).txt").string(), (source / "a.txt").string()}, destination));
  ASSERT_TRUE(names) << names.error();
  EXPECT_EQ(read_file(destination / "a (1).txt"), "first");
  EXPECT_EQ(read_file(destination / "a (2).txt"), "second") << "a (1).txt was taken by the item before";
  EXPECT_EQ(read_file(destination / "a.txt"), "there before");
  EXPECT_EQ(ledger_lines(state->state_path),
            (std::vector<std::pair<std::string, std::string>>{{"a (1).txt", "a (1).txt"}, {"a.txt", "a (2).txt"}}));

  // The lines of the first copy would otherwise mix with those of the second.
  fs::remove_all(*roro::ledger::ledger_dir(state->state_path));
  // "x.txt" becomes "x (1).txt", and the folder of that name then finds a file in its way. The
  // clash arises only during the copy, so the item before it stays committed and logged.
  auto blocked = run(request({(source / "x.txt").string(), (source / "x (1).txt").string()}, destination));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "Pre-transfer checks need attention: A file blocks the destination folder: x (1).txt");
  EXPECT_EQ(read_file(destination / "x (1).txt"), "third") << "the file before the failure is committed";
  EXPECT_EQ(ledger_lines(state->state_path),
            (std::vector<std::pair<std::string, std::string>>{{"x.txt", "x (1).txt"}}));
  EXPECT_TRUE(temporaries_in(destination).empty());
}

// A large sparse source: read at memory speed, so the copy lasts while the test steers it.
class SteeredCopy : public CopyJobTest {
 protected:
  void SetUp() override {
    fs::create_directories(source);
    int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Extending an empty file gives it its full size without writing data; the hole reads as
    // zeros.
    ASSERT_EQ(::ftruncate(fd, kBigSize), 0);
    ::close(fd);
  }
  // Starts the copy and pauses it as soon as its file is being written.
  roro::runtime::JoinHandle<roro::Result<SendResult>> start_paused() {
    // Spawned and not waited for, so the test thread is free to steer the job while it runs.
    auto handle = runtime.spawn(roro::transfer::run_local_copy_job(request({big.string()}, destination)));
    // Waits for both the job's entry and some written bytes, so the pause lands in the middle of
    // the file. These are EXPECT checks because ASSERT cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(roro_test::wait_until([&] { return running_jobs() == 1 && written() > 1000; }));
    // Takes the first entry, which is the right one because only one job runs at a time in these
    // tests.
    job_id = (*state->jobs.read())->begin()->first;
    EXPECT_TRUE(roro::state::set_job_paused(state->jobs, job_id, true).ok());
    return handle;
  }
  // The size of this job's temporary file (the largest one there).
  std::uint64_t written() {
    // Taking the largest lets a test place a small foreign temporary beside it: the 13 bytes of
    // the one used below never pass the 1000-byte threshold.
    std::uint64_t size = 0;
    for (const auto &path : temporaries_in(destination)) {
      std::error_code gone;
      auto now = fs::file_size(path, gone);
      // A temporary may vanish between being listed and being measured; it is then left out
      // instead of failing the poll.
      if (!gone) size = std::max<std::uint64_t>(size, now);
    }
    return size;
  }

  static constexpr off_t kBigSize = off_t(1) << 30;
  fs::path big = source / "big.bin";
  std::string job_id;
};

TEST_F(SteeredCopy, PauseHoldsResumeAndCancelActWithin300ms) {
  // Has the name shape of a copy's temporary but belongs to no running job, so cleaning up by name
  // alone would delete it.
  const fs::path foreign = destination / ".dirirodevuvoro-11111111-2222-4333-8444-555555555555.part";
  write_file(foreign, "another job's");
  auto job = start_paused();
  // Gives writes already under way time to land before the size is taken as the paused level.
  std::this_thread::sleep_for(300ms);
  auto held = written();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(written(), held) << "no byte moves while paused";

  ASSERT_TRUE(roro::state::set_job_paused(state->jobs, job_id, false).ok());
  EXPECT_TRUE(roro_test::wait_until([&] { return written() > held; }, 300ms)) << "resumed within 300 ms";

  // Read before the cancel is sent, so the limit covers the request, the clean-up and the job's
  // answer.
  auto cancelled_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(roro::state::cancel_job(state->jobs, job_id).ok());
  auto result = job.wait();
  EXPECT_LE(std::chrono::steady_clock::now() - cancelled_at, 300ms);
  // There are two layers: the outer says that the task gave an answer, the inner is the job's own
  // result, which has to be a failure.
  ASSERT_TRUE(result && !result->ok());
  EXPECT_EQ(result->error(), "Transfer cancelled");
  EXPECT_EQ(temporaries_in(destination), std::vector<fs::path>{foreign}) << "only the job's own temporary is gone";
  EXPECT_EQ(read_file(foreign), "another job's");
  EXPECT_FALSE(fs::exists(destination / "big.bin"));
  ASSERT_EQ(history().size(), 1u);
  EXPECT_EQ(history().front().outcome, "Cancelled");
  EXPECT_EQ(history().front().detail, "Transfer cancelled");
  EXPECT_EQ(running_jobs(), 0u);
  // The job has left the list by the time it answers, so a second cancel finds nothing to stop.
  EXPECT_EQ(roro::state::cancel_job(state->jobs, job_id).error(), "That transfer is no longer active");

  // The page hears the cancel once, as the job's last event, with the bytes reached and no delta.
  std::vector<nlohmann::json> progress;
  for (const auto &event : events->events()) {
    if (event.name == "transfer-progress") progress.push_back(event.payload);
  }
  ASSERT_FALSE(progress.empty());
  const auto &last = progress.back();
  EXPECT_EQ(last["status"], "Cancelled");
  EXPECT_EQ(last["payloadDelta"], 0u);
  EXPECT_EQ(last["filesDone"], 0u);
  // The bytes reached are still reported although no file was finished.
  EXPECT_GT(last["bytesDone"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(std::count_if(progress.begin(), progress.end(), [](const auto &p) { return p["status"] == "Cancelled"; }),
            1);
  for (const auto &p : progress) {
    // A positive delta may come only with "Transferring", so a page that adds up deltas counts
    // nothing from a status change.
    if (p["payloadDelta"].get<std::uint64_t>() > 0) {
      EXPECT_EQ(p["status"], "Transferring") << p.dump();
    }
    // The cancel event carries the highest count, so the page's progress does not fall back at the
    // end.
    EXPECT_LE(p["bytesDone"].get<std::uint64_t>(), last["bytesDone"].get<std::uint64_t>()) << p.dump();
  }
}

// The destination folder is moved away while a file is written into it, as when a NAS share is
// swapped mid-copy: the copy's temporary goes with the folder, and the copy still removes it there.
TEST_F(SteeredCopy, ATemporaryIsRemovedFromADestinationMovedWhileItWasWritten) {
  // Covers both ways of losing the path: looking it up by name finds nothing in the first round,
  // and an empty, unrelated folder in the second.
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "another folder took the old name" : "the old name is gone");
    fs::remove_all(destination);
    write_file(destination / "notes.txt", "the user's");
    // A separate name for each round, so the second rename does not run into the folder left by
    // the first.
    const fs::path moved = folder / (replaced ? "moved-replaced" : "moved");
    auto job = start_paused();
    // The job is paused with its temporary partly written, so the rename carries that file along.
    fs::rename(destination, moved);
    if (replaced) fs::create_directory(destination);
    ASSERT_EQ(temporaries_in(moved).size(), 1u) << "the temporary went with its folder";

    // Cancelled without resuming, so the paused job has to notice the cancel and clean up from
    // where it stands.
    ASSERT_TRUE(roro::state::cancel_job(state->jobs, job_id).ok());
    auto result = job.wait();
    ASSERT_TRUE(result && !result->ok());
    EXPECT_EQ(result->error(), "Transfer cancelled");
    EXPECT_EQ(temporaries_in(moved), std::vector<fs::path>{});
    // In the first round this folder does not exist, which the helper reports as an empty list.
    EXPECT_EQ(temporaries_in(destination), std::vector<fs::path>{});
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(moved)) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"notes.txt"});
    EXPECT_EQ(read_file(moved / "notes.txt"), "the user's");
  }
}

TEST_F(SteeredCopy, ASameSizeRewriteOfTheSourceFailsTheFile) {
  auto job = start_paused();
  // Lets the pause take hold, so the rewrite does not race with reads still under way.
  std::this_thread::sleep_for(200ms);
  {
    // Opening for both reading and writing keeps the existing content, where writing alone would
    // empty the file. The inner block closes the stream, so the change reaches the file before the
    // job resumes.
    std::fstream rewrite(big, std::ios::in | std::ios::out | std::ios::binary);
    rewrite.seekp(0);
    rewrite << "changed";
  }
  // Confirms that the seven bytes replaced zeros without changing the length, so comparing sizes
  // could not reveal the change.
  ASSERT_EQ(fs::file_size(big), std::uint64_t(kBigSize));
  ASSERT_TRUE(roro::state::set_job_paused(state->jobs, job_id, false).ok());
  auto result = job.wait();
  ASSERT_TRUE(result && !result->ok());
  EXPECT_EQ(result->error(), "Pre-transfer checks need attention: Source changed during transfer: " + big.string() +
                                 ". Retry with a stable source.");
  EXPECT_TRUE(temporaries_in(destination).empty());
  // The finished name must never appear for a source that changed, not even with all its bytes
  // written.
  EXPECT_FALSE(fs::exists(destination / "big.bin"));
  EXPECT_EQ(history().front().outcome, "Failed");
}

}  // namespace
}  // namespace copy_job_test
