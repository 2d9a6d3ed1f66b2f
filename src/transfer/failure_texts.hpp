// The failure texts the engines share, and the small rules that build, test and rewrite them.
//
// A failure travels as one English sentence; its kind travels as a prefix at byte 0 (the prefixes live in
// runtime/failure_marks.hpp). The rules here only build and compare texts: they never fail, take no lock and may run
// on any thread.
//
// Promises:
// - retryable_error_owned puts the retryable mark in front of any text, even one that already has it or is empty;
// - is_retryable_message is true exactly for a text that begins with the retryable mark or equals the sharing-off
//   sentence byte for byte;
// - the three rewrites of a refusal (preflight_attention_message, remote_rejection_message, mark_recipient_declined)
//   first drop one leading retryable mark, then one leading attention prefix, and put their own prefix in front of
//   what is left; a mark or prefix further inside the text stays;
// - the *_or_default rules test presence only: a given empty text comes back empty.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "records/schedule.hpp"
#include "runtime/failure_marks.hpp"
#include "state/jobs.hpp"

namespace roro::transfer {

using roro::kAttentionPrefix;
using roro::kRecipientDeclinedMark;
using roro::kRetryableMark;
using roro::needs_attention;
using roro::retryable_error;

// Compared for exact equality: a job whose failure is this sentence ended as "Cancelled".
inline constexpr std::string_view kTransferCancelled = "Transfer cancelled";
// Ends a receive once the sending device's cancellation of the transfer is recorded.
inline constexpr std::string_view kCancelledBySender = "Transfer cancelled by sender";
// Ends a long verification that its caller stopped.
inline constexpr std::string_view kVerificationStopped = "Verification stopped";
// Sent behind the retryable mark when a running job's device connection is disabled or its
// permissions change; the sentence lives with the job's control cells.
inline constexpr std::string_view kConnectionDisabledText = state::kConnectionDisabled;

// How long the schedule runner waits before it tries a retryable row again.
inline constexpr std::chrono::seconds kRetryDelay{5};

// The retryable mark followed by `text`, reusing the text's own storage.
std::string retryable_error_owned(std::string text);

// The standard display text of an I/O error: "{message} (os error {N})" for a system error.
std::string io_error_text(const std::error_code &error);

// The attention prefix and "Cannot safely commit file: {why}. Existing data was not replaced.": a commit that was
// refused before it touched the file at the final name.
std::string unsafe_commit_text(std::string_view why);

// "Could not inspect symbolic link target {path}: {error}".
std::string link_target_error(std::string_view path, std::string_view error_text);

// The receiving device's default receive folder stands behind the id "default".
std::string destination_id_or_default(const std::optional<std::string> &id);
std::string destination_name_or_default(const std::optional<std::string> &name);

bool is_retryable_message(std::string_view text);

std::string preflight_attention_message(std::string_view text);
// "Remote device rejected the transfer: " and the rest.
std::string remote_rejection_message(std::string_view text);
std::string mark_recipient_declined(std::string_view text);

// The detail of a network row that will be tried again after kRetryDelay: what went wrong, and
// how much of the transfer is already safe when something is.
std::string retry_wait_message(const records::ScheduledTransfer &row, std::string_view failure,
                               std::uint64_t saved_bytes, std::uint64_t saved_files);

}  // namespace roro::transfer
