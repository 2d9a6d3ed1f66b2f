/*
 * Checks the rules both ends follow while files are exchanged. Content identities are put into one
 * lower-case form and recorded once per file path; the receiver decides which messages may come
 * between files and which inside one. The sender then checks the answers it gets back: the
 * checkpoint for a file, the confirmation after it and the final save receipt. Tables pair each
 * input with the exact refusal text, or with an empty string or the result when it is taken.
 */
#include "transfer/protocol/file_exchange.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace roro::transfer {
namespace {

using namespace records;

// SHA-256 of "abc".
constexpr const char* kLower = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* kUpper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
// The size of 3 is what the checkpoint cases below are measured against.
const TransferEntry kFile{"docs/a.txt", 3, false};

TEST(ContentIdentity, FormAndCase) {
  struct Case {
    std::string text;
    std::string outcome;  // the identity, or the refusal
  };
  const std::string invalid = "Invalid source content identity";
  // An identity is exactly 64 hexadecimal digits in either case. The cases of 63 and 65 characters
  // fail on length; the "g" and the trailing space keep the length at 64 and fail on the
  // character, so nothing is trimmed.
  const Case cases[] = {
      {kLower, kLower},
      {kUpper, kLower},
      {"Ba7816bF8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015aD", kLower},
      {std::string(kLower).substr(1), invalid},
      {std::string(kLower) + "0", invalid},
      {std::string(kLower).replace(10, 1, "g"), invalid},
      {std::string(kLower).replace(63, 1, " "), invalid},
      {"", invalid},
  };
  for (const auto& c : cases) {
    auto identity = content_identity(c.text);
    EXPECT_EQ(identity.ok() ? *identity : identity.error(), c.outcome) << c.text;
  }
}

// An identity announced in upper case must still match the digest computed here, which is
// always lower case: every identity is lower-cased on receipt.
TEST(ContentIdentities, UpperCaseAnnouncementMatchesTheComputedDigest) {
  ContentIdentities identities;
  ASSERT_TRUE(identities.record({kFile, kUpper}).ok());
  const std::string* announced = identities.identity_of(kFile.path);
  ASSERT_NE(announced, nullptr);
  EXPECT_EQ(*announced, kLower);
  EXPECT_EQ(*announced, content_identity(kUpper).value()) << "FileEnd's digest, lower-cased the same way";
  // A path that was never announced gives a null pointer, so callers must test before they
  // dereference.
  EXPECT_EQ(identities.identity_of("docs/b.txt"), nullptr);
}

TEST(ContentIdentities, Refusals) {
  ContentIdentities identities;
  // A directory is refused even though its identity is well formed.
  EXPECT_EQ(identities.record({{"docs", 0, true}, kLower}).error(), "Invalid source content identity");
  EXPECT_EQ(identities.record({kFile, std::string(63, 'a')}).error(), "Invalid source content identity");
  // The refused record just above left nothing behind, so the same path can still be recorded.
  ASSERT_TRUE(identities.record({kFile, kLower}).ok());
  // The path alone makes a duplicate: repeating the same digest is refused just like announcing
  // another one.
  EXPECT_EQ(identities.record({kFile, kUpper}).error(), "Duplicate file content identity");
  EXPECT_EQ(identities.record({kFile, std::string(64, 'f')}).error(), "Duplicate file content identity");
  EXPECT_EQ(*identities.identity_of(kFile.path), kLower) << "the first identity stays";

  // The argument is a minimum: with one identity recorded, 1 and 0 pass and 2 fails.
  EXPECT_TRUE(identities.check_complete(1).ok());
  EXPECT_TRUE(identities.check_complete(0).ok());
  EXPECT_EQ(identities.check_complete(2).error(), "Not every source file supplied a content identity");
}

TEST(FileExchange, ReceiverGatesTheNextMessage) {
  const std::string no_identity = "Files must provide content identity before payload";
  const std::string unexpected = "Unexpected transfer message";
  const std::string in_file = "Unexpected data while receiving a file";
  struct Case {
    TransferControl message;
    std::string announcement;  // "" when taken
    std::string within_file;
  };
  // Between files, a plain entry is taken only for a directory, and a compare entry is refused
  // even with an identity; a file has to come as an inspect entry. FileEnd is the reverse, valid
  // only inside a file. Keep-alive, pause and cancel are taken in both places, so they can arrive
  // at any point of an exchange.
  const Case cases[] = {
      {{TransferEntry{"docs", 0, true}}, "", in_file},
      {{kFile}, no_identity, in_file},
      {{ControlCompareEntry{kFile, kLower}}, no_identity, in_file},
      {{ControlInspectEntry{kFile, kLower}}, "", in_file},
      {{ControlFinish{}}, "", in_file},
      {{ControlKeepAlive{}}, "", ""},
      {{ControlSenderPaused{true}}, "", ""},
      {{ControlCancel{}}, "", ""},
      {{ControlFileEnd{kLower}}, unexpected, ""},
      {{ControlEntryReused{}}, unexpected, in_file},
      {{ControlPreflightEntries{}}, unexpected, in_file},
      {{ControlEntryReady{0, true}}, unexpected, in_file},
  };
  for (const auto& c : cases) {
    Status announcement = check_announcement(c.message);
    Status within = check_in_file_message(c.message);
    EXPECT_EQ(announcement.ok() ? "" : announcement.error(), c.announcement) << variant_name(c.message);
    EXPECT_EQ(within.ok() ? "" : within.error(), c.within_file) << variant_name(c.message);
  }
}

TEST(FileExchange, SenderChecksTheReceiverCheckpoint) {
  struct Case {
    TransferEntry file;
    TransferControl answer;
    std::string outcome;  // "" when taken
  };
  // A checkpoint that is not complete may lie anywhere from 0 to the file size, so 3 of 3 bytes is
  // still taken without the flag. A complete one must equal the size exactly: 2 and 4 both fail
  // for a file of 3. At 4 the flag also picks the text, since only the incomplete case names the
  // path.
  const Case cases[] = {
      {kFile, {ControlEntryReady{0, false}}, ""},
      {kFile, {ControlEntryReady{3, false}}, ""},
      {kFile, {ControlEntryReady{3, true}}, ""},
      {{"empty", 0, false}, {ControlEntryReady{0, true}}, ""},
      {kFile, {ControlEntryReady{2, true}}, "Completed file checkpoint has an invalid size"},
      {kFile, {ControlEntryReady{4, true}}, "Completed file checkpoint has an invalid size"},
      {kFile, {ControlEntryReady{4, false}}, "The saved checkpoint for docs/a.txt is larger than the source file"},
      {kFile, {ControlEntryReused{}}, "The receiver returned an invalid file checkpoint"},
      {kFile, {ControlKeepAlive{}}, "The receiver returned an invalid file checkpoint"},
  };
  for (const auto& c : cases) {
    auto ready = check_entry_ready(c.answer, c.file);
    EXPECT_EQ(ready.ok() ? "" : ready.error(), c.outcome) << compact_json(c.answer);
    if (ready.ok()) {
      // A checkpoint that passes is handed on unchanged.
      EXPECT_EQ(TransferControl{*ready}, c.answer);
    }
  }
}

TEST(FileExchange, SenderChecksConfirmationsAndTheReceipt) {
  EXPECT_TRUE(check_file_ack({ControlFileAck{true, "Verified"}}).ok());
  // A well-formed rejection passes on the receiver's reason, while a message of another kind gets
  // a fixed text.
  EXPECT_EQ(check_file_ack({ControlFileAck{false, "Digest mismatch"}}).error(),
            "Remote device rejected the transfer: Digest mismatch");
  EXPECT_EQ(check_file_ack({ControlFinish{}}).error(), "The receiver returned an invalid file confirmation");

  const ControlComplete receipt{true, "Receiver committed and verified every file", "Inbox / 2024", {10, 1}};
  EXPECT_EQ(check_save_receipt({receipt}).value(), receipt);
  // The marker in front of the reason is removed before the text is reported, leaving "Disk full".
  EXPECT_EQ(check_save_receipt({ControlComplete{false, "__DIRIRODEVUVORO_RETRYABLE__:Disk full", "", {}}}).error(),
            "Remote device rejected the transfer: Disk full");
  // A positive file confirmation does not stand in for the receipt of the whole transfer.
  EXPECT_EQ(check_save_receipt({ControlFileAck{true, "Verified"}}).error(),
            "The receiver did not provide a final save receipt");
}

}  // namespace
}  // namespace roro::transfer
