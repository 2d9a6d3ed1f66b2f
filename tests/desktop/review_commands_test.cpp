/*
 * Drives the file-review commands through a started shell: a conflict is registered straight into
 * the shared review store, then listed, answered and compared by command. The choice passed to
 * resolve_file_conflict comes out of the receiver that registration returned, so a test keeps that
 * receiver alive for as long as it wants its answer delivered. Listing and comparing end at
 * different moments: an answer takes the review off the list, while comparison works until the
 * review is removed.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "shell_fixture.hpp"
#include "state/conflict_reviews.hpp"

namespace review_commands_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using shell_test::write_file;
namespace fs = std::filesystem;

class ReviewCommands : public shell_test::StartedShell {
 protected:
  // Size stays 5 and the hashes are filler whatever bytes review() writes, so the 64 KiB limit
  // tested below is met or passed by the files themselves, not by this record.
  roro::records::FileConflict row(const std::string &id) {
    roro::records::FileConflict r;
    r.id = id;
    r.job_id = "incoming-1";
    r.peer_name = "Laptop";
    r.name = "notes.txt";
    r.size = 5;
    r.incoming_hash = std::string(64, 'a');
    r.existing_hash = std::string(64, 'b');
    return r;
  }
  // Writes both copies, then registers them. The caller owns the returned receiver, and dropping
  // it early is how a stopped receive is imitated. Another call overwrites the same two files.
  roro::runtime::OneShotReceiver<roro::state::ConflictChoice> review(const std::string &id,
                                                                      const std::string &incoming_bytes,
                                                                      const std::string &existing_bytes) {
    fs::create_directories(receive_);
    write_file(incoming(), incoming_bytes);
    write_file(existing(), existing_bytes);
    auto receiver = roro::state::register_file_conflict(state().conflict_reviews, row(id), incoming(), existing());
    EXPECT_TRUE(receiver.ok());
    return std::move(*receiver);
  }
  fs::path incoming() const { return receive_ / ".notes.txt.part"; }
  fs::path existing() const { return receive_ / "notes.txt"; }
};

TEST_F(ReviewCommands, AnAnsweredReviewLeavesTheListAtOnceAndCanStillBeCompared) {
  EXPECT_EQ(call("get_file_conflicts"), "ok []");
  auto receiver = review("r1", "hello", "world");
  const std::string listed =
      R"(ok [{"id":"r1","jobId":"incoming-1","peerName":"Laptop","name":"notes.txt","size":5,"incomingHash":")" +
      std::string(64, 'a') + R"(","existingHash":")" + std::string(64, 'b') + R"("}])";
  EXPECT_EQ(call("get_file_conflicts"), listed);

  // Choices are matched by exact spelling, so the capital R is refused, and the refusal leaves the
  // review open for the valid answer that follows.
  EXPECT_EQ(call("resolve_file_conflict", {{"id", "r1"}, {"choice", "Replace"}}),
            "error Choose Keep both, Replace, or Keep existing");
  EXPECT_EQ(call("resolve_file_conflict", {{"id", "r1"}, {"choice", "replace"}}), "ok null");
  // The wait is limited to one second, so a lost answer fails the test instead of hanging it.
  EXPECT_EQ(receiver.receive_for(1s), roro::state::ConflictChoice::replace);
  EXPECT_EQ(call("resolve_file_conflict", {{"id", "r1"}, {"choice", "replace"}}),
            "error This file review is no longer waiting for a decision");
  EXPECT_EQ(call("get_file_conflicts"), "ok []") << "a page refresh cannot show it again";
  EXPECT_EQ(call("compare_conflict_files", {{"id", "r1"}}), R"(ok ["hello","world"])");

  roro::state::remove_file_conflict(state().conflict_reviews, "r1");
  EXPECT_EQ(call("get_file_conflicts"), "ok []");
  EXPECT_EQ(call("compare_conflict_files", {{"id", "r1"}}), "error This file review is no longer available");
}

// The receiver dies at the closing brace of the inner block, which leaves a registered review that
// nobody is waiting on.
TEST_F(ReviewCommands, AnAnswerForAStoppedReceiveSaysTheTransferDisconnected) {
  { auto receiver = review("r1", "a", "b"); }
  EXPECT_EQ(call("resolve_file_conflict", {{"id", "r1"}, {"choice", "keep-both"}}),
            "error This transfer disconnected. Your files are unchanged; review again after reconnecting.");
  // The failed delivery used the review up, so a second try gets the ordinary answer for a decided
  // one.
  EXPECT_EQ(call("resolve_file_conflict", {{"id", "r1"}, {"choice", "keep-both"}}),
            "error This file review is no longer waiting for a decision");
  EXPECT_EQ(call("resolve_file_conflict", {{"id", "r1"}}).rfind("error invalid args `choice`", 0), 0u);
}

TEST_F(ReviewCommands, ComparisonShowsTextUpTo64KiBAndNullForAnythingElse) {
  // A final 0xC3 byte opens a two-byte UTF-8 sequence that never finishes, so this text is
  // invalid.
  std::string invalid_utf8 = "caf\xc3";
  struct Case {
    std::string incoming;
    std::string existing;
    std::string answer;
  };
  // The limit is inclusive: 65536 bytes come back as text and 65537 give null. An empty file is an
  // empty string, not null. A zero byte gives null as well, and each side is judged by itself. The
  // literals with zero bytes carry explicit lengths, since they would otherwise stop at the first
  // zero.
  const Case cases[] = {
      {"", "plain", R"(ok ["","plain"])"},
      {std::string(65536, 'x'), "", R"(ok [")" + std::string(65536, 'x') + R"(",""])"},
      {std::string(65537, 'x'), "short", R"(ok [null,"short"])"},
      {std::string("a\0b", 3), "caf\xc3\xa9", R"(ok [null,"café"])"},
      {"text", invalid_utf8, R"(ok ["text",null])"},
      {std::string("\xff\xfeh\0i\0", 6), "x", R"(ok [null,"x"])"},
  };
  int n = 0;
  for (const auto &c : cases) {
    std::string id = "r" + std::to_string(n++);
    auto receiver = review(id, c.incoming, c.existing);
    EXPECT_EQ(call("compare_conflict_files", {{"id", id}}), c.answer) << id;
  }
}

TEST_F(ReviewCommands, ComparisonFailsOnTheFirstCopyThatCannotBeRead) {
  auto receiver = review("r1", "in", "out");
  fs::remove(incoming());
  EXPECT_EQ(call("compare_conflict_files", {{"id", "r1"}}), "error No such file or directory (os error 2)");

  // The link leads to a readable file, so the refusal is about the link itself and not about its
  // target.
  write_file(receive_ / "elsewhere.txt", "secret");
  fs::create_symlink(receive_ / "elsewhere.txt", incoming());
  EXPECT_EQ(call("compare_conflict_files", {{"id", "r1"}}),
            "error Pre-transfer checks need attention: Unsafe file/link at " + incoming().string());

  // Removing the link spares its target. The incoming copy must be a plain file again, or the
  // comparison would stop there and not reach the existing copy.
  fs::remove(incoming());
  write_file(incoming(), "in");
  fs::remove(existing());
  fs::create_directory(existing());
  EXPECT_EQ(call("compare_conflict_files", {{"id", "r1"}}),
            "error Pre-transfer checks need attention: Unsafe file/link at " + existing().string());
}

}  // namespace
}  // namespace review_commands_test
