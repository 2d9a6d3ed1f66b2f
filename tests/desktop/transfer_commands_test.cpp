/*
 * Drives the copy, pause and cancel commands through the headless shell and checks their answers
 * together with the files, events, job map and history they leave. The fixture adds a small source
 * folder to a started application. Tests that act on a running copy call the command on a second
 * thread, wait for its id to appear in the job map, and send pause or cancel from the test thread.
 * That thread is joined before any assertion may leave the test, and its answer is read only after
 * the join.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "destinations/nas.hpp"
#include "records/json.hpp"
#include "runtime/sync.hpp"
#include "shell_fixture.hpp"
#include "support/wait_until.hpp"

namespace shell_test {
namespace {

using nlohmann::json;

class TransferCommands : public StartedShell {
 protected:
  void SetUp() override {
    // The base setup must come first, because it builds the state that the commands and helpers
    // here work on.
    StartedShell::SetUp();
    // These two files set the totals expected below: "alpha" is 5 bytes and b.txt is empty, so a
    // copy of the folder counts 5 bytes and 2 files.
    write_file(source_ / "a.txt", "alpha");
    write_file(source_ / "sub" / "b.txt", "");
  }
  // The answer with its job id replaced by JOB, and the id itself.
  std::pair<std::string, std::string> without_job_id(const std::string &answer) {
    std::smatch found;
    // The delimiter "re" is needed because the pattern itself contains a parenthesis followed by a
    // quote, which would end a plain raw string.
    std::regex id(R"re("jobId":"([0-9a-f-]{36})")re");
    // An answer without a job id, such as an error, comes back unchanged with an empty id, so a
    // failed comparison shows the whole text.
    if (!std::regex_search(answer, found, id)) return {answer, ""};
    return {std::regex_replace(answer, id, R"("jobId":"JOB")"), found[1]};
  }
  // The events from the `first`-th on.
  std::vector<roro::desktop::EmittedEvent> events_since(std::size_t first) {
    auto all = shell_.events()->events();
    // The start is clamped to the number of events, so a position past the end gives an empty list
    // instead of an invalid iterator.
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(first, all.size())), all.end()};
  }
  // The id of the first job to run, or empty when none ran before the wait's deadline.
  std::string wait_for_running_job() {
    std::string job_id;
    // The read guard lives for one poll only, so the command can register its job between polls.
    roro_test::wait_until([&] {
      auto jobs = state().jobs.read();
      if ((*jobs)->empty()) return false;
      job_id = (*jobs)->begin()->first;
      return true;
    });
    return job_id;
  }
  roro::records::MountedNas save_nas(const fs::path &folder) {
    fs::create_directories(folder);
    auto prepared = roro::destinations::prepare_mounted_nas_folder(folder, "Share", std::nullopt, app_data_ / "state.json");
    EXPECT_TRUE(prepared.ok()) << (prepared.ok() ? "" : prepared.error());
    // The folder goes into the persisted state because the copy command is given only its id and
    // has to look the rest up.
    change_state([&](auto &s) { s.mounted_nas.push_back(*prepared); });
    return *prepared;
  }

  fs::path source_ = folder_.path() / "Docs";
  fs::path backup_ = folder_.path() / "backup";
};

TEST_F(TransferCommands, LocalCopyAnswersItsSendResultAfterItsEvents) {
  struct Case {
    json extra;
    std::string message;
  };
  // The second case shows that null counts as an option left out. The third shows that the message
  // follows verifyDestination: files are re-read only when it is true.
  const Case cases[] = {
      {json::object(), "Every file was hashed while copying and durably synced"},
      {{{"conflictPolicy", nullptr}, {"verifyDestination", nullptr}},
       "Every file was hashed while copying and durably synced"},
      {{{"conflictPolicy", "skip-identical"}, {"verifyDestination", true}},
       "Every destination file was synced and re-read with SHA-256"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.extra.dump());
    // Every case expects 5 bytes transferred and nothing reused, which holds only if the previous
    // case's copy is gone.
    fs::remove_all(backup_);
    json args = {{"paths", {source_.string()}}, {"destination", backup_.string()}};
    args.update(c.extra);
    // The event log grows over all cases, so its length here marks where this case's events begin.
    auto first_event = shell_.events()->events().size();
    auto [answer, job_id] = without_job_id(call("copy_paths_locally", args));
    // The answer is compared as text, which fixes the order of its keys too; the event payload
    // further down is compared as parsed JSON, where key order does not count.
    EXPECT_EQ(answer, R"(ok {"reused":{"bytes":0,"files":0},"jobId":"JOB","completed":true,"queued":false,)"
                      R"("bytesTransferred":5,"filesTransferred":2,"message":")" +
                          c.message + R"(","renamedFiles":[]})");
    EXPECT_EQ(read_file(backup_ / "Docs" / "a.txt"), "alpha");
    EXPECT_TRUE(fs::exists(backup_ / "Docs" / "sub" / "b.txt"));

    auto events = events_since(first_event);
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().name, "preflight-result");
    EXPECT_EQ(events.front().payload["files"], 2);
    EXPECT_EQ(events.front().payload["bytes"], 5);
    EXPECT_EQ(events[1].payload["message"], "Copying locally with safe temporary files");
    EXPECT_EQ(events.back().payload, json::parse(R"({"payloadDelta":0,"jobId":")" + job_id +
                                                 R"(","direction":"Local","status":"Completed","sourceName":"Docs",)"
                                                 R"("peerName":"backup","currentFile":"Complete","bytesDone":5,)"
                                                 R"("totalBytes":5,"filesDone":2,"totalFiles":2,"message":")" +
                                                 c.message + R"("})"));
    ASSERT_FALSE(persisted().history.empty());
    // The newest record stands first, so front() belongs to this case even though earlier cases
    // remain in the history.
    EXPECT_EQ(persisted().history.front().job_id, job_id);
    EXPECT_EQ(persisted().history.front().outcome, "Completed");
    EXPECT_FALSE(persisted().history.front().scheduled);
    for (const auto &event : events) {
      if (event.name == "transfer-progress") {
        EXPECT_EQ(event.payload["jobId"], job_id);
      }
    }
  }
}

// More copies at once than the blocking pool has threads: a command that held a pool thread while
// its job ran would leave the jobs' own file work no thread, and none would ever answer.
TEST_F(TransferCommands, SixCopiesStartedAtOnceAllComplete) {
  constexpr int kCopies = 6;
  roro::runtime::Channel<std::string> answers;
  for (int i = 0; i < kCopies; ++i) {
    json args = {{"paths", {source_.string()}}, {"destination", (backup_ / std::to_string(i)).string()}};
    // invoke hands the answer to a callback, so the loop starts the next copy without waiting for
    // this one. Each callback holds its own copy of the channel, and all of them feed the one read
    // below.
    shell_.dispatcher().invoke("copy_paths_locally", args, [answers](roro::desktop::CommandAnswer answer) mutable {
      answers.send(answer_text(answer));
    });
  }
  std::set<std::string> job_ids;
  for (int i = 0; i < kCopies; ++i) {
    // Answers may come in any order, so i counts answers here and does not say which copy has
    // answered. The time limit applies to each answer, not to all six together.
    auto answer = answers.receive_for(roro_test::kPollLimit);
    ASSERT_TRUE(answer.has_value()) << "only " << i << " of the copies answered";
    auto [text, job_id] = without_job_id(*answer);
    EXPECT_EQ(text, R"(ok {"reused":{"bytes":0,"files":0},"jobId":"JOB","completed":true,"queued":false,)"
                    R"("bytesTransferred":5,"filesTransferred":2,)"
                    R"("message":"Every file was hashed while copying and durably synced","renamedFiles":[]})");
    job_ids.insert(job_id);
  }
  // A set drops duplicates, so six entries mean that no two copies shared a job id.
  EXPECT_EQ(job_ids.size(), std::size_t(kCopies));
  for (int i = 0; i < kCopies; ++i) EXPECT_EQ(read_file(backup_ / std::to_string(i) / "Docs" / "a.txt"), "alpha") << i;
  EXPECT_EQ(persisted().history.size(), std::size_t(kCopies));
}

TEST_F(TransferCommands, NasCopyAlwaysVerifiesAndUnknownFoldersStartNothing) {
  auto nas = save_nas(folder_.path() / "share");
  // The call asks for no verification, yet the expected message is the one for re-read files: for
  // a NAS folder the argument does not switch verification off.
  auto [answer, job_id] = without_job_id(call("copy_paths_to_mounted_nas", {{"paths", {(source_ / "a.txt").string()}},
                                                                           {"id", nas.id},
                                                                           {"verifyDestination", false}}));
  EXPECT_EQ(answer, R"(ok {"reused":{"bytes":0,"files":0},"jobId":"JOB","completed":true,"queued":false,)"
                    R"("bytesTransferred":5,"filesTransferred":1,)"
                    R"("message":"Every destination file was synced and re-read with SHA-256","renamedFiles":[]})");
  // A selected file lands directly in the destination, while a selected folder keeps its own name
  // below it, as in backup_/Docs/a.txt.
  EXPECT_EQ(read_file(fs::path(nas.path) / "a.txt"), "alpha");

  auto history_before = persisted().history.size();
  auto events_before = shell_.events()->events().size();
  std::string upper = nas.id;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (auto &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Ids are matched exactly, so the saved id in capitals is as unknown as one that never existed.
  // Neither may leave a history record or an event.
  for (const std::string &id : {std::string("removed"), upper}) {
    EXPECT_EQ(call("copy_paths_to_mounted_nas", {{"paths", {source_.string()}}, {"id", id}}),
              "error This saved NAS folder was removed. Add it again from Connections.");
  }
  EXPECT_EQ(persisted().history.size(), history_before);
  EXPECT_EQ(shell_.events()->events().size(), events_before);
}

TEST_F(TransferCommands, ArgumentsAreCheckedBeforeAnyJob) {
  // One call has a policy value that is not accepted and the other lacks its destination. That no
  // folder and no event exist afterwards shows that both were refused before a job began.
  auto bad_policy = call("copy_paths_locally",
                         {{"paths", {source_.string()}}, {"destination", backup_.string()}, {"conflictPolicy", "ask"}});
  EXPECT_EQ(bad_policy.rfind("error ", 0), 0u) << bad_policy;
  EXPECT_EQ(call("copy_paths_locally", {{"paths", {source_.string()}}}).rfind("error ", 0), 0u);
  EXPECT_FALSE(fs::exists(backup_));
  EXPECT_TRUE(shell_.events()->events().empty());
}

TEST_F(TransferCommands, PauseAndCancelReachOnlyRunningJobs) {
  EXPECT_EQ(call("cancel_transfer", {{"jobId", "job-1"}}), "error That transfer is no longer active");
  EXPECT_EQ(call("set_transfer_paused", {{"jobId", "job-1"}, {"paused", true}}),
            "error That transfer is no longer active");

  // No copy runs here; a control is registered by hand, so only the commands can change its flags.
  // The control refers to its flags through pointers, which is why changes made by way of the job
  // map are visible in this local object.
  auto control = roro::state::new_job_control();
  auto registered = roro::state::register_job(state().jobs, "job-1", control);
  ASSERT_TRUE(registered.ok());
  EXPECT_EQ(call("set_transfer_paused", {{"jobId", "job-1"}, {"paused", true}}), "ok null");
  EXPECT_TRUE(control.paused->load());
  EXPECT_EQ(call("set_transfer_paused", {{"jobId", "job-1"}, {"paused", false}}), "ok null");
  EXPECT_FALSE(control.paused->load());
  // Job ids are case-sensitive: JOB-1 does not reach job-1, whose cancel flag stays unset.
  EXPECT_EQ(call("cancel_transfer", {{"jobId", "JOB-1"}}), "error That transfer is no longer active");
  EXPECT_FALSE(control.cancelled->load());
  EXPECT_EQ(call("cancel_transfer", {{"jobId", "job-1"}}), "ok null");
  EXPECT_TRUE(control.cancelled->load());
}

TEST_F(TransferCommands, CancellingACopyFromTheQueueRejectsItsCommand) {
  // Large and sparse: read quickly, written long enough for the cancel to find it running.
  {
    std::ofstream big(source_ / "big.bin", std::ios::binary);
  }
  // The value is widened before the shift because 4 << 30 is 2^32 bytes (4 GiB), which does not
  // fit a 32-bit int.
  fs::resize_file(source_ / "big.bin", std::uintmax_t(4) << 30);
  std::optional<std::string> answer;
  std::thread copy([&] {
    answer = answer_text(shell_.call("copy_paths_locally",
                                     {{"paths", {(source_ / "big.bin").string()}}, {"destination", backup_.string()}},
                                     std::chrono::seconds(60)));
  });
  const std::string job_id = wait_for_running_job();
  // The result is kept and asserted only after the join: an assertion that returned earlier would
  // destroy a joinable thread, which ends the whole test program.
  const bool running = !job_id.empty();
  if (running) {
    EXPECT_EQ(call("cancel_transfer", {{"jobId", job_id}}), "ok null");
  }
  copy.join();
  ASSERT_TRUE(running) << "the copy never ran: " << answer.value_or("no answer");
  EXPECT_EQ(answer, "error Transfer cancelled");
  ASSERT_FALSE(persisted().history.empty());
  EXPECT_EQ(persisted().history.front().outcome, "Cancelled");
  // A job leaves the map when it ends, so a second cancel finds nothing to act on.
  EXPECT_EQ(call("cancel_transfer", {{"jobId", job_id}}), "error That transfer is no longer active");
}

// Odd input answers at once with a sentence that says what is wrong and where, before any data
// moves when the input itself is wrong.
TEST_F(TransferCommands, OddSelectionsAndDestinationsAreAnsweredAtOnce) {
  const fs::path looks = folder_.path() / "looks";
  // Unicode has no single capital for U+1E98; its upper-case form is W followed by the combining
  // ring. A comparison that folds case could therefore take these two names for one, and likewise
  // the T pair. Each file must arrive under its own name with its own content.
  write_file(looks / "\xE1\xBA\x98.txt", "ring");   // U+1E98, w with ring above
  write_file(looks / "W\xCC\x8A.txt", "W+ring");    // W, combining ring: not the same name
  write_file(looks / "T\xCC\x88.txt", "T+diaeresis");
  write_file(looks / "\xE1\xBA\x97.txt", "t-diaeresis");  // U+1E97
  const fs::path with_pipe = folder_.path() / "with-pipe";
  // An ordinary file beside the pipe shows that a refused folder is refused as a whole: keep.txt
  // must not reach the destination either.
  write_file(with_pipe / "keep.txt", "k");
  ASSERT_EQ(::mkfifo((with_pipe / "queue").c_str(), 0600), 0);
  const std::string attention = "error Pre-transfer checks need attention: ";

  struct Case {
    std::string name;
    std::vector<std::string> paths;
    std::string destination;
    std::string answer;  // exact, or its beginning when it ends with "*"
  };
  const Case cases[] = {
      {"relative destination", {source_.string()}, "some-folder",
       "error Choose a destination folder by its full path: some-folder is not an absolute path"},
      {"empty destination", {source_.string()}, "", "error Choose a destination folder: the destination path is empty"},
      {"relative selected path", {"Docs/a.txt"}, backup_.string(),
       "error Select the items again by their full paths: Docs/a.txt is not an absolute path"},
      {"empty selected path", {source_.string(), ""}, backup_.string(),
       "error Select the items again: a selected path is empty"},
      {"pipe inside a folder", {with_pipe.string()}, backup_.string(),
       attention + (with_pipe / "queue").string() + " is a named pipe, not a regular file. Select the source again "
                                                     "without it."},
      {"look-alike names that are not the same", {looks.string()}, (backup_ / "looks").string(),
       R"(ok {"reused":{"bytes":0,"files":0},"jobId":*)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    std::string answer = call("copy_paths_locally", {{"paths", c.paths}, {"destination", c.destination}});
    const auto took = std::chrono::steady_clock::now() - started;
    // The star marks an answer whose end varies, here from the job id on; only the text before the
    // star is compared, as a prefix.
    if (c.answer.ends_with('*')) {
      EXPECT_EQ(answer.rfind(c.answer.substr(0, c.answer.size() - 1), 0), 0u) << answer;
    } else {
      EXPECT_EQ(answer, c.answer);
    }
    // Opening a named pipe for reading blocks until a writer appears, so a time limit is what
    // reveals a copy that tried to read it.
    EXPECT_LT(took, std::chrono::seconds(5));
  }
  EXPECT_FALSE(fs::exists("some-folder")) << "nothing was copied into the working folder";
  EXPECT_FALSE(fs::exists(backup_ / "with-pipe" / "keep.txt"));
  EXPECT_EQ(read_file(backup_ / "looks" / "looks" / "\xE1\xBA\x98.txt"), "ring");
  EXPECT_EQ(read_file(backup_ / "looks" / "looks" / "W\xCC\x8A.txt"), "W+ring");
  EXPECT_EQ(read_file(backup_ / "looks" / "looks" / "\xE1\xBA\x97.txt"), "t-diaeresis");

  // The id is not a saved folder either, yet the answer is about the path: selected paths are
  // checked before the id is looked up.
  EXPECT_EQ(call("copy_paths_to_mounted_nas", {{"paths", {"a.txt"}}, {"id", "any"}}),
            "error Select the items again by their full paths: a.txt is not an absolute path");
}

// A source that changes after the selection was walked, while the copy waits on a pause: a pipe in
// its place is refused at once instead of holding the copy in its open for good, and a file that is
// gone is named. A 256 MiB sparse file ahead of it keeps the copy busy until the pause lands.
TEST_F(TransferCommands, ASourceChangedUnderARunningCopyIsNamedAtOnce) {
  const fs::path big = source_ / "big.bin";
  {
    std::ofstream made(big, std::ios::binary);
  }
  fs::resize_file(big, std::uintmax_t(256) << 20);
  const fs::path small = source_ / "a.txt";
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string answer;
  };
  const Case cases[] = {
      {"replaced by a pipe",
       [&] {
         fs::remove(small);
         // ASSERT returns only from this lambda, so the test goes on to resume and join the copy
         // even if the pipe could not be made.
         ASSERT_EQ(::mkfifo(small.c_str(), 0600), 0);
       },
       "error Pre-transfer checks need attention: " + small.string() +
           " is a named pipe, not a regular file. Select the source again without it."},
      {"removed", [&] { fs::remove(small); },
       "error Could not read " + small.string() + ": No such file or directory (os error 2)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // After the first case this path is a pipe. It must be removed before write_file, whose open
    // for writing would block until a reader came.
    fs::remove(small);
    write_file(small, "alpha");
    fs::remove_all(backup_);
    std::optional<std::string> answer;
    std::atomic<bool> answered{false};
    std::thread copy([&] {
      answer = answer_text(shell_.call("copy_paths_locally",
                                       {{"paths", {big.string(), small.string()}}, {"destination", backup_.string()}},
                                       std::chrono::seconds(60)));
      // Set after answer is written, so the polling thread can watch for the end without touching
      // answer, which is not protected by a lock.
      answered = true;
    });
    const std::string job_id = wait_for_running_job();
    const bool running = !job_id.empty();
    if (running) {
      // The order is what makes the case work: the pause holds the copy in the big file, the small
      // file changes before its turn to be read, and the resume lets the copy run into the change.
      EXPECT_EQ(call("set_transfer_paused", {{"jobId", job_id}, {"paused", true}}), "ok null");
      c.change();
      EXPECT_EQ(call("set_transfer_paused", {{"jobId", job_id}, {"paused", false}}), "ok null");
    }
    // The clock starts after the resume, so time spent waiting for the job or changing the file
    // does not count against the limit.
    const auto resumed = std::chrono::steady_clock::now();
    const bool ended = roro_test::wait_until([&] { return answered.load(); }, std::chrono::seconds(30));
    const auto took = std::chrono::steady_clock::now() - resumed;
    // Without this the join below could wait on a blocked open. An open for reading waits for a
    // writer, which the first call provides; an open for writing waits for a reader, which the
    // read-write open provides. O_NONBLOCK keeps the first call from blocking when nobody reads.
    if (!ended) {
      ::close(::open(small.c_str(), O_WRONLY | O_NONBLOCK));  // releases an open stuck on the pipe
      ::close(::open(small.c_str(), O_RDWR));
    }
    copy.join();
    ASSERT_TRUE(running) << "the copy never ran: " << answer.value_or("no answer");
    EXPECT_TRUE(ended) << "no answer 30 s after the copy was resumed";
    EXPECT_EQ(answer, c.answer);
    EXPECT_LT(took, std::chrono::seconds(10)) << "the rest of the big file and the refusal";
    // A job that fails is taken out of the map just like one that was cancelled, and its history
    // record says "Failed", not "Cancelled".
    EXPECT_EQ(call("cancel_transfer", {{"jobId", job_id}}), "error That transfer is no longer active");
    ASSERT_FALSE(persisted().history.empty());
    EXPECT_EQ(persisted().history.front().outcome, "Failed");
  }
}

}  // namespace
}  // namespace shell_test
