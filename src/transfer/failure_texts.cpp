/*
 * Builds and rewrites failure sentences whose kind is carried by a prefix at the very start. The
 * rewrites strip leading marks through one helper before adding their own, so that prefixes do not
 * pile up. The retry message uses a different helper, which drops a single mark and keeps an
 * attention prefix. Everything works on its arguments alone, so calls need no order.
 */
#include "transfer/failure_texts.hpp"

#include "platform/os_error.hpp"
#include "safety/sharing.hpp"
#include "transfer/byte_size.hpp"

namespace roro::transfer {
namespace {

// Each at most once, the retryable mark first.
std::string_view without_marks(std::string_view text) {
  // The order matters: with the attention prefix tested first, a text carrying both would lose
  // only the retryable mark and keep the attention prefix.
  if (text.starts_with(kRetryableMark)) text.remove_prefix(kRetryableMark.size());
  if (text.starts_with(kAttentionPrefix)) text.remove_prefix(kAttentionPrefix.size());
  return text;
}

std::string joined(std::string_view prefix, std::string_view rest) {
  std::string out;
  out.reserve(prefix.size() + rest.size());
  out.append(prefix).append(rest);
  return out;
}

// Removes one mark at most: a declined mark standing behind a retryable one stays in the reason.
std::string_view retry_reason(std::string_view failure) {
  if (failure.starts_with(kRetryableMark)) return failure.substr(kRetryableMark.size());
  if (failure.starts_with(kRecipientDeclinedMark)) return failure.substr(kRecipientDeclinedMark.size());
  return failure;
}

}  // namespace

std::string retryable_error_owned(std::string text) {
  text.insert(0, kRetryableMark);
  return text;
}

std::string io_error_text(const std::error_code &error) {
  // Only in these two categories is the value a system error number; any other category must
  // explain its own numbers.
  if (error.category() == std::system_category() || error.category() == std::generic_category()) {
    return platform::os_error_text(error.value());
  }
  return error.message();
}

std::string link_target_error(std::string_view path, std::string_view error_text) {
  std::string text = "Could not inspect symbolic link target ";
  text.append(path).append(": ").append(error_text);
  return text;
}

std::string destination_id_or_default(const std::optional<std::string> &id) {
  return id ? *id : std::string("default");
}

std::string destination_name_or_default(const std::optional<std::string> &name) {
  return name ? *name : std::string("Default receive folder");
}

// The sharing-off sentence counts as retryable without a mark, so rewording or extending it at one
// place would break this test.
bool is_retryable_message(std::string_view text) {
  return text.starts_with(kRetryableMark) || text == safety::kSharingOff;
}

std::string preflight_attention_message(std::string_view text) {
  return joined(kAttentionPrefix, without_marks(text));
}

std::string remote_rejection_message(std::string_view text) {
  return joined("Remote device rejected the transfer: ", without_marks(text));
}

std::string mark_recipient_declined(std::string_view text) {
  return joined(kRecipientDeclinedMark, without_marks(text));
}

// The reason should come without a final full stop, since one is added after it.
std::string unsafe_commit_text(std::string_view why) {
  std::string text(kAttentionPrefix);
  text += "Cannot safely commit file: ";
  text += why;
  text += ". Existing data was not replaced.";
  return text;
}

std::string retry_wait_message(const records::ScheduledTransfer &row, std::string_view failure,
                               std::uint64_t saved_bytes, std::uint64_t saved_files) {
  // Returned untouched so that is_retryable_message still recognises it by equality.
  if (failure == safety::kSharingOff) return std::string(failure);
  const std::string reason(retry_reason(failure));
  const std::string seconds = std::to_string(kRetryDelay.count());
  // Only a space follows the reason here, so it brings its own full stop; the two messages below
  // add one themselves.
  if (reason.starts_with("Waiting for recipient approval")) {
    return reason + " Rorozavari will retry automatically in " + seconds + " seconds.";
  }
  // Bytes alone decide: with 0 bytes saved, the file count is not mentioned even when it is above
  // zero.
  if (saved_bytes == 0) {
    return "Waiting to reconnect to " + row.peer_name + ". Last connection attempt: " + reason +
           ". Retrying in " + seconds + " seconds; keep both apps open.";
  }
  return "Paused safely with " + format_byte_size(saved_bytes) + " of " + format_byte_size(row.total_bytes) +
         " checkpoint progress and " + std::to_string(saved_files) +
         " files verified. Last connection attempt: " + reason + ". Retrying " + row.peer_name + " in " +
         seconds + " seconds; keep both apps open.";
}

}  // namespace roro::transfer
