/*
 * Pins, byte for byte, the marks and prefixes on transfer failure texts and the sentences built
 * around them. A failure text carries its meaning in its opening bytes: is_retryable_message looks
 * for the mark that retryable_error puts there, and the rewriting functions take a mark and a
 * prefix off before they set their own. retry_wait_message joins these rules with a row's peer
 * name, the bytes done and sizes in the style of format_byte_size. Many inputs have a piece
 * doubled, swapped or out of place, because those show the order in which pieces are taken off.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <system_error>

#include "safety/sharing.hpp"
#include "transfer/byte_size.hpp"
#include "transfer/failure_texts.hpp"

namespace roro::transfer {
namespace {

// Held as std::string so that the tables can join them to literals with + and cut them with
// substr.
const std::string kMark(kRetryableMark);
const std::string kDeclined(kRecipientDeclinedMark);
const std::string kAttention(kAttentionPrefix);
const std::string kSharingOff(safety::kSharingOff);

// Other code recognises a text by these openings, so a changed length means a changed text. The
// 28-byte case further down also relies on the mark being 29 bytes long.
TEST(FailureMarks, PrefixesHaveTheirExactLengths) {
  EXPECT_EQ(kMark.size(), 29u);
  EXPECT_EQ(kDeclined.size(), 38u);
  EXPECT_EQ(kAttention.size(), 36u);
  EXPECT_EQ(kSharingOff.size(), 98u);
  EXPECT_EQ(kTransferCancelled.size(), 18u);
}

// Marking is not idempotent: a text that already starts with the mark gets a second one, so a
// caller must mark a failure once.
TEST(FailureMarks, RetryableMarkIsAddedWithoutLooking) {
  EXPECT_EQ(retryable_error(""), kMark);
  EXPECT_EQ(retryable_error_owned(""), kMark);
  EXPECT_EQ(retryable_error(kMark + "x"), kMark + kMark + "x");
  EXPECT_EQ(retryable_error_owned("Waiting for recipient approval"), kMark + "Waiting for recipient approval");
}

// The mark counts only as a complete prefix, so its first 28 of 29 bytes are not enough. The
// sharing-off sentence must be the whole text, and one space before or after it makes the failure
// final.
TEST(FailureMarks, RetryableIsTheMarkAtByteZeroOrTheExactSharingOffSentence) {
  const struct {
    std::string text;
    bool retryable;
  } cases[] = {
      {kMark + "Transfer connection timed out while sending file data", true},
      {kMark, true},
      {kSharingOff, true},
      {kSharingOff + " ", false},
      {" " + kSharingOff, false},
      {kMark.substr(0, 28), false},  // shorter than the mark
      {"Reason: " + kMark, false},
      {kAttention + "Disk full", false},
      {kDeclined + "No thanks", false},
      {std::string(kTransferCancelled), false},
  };
  for (const auto &c : cases) EXPECT_EQ(is_retryable_message(c.text), c.retryable) << c.text;
}

// With the mark, then the attention prefix, then "Disk full", the mark goes first and the prefix
// second, leaving "Disk full" for the new prefix. With the two swapped, no mark is found at the
// start, the prefix goes, and the mark it uncovers stays.
TEST(FailureMarks, RewritesDropOneMarkThenOnePrefixOnlyAtTheStart) {
  const struct {
    std::string text;
    std::string attention;
    std::string rejection;
    std::string declined;
  } cases[] = {
      {"Disk full", kAttention + "Disk full", "Remote device rejected the transfer: Disk full", kDeclined + "Disk full"},
      {kMark + kAttention + "Disk full", kAttention + "Disk full",
       "Remote device rejected the transfer: Disk full", kDeclined + "Disk full"},
      {kAttention + "Disk full", kAttention + "Disk full", "Remote device rejected the transfer: Disk full",
       kDeclined + "Disk full"},
      // The prefix before the mark: only the prefix goes.
      {kAttention + kMark + "x", kAttention + kMark + "x", "Remote device rejected the transfer: " + kMark + "x",
       kDeclined + kMark + "x"},
      // Each taken off once.
      {kMark + kMark + "x", kAttention + kMark + "x", "Remote device rejected the transfer: " + kMark + "x",
       kDeclined + kMark + "x"},
      {kAttention + kAttention + "x", kAttention + kAttention + "x",
       "Remote device rejected the transfer: " + kAttention + "x", kDeclined + kAttention + "x"},
      {"Later: " + kAttention, kAttention + "Later: " + kAttention,
       "Remote device rejected the transfer: Later: " + kAttention, kDeclined + "Later: " + kAttention},
      {"", kAttention, "Remote device rejected the transfer: ", kDeclined},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(preflight_attention_message(c.text), c.attention) << c.text;
    EXPECT_EQ(remote_rejection_message(c.text), c.rejection) << c.text;
    EXPECT_EQ(mark_recipient_declined(c.text), c.declined) << c.text;
  }
}

TEST(FailureMarks, SmallTextHelpers) {
  EXPECT_EQ(io_error_text(std::error_code(ENOENT, std::system_category())),
            "No such file or directory (os error 2)");
  EXPECT_EQ(io_error_text(std::make_error_code(std::errc::permission_denied)), "Permission denied (os error 13)");
  EXPECT_EQ(link_target_error("photos/latest", "No such file or directory (os error 2)"),
            "Could not inspect symbolic link target photos/latest: No such file or directory (os error 2)");
  // Only nullopt brings in the default. An empty string is a value of its own and comes back
  // empty.
  EXPECT_EQ(destination_id_or_default(std::nullopt), "default");
  EXPECT_EQ(destination_id_or_default(std::string()), "");
  EXPECT_EQ(destination_id_or_default(std::string("d-1")), "d-1");
  EXPECT_EQ(destination_name_or_default(std::nullopt), "Default receive folder");
  EXPECT_EQ(destination_name_or_default(std::string()), "");
  EXPECT_EQ(destination_name_or_default(std::string("Photos")), "Photos");
}

records::ScheduledTransfer row_to(std::string peer, std::uint64_t total_bytes) {
  records::ScheduledTransfer row;
  row.peer_name = std::move(peer);
  row.total_bytes = total_bytes;
  return row;
}

TEST(RetryWaitMessage, SaysWhatWentWrongAndWhatIsSafe) {
  // 10 * 1024 * 1024 is 10485760 bytes, which the messages show as "10.0 MB".
  const auto row = row_to("Studio PC", 10 * 1024 * 1024);
  // The bare sharing-off sentence comes back unchanged. An approval text is tested before the byte
  // count, so 2048 bytes done do not turn it into a pause message. After that the bytes decide: 0
  // gives "Waiting to reconnect", even with 4 files, and 1 is enough for "Paused safely".
  const struct {
    std::string failure;
    std::uint64_t bytes;
    std::uint64_t files;
    std::string expected;
  } cases[] = {
      {kSharingOff, 5, 1, kSharingOff},
      // The sharing-off sentence behind a mark is a reason like any other.
      {kMark + kSharingOff, 0, 0,
       "Waiting to reconnect to Studio PC. Last connection attempt: " + kSharingOff +
           ". Retrying in 5 seconds; keep both apps open."},
      {kMark + "Waiting for recipient approval on Studio PC.", 0, 0,
       "Waiting for recipient approval on Studio PC. Rorozavari will retry automatically in 5 seconds."},
      {kDeclined + "Waiting for recipient approval", 2048, 3,
       "Waiting for recipient approval Rorozavari will retry automatically in 5 seconds."},
      {kMark + "Transfer connection timed out while waiting for the other device", 0, 4,
       "Waiting to reconnect to Studio PC. Last connection attempt: Transfer connection timed out while waiting "
       "for the other device. Retrying in 5 seconds; keep both apps open."},
      {"connection refused", 1572864, 2,
       "Paused safely with 1.5 MB of 10.0 MB checkpoint progress and 2 files verified. Last connection attempt: "
       "connection refused. Retrying Studio PC in 5 seconds; keep both apps open."},
      // Only the first mark is taken off.
      {kMark + kDeclined + "x", 1, 0,
       "Paused safely with 1 bytes of 10.0 MB checkpoint progress and 0 files verified. Last connection attempt: " +
           kDeclined + "x. Retrying Studio PC in 5 seconds; keep both apps open."},
  };
  for (const auto &c : cases) EXPECT_EQ(retry_wait_message(row, c.failure, c.bytes, c.files), c.expected) << c.failure;
}

// 1048575 / 1024 is just under 1024, so the value stays in KB and only the rounding to one decimal
// makes it "1024.0 KB". TB is the last unit: 2^50 bytes stay at 1024.0 TB, and UINT64_MAX, close
// to 2^64, gives 2^64 / 2^40 = 16777216.
TEST(ByteSize, StepsUnitsOnlyAtTheUnrounded1024) {
  const struct {
    std::uint64_t bytes;
    std::string text;
  } cases[] = {
      {0, "0 bytes"},
      {1, "1 bytes"},
      {1023, "1023 bytes"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {1572864, "1.5 MB"},
      {1073741824, "1.0 GB"},
      {1099511627776, "1.0 TB"},
      {1ULL << 50, "1024.0 TB"},
      {UINT64_MAX, "16777216.0 TB"},
  };
  for (const auto &c : cases) EXPECT_EQ(format_byte_size(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace roro::transfer
