/*
 * Runs a whole send job against a scripted receiver and checks what reached the receiver, the page
 * and the ledger. A test first arranges files, row figures, control flags and the receiver's
 * answers, then calls run_job once per attempt and reads the records left behind. Answers are
 * attached to the message type, announced path or file end that triggers them, so a script has to
 * be in place before the run starts. The exchange goes from offer through renames, manifest and
 * saved-file check to data and a final receipt, and tests break it at different points. Timeouts
 * and pauses are measured on the fixture's clock, so long waits need not take real time.
 */
#include "transfer/send/send_attempt.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/crypto.hpp"
#include "runtime/time.hpp"
#include "transfer/selection/safe_names.hpp"
#include "transfer/send_fixture.hpp"

namespace send_job_test {

using namespace send_fixture;
using namespace std::chrono_literals;
using records::ControlComplete;
using records::ControlIncomingApproval;
using records::ControlPreflightBatchAck;
using records::ControlPreparationProgress;
using records::ControlResumeEntries;
using records::ControlResumeState;
using records::PreflightReport;
using records::TransferEntry;

// Adds ready-made receiver answers for the manifest and for Finish to the shared fixture. Tests
// that concern another phase can leave these steps to the receiver's default answers.
class SendJob : public SendFixture {
 public:
  // The byte count is read from the row at the time of the call, so a test that changes
  // row.total_bytes must do so before scripting this report. The file count stays 2, also in the
  // test that sends three files.
  PreflightReport passed_report() {
    PreflightReport report;
    report.destination = "/home/ana/Holidays/2026";
    report.files = 2;
    report.bytes = row.total_bytes;
    // 3 * 1024 * 1024 + 512 * 1024 is 3,670,016 bytes, which the page shows as "3.5 MB free". The
    // half megabyte makes the rounding to one decimal visible.
    report.available_bytes = 3 * 1024 * 1024 + 512 * 1024;
    report.existing_files = 2;
    return report;
  }
  // The receiver's answer to the manifest: acknowledged, checked, and what it holds already.
  Answer checked(PreflightReport report, ControlResumeState saved = {},
                 std::vector<TransferEntry> inventory = {}) {
    // The order is part of the exchange: the sender expects acknowledgement, report, saved totals
    // and inventory one after the other, and a message out of turn ends the attempt. The defaults
    // mean a receiver that holds nothing. A test passing saved totals must pass an inventory that
    // adds up to them.
    return {say(message(ControlPreflightBatchAck{})), say(message(std::move(report))),
            say(message(std::move(saved))), say(message(ControlResumeEntries{std::move(inventory), true}))};
  }
  // The text and the folder are separate fields: on success the sender joins them into its closing
  // message, on refusal the text becomes the error. The reuse figures are bytes first, then files.
  Answer receipt(bool accepted, std::string text, records::ReuseStats reused = {}) {
    return {say(message(ControlComplete{accepted, std::move(text), "/home/ana/Holidays/2026", reused}))};
  }
};

TEST_F(SendJob, DeliversTheSelectionAndReportsEveryPhase) {
  write_file(photos / "notes:1.txt", "colon");  // not a legal name on the receiver: renamed
  // The row's totals are kept apart from the folder's contents, so the 5 bytes of "colon" and the
  // third file are entered by hand. The first progress event shows these figures, before the
  // folder's own count can be known to the page.
  row.total_bytes += 5;
  row.file_count = 3;
  receiver.on("PreflightEntries", checked(passed_report()));
  receiver.on("Finish", receipt(true, "Receiver committed and verified every file", {5, 1}));

  auto result = run_job();
  ASSERT_TRUE(result.ok()) << result.error();

  // The offer, then the renames, then the manifest; the data; Finish.
  const auto starts = receiver.of_type("Start");
  ASSERT_EQ(starts.size(), 1u);
  const auto &start = std::get<records::TransferStart>(starts[0].value);
  EXPECT_EQ(start.job_id, "job-1");
  EXPECT_EQ(start.schedule_id, "job-1");
  EXPECT_EQ(start.source_name, "Photos");
  EXPECT_EQ(start.total_files, 3u);
  EXPECT_EQ(start.total_bytes, a_bytes.size() + b_bytes.size() + 5);
  EXPECT_EQ(start.protocol_version, 13);
  EXPECT_EQ(start.destination_id, "dest-1");
  EXPECT_EQ(start.destination_path, "Holidays/2026");
  EXPECT_EQ(start.rename_count, 1u);
  EXPECT_TRUE(start.renames.empty()) << "renames travel in their own batches";
  const auto renames = receiver.of_type("RenameEntries");
  ASSERT_EQ(renames.size(), 1u);
  // The offer announces how many renames will follow, and this batch must carry the same list that
  // the caller gets back in the result.
  EXPECT_EQ(std::get<records::ControlRenameEntries>(renames[0].value).renames, result->renamed_files);
  ASSERT_EQ(result->renamed_files.size(), 1u);
  EXPECT_EQ(result->renamed_files[0].source, "Photos/notes:1.txt");
  const auto &types = receiver.types;
  // Gives the index of the first message of a type. A type that was not received gives
  // types.size(), which sorts after every real position.
  auto position = [&](std::string_view type) { return std::find(types.begin(), types.end(), type) - types.begin(); };
  EXPECT_LT(position("Start"), position("RenameEntries"));
  EXPECT_LT(position("RenameEntries"), position("PreflightEntries"));
  EXPECT_LT(position("PreflightEntries"), position("InspectEntry"));
  EXPECT_EQ(types.back(), "Finish");

  // The receiver files data under the announced, legal name. The test takes that name from the
  // result instead of spelling it out, so it does not depend on how names are made legal.
  const std::string safe_notes = result->renamed_files[0].destination;
  EXPECT_EQ(std::string(receiver.files["Photos/a.txt"].bytes.begin(), receiver.files["Photos/a.txt"].bytes.end()),
            a_bytes);
  EXPECT_EQ(receiver.files["Photos/sub/b.bin"].bytes.size(), b_bytes.size());
  EXPECT_EQ(receiver.files[safe_notes].bytes.size(), 5u);

  EXPECT_EQ(result->job_id, "job-1");
  EXPECT_TRUE(result->completed);
  EXPECT_FALSE(result->queued);
  // The receipt's reuse figures do not lower this count: with 5 bytes reported as reused, the full
  // total is still given as transferred.
  EXPECT_EQ(result->bytes_transferred, start.total_bytes);
  EXPECT_EQ(result->files_transferred, 3u);
  EXPECT_EQ(result->reused, (records::ReuseStats{5, 1}));
  // Three parts joined by a middle dot: the receipt's text, the folder it names, and the summary
  // of renames.
  EXPECT_EQ(result->message, "Receiver committed and verified every file \u00b7 Saved to /home/ana/Holidays/2026 \u00b7 " +
                                 summarize_renames(result->renamed_files));
  EXPECT_EQ(current_row().reused, (records::ReuseStats{5, 1})) << "kept in memory for the caller's save";
  EXPECT_EQ(control.transferred_bytes->load(), start.total_bytes);
  EXPECT_EQ(control.transferred_files->load(), 3u);

  const auto events = page->progress();
  ASSERT_FALSE(events.empty());
  // The first event goes out while still connecting, so everything it shows comes from the saved
  // row and not from the receiver.
  EXPECT_EQ(events.front().status, "Connecting");
  EXPECT_EQ(events.front().current_file, "Reconnecting securely \u2014 saved progress is kept");
  EXPECT_EQ(events.front().message, events.front().current_file);
  EXPECT_EQ(events.front().total_bytes, a_bytes.size() + b_bytes.size() + 5) << "the row's totals";
  // Every event repeats the job's identity, so the page can place one without having seen those
  // before it.
  for (const auto &event : events) {
    EXPECT_EQ(event.direction, "Sent");
    EXPECT_EQ(event.job_id, "job-1");
    EXPECT_EQ(event.peer_name, "Study PC");
    EXPECT_EQ(event.source_name, "Photos");
  }
  EXPECT_TRUE(page->reported("Waiting", "Waiting for the recipient's incoming-transfer policy"));
  EXPECT_TRUE(page->reported("Checking",
                             "Checking receiver space, write access, filenames, and conflicts before any files move"));
  EXPECT_TRUE(page->reported("Checking", "Pre-transfer checks passed \u00b7 3.5 MB free \u00b7 2 existing files will "
                                         "not be overwritten"));
  EXPECT_TRUE(page->reported("Checking", "Connected \u2014 checking the receiver's saved files"));
  EXPECT_TRUE(page->reported("Checking", "Waiting for the receiver's verified save receipt"));
  EXPECT_EQ(events.back().status, "Completed");
  EXPECT_EQ(events.back().current_file, "Complete");
  EXPECT_EQ(events.back().message, result->message);
  EXPECT_EQ(events.back().bytes_done, events.back().total_bytes);
  EXPECT_EQ(events.back().files_done, 3u);
  // The report also travels whole as an event of its own, next to the sentence made from it for
  // the progress line.
  const auto preflight = page->payloads_of("preflight-result");
  ASSERT_EQ(preflight.size(), 1u);
  EXPECT_EQ(preflight[0], records::json_value(passed_report()));

  const auto lines = ledger();
  ASSERT_EQ(lines.size(), 5u) << "header, three files, trailer";
  const auto &header = std::get<records::LedgerHeader>(lines.front().value);
  EXPECT_EQ(header.direction, "Sent");
  EXPECT_EQ(header.peer_name, "Study PC");
  EXPECT_EQ(header.planned_files, 3u);
  EXPECT_EQ(header.root, photos.string());
  EXPECT_EQ(header.app_version, "0.15.4");
  const auto &trailer = std::get<records::LedgerTrailer>(lines.back().value);
  EXPECT_EQ(trailer.outcome, "Completed");
  // Completed and verified are separate statements: the trailer leaves verified unset even though
  // the receipt's text speaks of verified files.
  EXPECT_FALSE(trailer.verified);
}

TEST_F(SendJob, TheFirstFileIsHashedWhileTheReceiverDecides) {
  // Both files long enough to hash that a digest begun at its turn is waited for: whichever the
  // folder lists first is the manifest's first file.
  a_bytes = patterned(8 << 20);
  // The pattern is taken from its second byte, giving the same 8,388,608 bytes in length as the
  // first file but different contents. Equal contents would hide a digest or data taken from the
  // wrong file.
  b_bytes = patterned((8 << 20) + 1).substr(1);
  write_file(photos / "a.txt", a_bytes);
  write_file(photos / "sub" / "b.bin", b_bytes);
  // Both files were replaced, so the total is set anew and not added to. It has to precede
  // passed_report(), which copies it.
  row.total_bytes = a_bytes.size() + b_bytes.size();
  // The receiving user takes a moment (in real time, while the sender's hashing runs on its pool).
  receiver.on("Start", {act([] { std::this_thread::sleep_for(300ms); }),
                        say(message(ControlIncomingApproval{true, false, "Accepted"}))});
  receiver.on("PreflightEntries", checked(passed_report()));
  receiver.on("Finish", receipt(true, "Receiver committed and verified every file"));

  auto result = run_job();
  ASSERT_TRUE(result.ok()) << result.error();
  const auto inspected = receiver.of_type("InspectEntry");
  ASSERT_FALSE(inspected.empty());
  const auto &first = std::get<records::ControlInspectEntry>(inspected.front().value);
  // The order in which a folder is listed is not fixed, so the test accepts either file as first
  // and picks the bytes to compare accordingly.
  ASSERT_TRUE(first.entry.path == "Photos/a.txt" || first.entry.path == "Photos/sub/b.bin") << first.entry.path;
  const std::string &bytes = first.entry.path == "Photos/a.txt" ? a_bytes : b_bytes;
  EXPECT_EQ(first.sha256, platform::to_hex(*platform::sha256(platform::as_bytes(bytes))));
  const auto &received = receiver.files[first.entry.path].bytes;
  // A plain truth check keeps a mismatch from printing two strings of 8 MiB each.
  EXPECT_TRUE(std::string(received.begin(), received.end()) == bytes);
  // Its digest was at hand when its turn came: the receiver was never kept waiting for it.
  for (const auto &event : page->progress()) {
    // This message marks a file whose digest is still being computed at its turn. Just the first
    // file is held to this, since it alone had the receiver's decision time to be hashed in.
    EXPECT_FALSE(event.current_file == first.entry.path && event.message.starts_with("Comparing SHA-256 on disk"))
        << event.message;
  }
}

TEST_F(SendJob, AResumedAttemptSkipsWhatTheReceiverHoldsAndStartsFromItsTotals) {
  row.transferred_bytes = a_bytes.size();
  control.transferred_bytes->store(a_bytes.size());  // as the queued start seeds it from the row
  // Saved bytes, saved files, the sentence for the page, and the share already reused as bytes and
  // files. The reused share may not exceed the saved one, and here both are the whole of a.txt.
  const ControlResumeState saved{a_bytes.size(), 1, "Resuming after 1 verified file", {a_bytes.size(), 1}};
  receiver.on("PreflightEntries", checked(passed_report(), saved, {{"Photos/a.txt", a_bytes.size(), false}}));
  // Ready at an offset equal to the file's size means that no byte is left to send, so the
  // receiver's copy in this test stays empty. An offset of 0 would ask for the whole file.
  receiver.on_inspect("Photos/a.txt", entry_ready(a_bytes.size(), true));
  receiver.on("Finish", receipt(true, "Done", {7, 1}));

  auto result = run_job();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_TRUE(receiver.files["Photos/a.txt"].bytes.empty()) << "held completely: not sent again";
  EXPECT_EQ(receiver.files["Photos/sub/b.bin"].bytes.size(), b_bytes.size());
  EXPECT_EQ(current_row().reused, (records::ReuseStats{7, 1})) << "the receipt's figures replace the saved ones";

  const auto events = page->progress();
  auto matched = std::find_if(events.begin(), events.end(),
                              [](const auto &e) { return e.current_file == "Matching saved files"; });
  ASSERT_NE(matched, events.end());
  EXPECT_EQ(matched->message, "Matched 1 already-saved files \u2014 their data will not be resent");
  EXPECT_EQ(matched->bytes_done, a_bytes.size());
  EXPECT_EQ(matched->files_done, 1u);
  auto transferring = std::find_if(events.begin(), events.end(),
                                   [](const auto &e) { return e.status == "Transferring"; });
  ASSERT_NE(transferring, events.end());
  EXPECT_EQ(transferring->current_file, "Verifying saved source content");
  EXPECT_EQ(transferring->message, "Resuming after 1 verified file");
  // The matching event counts a.txt's bytes as done, while the first Transferring event shows 0
  // under the name of a verification step. The two figures are therefore not expected to agree.
  EXPECT_EQ(transferring->bytes_done, 0u);
}

// Each case scripts one way the exchange goes wrong, and the text the attempt ends with.
TEST_F(SendJob, EveryPhaseRefusesWithItsOwnText) {
  // The script gets the test object itself, so a case can change the connection, the version or
  // the folder as well as the receiver's answers. A null last_sent says that the attempt ends
  // before the offer, and it also selects which ledger check applies.
  struct Case {
    const char *name;
    std::function<void(SendJob &)> script;
    std::string expected;
    const char *last_sent;  // what the receiver saw last, when that matters
  };
  // Not accepted but pending gives an error with the retry prefix, so the question stays open.
  // Neither accepted nor pending gives the declined marker.
  const auto approval = [](bool accepted, bool pending, std::string text) {
    return Answer{say(message(ControlIncomingApproval{accepted, pending, std::move(text)}))};
  };
  // The cases follow the order of the exchange, from connecting to the receipt. Where the
  // receiver's text brings its own prefixes, they are not stacked: kRetry + kAttention + "Disk is
  // full" ends as kAttention + "Disk is full", and a refused receipt keeps just the sentence after
  // its own introduction.
  const std::vector<Case> cases = {
      {"unreachable device", [](SendJob &t) { t.connect_refusal = kRetry + "Could not reach Study PC at 10.0.0.2:4000: refused"; },
       kRetry + "Could not reach Study PC at 10.0.0.2:4000: refused", nullptr},
      {"receiver too old", [](SendJob &t) { t.receiver_version = 12; },
       kAttention + "Update Rorozavari on both devices for content-verified recovery and file conflict review.",
       nullptr},
      {"selection of folders only",
       [](SendJob &t) {
         // The folder exists again but holds no file, which is an empty selection. The next case
         // leaves the folder missing, which is a source the user has to restore.
         fs::remove_all(t.photos);
         fs::create_directories(t.photos / "empty");
       },
       "The selection contains no files", nullptr},
      {"selection gone", [](SendJob &t) { fs::remove_all(t.photos); },
       kAttention + photos.string() + " is not a readable file or folder. Restore it or select the source again.",
       nullptr},
      {"decision pending", [&](SendJob &t) { t.receiver.on("Start", approval(false, true, "Ana has to decide")); },
       kRetry + "Ana has to decide", "Start"},
      {"declined", [&](SendJob &t) { t.receiver.on("Start", approval(false, false, "Not now")); },
       "__DIRIRODEVUVORO_RECIPIENT_DECLINED__:Not now", "Start"},
      {"no decision",
       [](SendJob &t) { t.receiver.on("Start", {say(message(ControlPreflightBatchAck{}))}); },
       "The receiver returned an invalid incoming-transfer decision", "Start"},
      {"result where an acknowledgement is due",
       [](SendJob &t) { t.receiver.on("PreflightEntries", {say(message(PreflightReport{}))}); },
       "Invalid preflight acknowledgement", "PreflightEntries"},
      {"no result",
       [](SendJob &t) {
         // The keep-alive answers nothing. The saved totals after it stand where the report is
         // due, and that is what the error names.
         t.receiver.on("PreflightEntries", {say(message(ControlPreflightBatchAck{})),
                                            say(message(records::ControlKeepAlive{})),
                                            say(message(ControlResumeState{}))});
       },
       "Invalid preflight result", "PreflightEntries"},
      {"issues",
       [](SendJob &t) {
         // A report that is otherwise in order is refused as soon as it lists an issue. Several
         // issues are joined by middle dots behind one prefix.
         auto report = t.passed_report();
         report.issues = {"Not enough space", "A folder is read-only"};
         t.receiver.on("PreflightEntries", {say(message(ControlPreflightBatchAck{})), say(message(report))});
       },
       kAttention + "Not enough space \u00b7 A folder is read-only", "PreflightEntries"},
      {"blocked with marker and prefix",
       [](SendJob &t) { t.receiver.on("PreflightEntries", blocked(kRetry + kAttention + "Disk is full")); },
       kAttention + "Disk is full", "PreflightEntries"},
      {"no resume checkpoint",
       [](SendJob &t) {
         // The inventory comes where the saved totals are due. The two cases after this one do
         // send totals, but impossible ones: 3 saved files against 2 in the manifest, then 2
         // reused files out of 1 saved.
         t.receiver.on("PreflightEntries", {say(message(ControlPreflightBatchAck{})),
                                            say(message(t.passed_report())), say(message(ControlResumeEntries{}))});
       },
       "The receiver did not provide a valid resume checkpoint", "PreflightEntries"},
      {"saved totals beyond the manifest",
       [](SendJob &t) { t.receiver.on("PreflightEntries", t.checked(t.passed_report(), {0, 3, "", {}})); },
       "The receiver returned checkpoint totals outside this transfer manifest", "PreflightEntries"},
      {"reused beyond saved",
       [](SendJob &t) { t.receiver.on("PreflightEntries", t.checked(t.passed_report(), {10, 1, "", {0, 2}})); },
       "The receiver returned checkpoint totals outside this transfer manifest", "PreflightEntries"},
      {"no inventory",
       [](SendJob &t) {
         // The first empty ResumeState is a valid checkpoint with nothing saved. The second
         // arrives where the inventory is due.
         t.receiver.on("PreflightEntries", {say(message(ControlPreflightBatchAck{})),
                                            say(message(t.passed_report())), say(message(ControlResumeState{})),
                                            say(message(ControlResumeState{}))});
       },
       "The receiver returned an invalid checkpoint inventory", "PreflightEntries"},
      {"inventory short of the saved files",
       [](SendJob &t) {
         // The totals claim both files and all their bytes, but the inventory names a.txt alone.
         t.receiver.on("PreflightEntries",
                       t.checked(t.passed_report(), {t.a_bytes.size() + t.b_bytes.size(), 2, "", {}},
                                 {{"Photos/a.txt", t.a_bytes.size(), false}}));
       },
       "The receiver returned checkpoint inventory inconsistent with its saved totals", "PreflightEntries"},
      {"no receipt", [](SendJob &t) { t.receiver.on("Finish", {say(message(ControlPreflightBatchAck{}))}); },
       "The receiver did not provide a final save receipt", "Finish"},
      {"receipt refused",
       [](SendJob &t) { t.receiver.on("Finish", t.receipt(false, kRetry + kAttention + "Verification failed")); },
       "Remote device rejected the transfer: Verification failed", "Finish"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SendJob &t = *this;
    // A fresh receiver, connection, state and control for each case.
    receiver = ScriptedReceiver(clock);
    pair = channel_pair();
    receiver_version = 13;
    connect_refusal.reset();
    shared.reset();
    control = state::new_job_control();
    // The selection cases delete or empty this folder, so it is rebuilt for each round.
    fs::remove_all(photos);
    fs::create_directories(photos / "sub");
    write_file(photos / "a.txt", a_bytes);
    write_file(photos / "sub" / "b.bin", b_bytes);
    // Runs after the resets above, which would otherwise undo what the script sets, such as
    // receiver version 12 or a removed folder.
    c.script(t);

    auto result = run_job();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.expected);
    if (c.last_sent != nullptr) {
      ASSERT_FALSE(receiver.types.empty());
      EXPECT_EQ(receiver.types.back(), c.last_sent) << "nothing is sent after the refusal";
    } else {
      EXPECT_TRUE(receiver.of_type("Start").empty()) << "refused before the offer";
    }
    const auto lines = ledger();
    // The cast makes this compare text; two const char pointers would compare addresses. Cases
    // that end at Finish have been through the data phase, so their ledger has lines, but a
    // missing or refused receipt adds no trailer. Earlier refusals leave no ledger lines at all.
    if (c.last_sent != nullptr && std::string_view(c.last_sent) == "Finish") {
      ASSERT_FALSE(lines.empty());
      EXPECT_FALSE(std::holds_alternative<records::LedgerTrailer>(lines.back().value)) << "no trailer";
    } else {
      EXPECT_TRUE(lines.empty()) << "the ledger waits for the data phase";
    }
  }
}

TEST_F(SendJob, TheIssuesOfAReportReachThePageBeforeTheJobStops) {
  auto report = passed_report();
  report.issues = {"Not enough space"};
  receiver.on("PreflightEntries", {say(message(ControlPreflightBatchAck{})), say(message(report))});
  auto result = run_job();
  ASSERT_FALSE(result.ok());
  const auto payloads = page->payloads_of("preflight-result");
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0], records::json_value(report));
  // This sentence belongs to the phase after the checks, so its absence shows that the job stopped
  // at the report.
  EXPECT_FALSE(page->reported("Checking", "Connected \u2014 checking the receiver's saved files"));
}

TEST_F(SendJob, ASilentReceiverEndsTheAttemptAfterTwelveSeconds) {
  runtime::SteadyTime offered{};
  // The time is taken as the receiver handles the offer, so connecting and reading the folder do
  // not count towards the 12 seconds.
  receiver.on("Start", {act([&] { offered = clock.now(); }), fall_silent()});
  auto result = run_job();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kRetry + "Transfer connection timed out while waiting for the other device");
  EXPECT_GE(clock.now() - offered, 12s);
  // The upper bound shows that the silence is waited out once, without a second wait added.
  EXPECT_LT(clock.now() - offered, 13s);
}

TEST_F(SendJob, KeepAlivesAndProgressKeepAWaitingSenderWaitingForAsLongAsTheyCome) {
  runtime::SteadyTime offered{};
  // No single silence here reaches the 12 second limit, but the sum passes it many times: 4 * 10 +
  // 10 + 11 = 61 seconds before the decision and 11 + 11 = 22 during the checks, 83 in all. Each
  // message must therefore start the wait afresh for the 80 seconds below to be reached.
  receiver.on("Start", Answer{act([&] { offered = clock.now(); })} + keep_alives(4, 10s) +
                           Answer{pause_for(10s), say(message(ControlPreparationProgress{"Ana is deciding"})),
                                  pause_for(11s),
                                  say(message(ControlIncomingApproval{true, false, "Accepted"}))});
  receiver.on("PreflightEntries", Answer{say(message(ControlPreflightBatchAck{})), pause_for(11s),
                                         say(message(ControlPreparationProgress{"Checking free space"})),
                                         pause_for(11s), say(message(passed_report())),
                                         say(message(ControlResumeState{})),
                                         say(message(ControlResumeEntries{{}, true}))});
  auto result = run_job();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_GE(clock.now() - offered, 80s);
  EXPECT_TRUE(page->reported("Waiting", "Ana is deciding"));
  // The same kind of progress message is shown under the phase it arrives in: Waiting before the
  // decision, Checking after the manifest.
  EXPECT_TRUE(page->reported("Checking", "Checking free space"));
}

TEST_F(SendJob, APausedSendTellsTheReceiverEveryThreeSecondsAndOnceWhenItResumes) {
  runtime::SteadyTime paused_at{};
  receiver.on_inspect("Photos/a.txt",
                      Answer{act([&] {
                        paused_at = clock.now();
                        // The pause is set before the receiver says it is ready, so the sender
                        // finds it before the file's data has gone out.
                        control.paused->store(true);
                        // The clock and the control are parameters, not captures: the lambda is a
                        // temporary, and a coroutine's captures would be gone with it when the
                        // sleep ends. Parameters live in the coroutine itself. The copied control
                        // still points to the same flags, so the store below resumes this job.
                        runtime.spawn([](runtime::Clock &clock, state::JobControl control) -> asio::awaitable<void> {
                          co_await runtime::sleep_for(clock, 7s);
                          control.paused->store(false);
                        }(clock, control));
                      })} +
                          entry_ready(0, false));
  auto result = run_job();
  ASSERT_TRUE(result.ok()) << result.error();

  std::vector<bool> notices;
  for (const auto &c : receiver.of_type("SenderPaused")) notices.push_back(std::get<records::ControlSenderPaused>(c.value).paused);
  // With a pause of 7 seconds the notices fall at about 0, 3 and 6 seconds, followed by a single
  // false on resuming.
  EXPECT_EQ(notices, (std::vector<bool>{true, true, true, false}));
  EXPECT_EQ(std::string(receiver.files["Photos/a.txt"].bytes.begin(), receiver.files["Photos/a.txt"].bytes.end()),
            a_bytes)
      << "the file goes on where it stopped";
}

TEST_F(SendJob, ACancelSeenByTheDataPhaseClosesTheLedgerAsCancelledAndTellsTheReceiver) {
  // The flag is raised while the receiver handles this file's announcement, so the cancel falls
  // inside the data phase, where the ledger is already open and can get its trailer.
  receiver.on_inspect("Photos/sub/b.bin", Answer{act([&] { control.cancelled->store(true); })} + entry_ready(0, false));
  auto result = run_job();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Transfer cancelled");
  EXPECT_EQ(receiver.types.back(), "Cancel");
  const auto lines = ledger();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(std::get<records::LedgerTrailer>(lines.back().value).outcome, "Cancelled");
}

TEST_F(SendJob, OtherDataPhaseFailuresCloseTheLedgerAsFailedAndSendNothingMore) {
  // Both files are refused because either may be sent first; the attempt ends at whichever refusal
  // is read first.
  receiver.on_file_end("Photos/a.txt", file_ack(false, "Disk error"));
  receiver.on_file_end("Photos/sub/b.bin", file_ack(false, "Disk error"));
  auto result = run_job();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Remote device rejected the transfer: Disk error");
  // After the refused file's FileEnd only the next small file's announcement, which may leave
  // before the FileAck is read, and no Cancel.
  const auto last_end = std::find(receiver.types.rbegin(), receiver.types.rend(), "FileEnd");
  ASSERT_NE(last_end, receiver.types.rend());
  // The base of a reverse iterator points one past the element found, so this range starts just
  // after the last FileEnd.
  const std::vector<std::string> after(last_end.base(), receiver.types.end());
  EXPECT_TRUE(after.empty() || after == std::vector<std::string>{"InspectEntry"}) << after.size();
  const auto lines = ledger();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(std::get<records::LedgerTrailer>(lines.back().value).outcome, "Failed");
}

TEST_F(SendJob, ARefusedReceiptLeavesTheAttemptWithoutTrailer) {
  receiver.on("Finish", receipt(false, "Verification failed"));
  auto result = run_job();
  ASSERT_FALSE(result.ok());
  const auto lines = ledger();
  // The data phase finished, so both files have their lines. Unlike a failure during the data,
  // which closes the ledger as Failed, a refused receipt leaves it open.
  ASSERT_EQ(lines.size(), 3u) << "header and two files";
  EXPECT_TRUE(std::holds_alternative<records::LedgerEntry>(lines.back().value));
}

TEST_F(SendJob, WithoutARowTheEarlyEventsCarryNoTotalsAndTheOfferNoDestination) {
  // The state is made here, ahead of the run, because its row has to be changed first.
  make_state();
  {
    // The lock is held just for this block. Kept longer, it would stand in the way of the run,
    // which looks for its row in the same state. With another id on the row, the job finds none of
    // its own.
    auto persisted = shared->persisted.lock();
    (*persisted)->schedules[0].id = "another-row";
  }
  auto result = run_job();
  ASSERT_TRUE(result.ok()) << result.error();
  const auto events = page->progress();
  EXPECT_EQ(events.front().total_bytes, 0u);
  EXPECT_EQ(events.front().total_files, 0u);
  const auto starts = receiver.of_type("Start");
  const auto &start = std::get<records::TransferStart>(starts.at(0).value);
  // The destination comes from the row alone, so without one both fields stay unset and the send
  // still succeeds.
  EXPECT_FALSE(start.destination_id.has_value());
  EXPECT_FALSE(start.destination_path.has_value());
}

}  // namespace send_job_test
