#include "transfer/job_checks.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include "transfer/protocol/transfer_connection.hpp"

namespace roro::transfer {
namespace {

// The text that ends the job now, before a pause is considered.
std::optional<std::string> job_stop(const state::JobControl &control) {
  if (control.connection_disabled->load()) return retryable_error(kConnectionDisabledText);
  if (control.cancelled->load()) return std::string(kTransferCancelled);
  return std::nullopt;
}

records::TransferControl sender_paused(bool paused) {
  return records::TransferControl{records::ControlSenderPaused{paused}};
}

// Until the next pause notice is due, the pause is lifted or the job must stop, whichever is first:
// a cancel during a long pause is seen within one poll, not one notice period.
asio::awaitable<void> wait_for_next_pause_notice(runtime::Clock &clock, const state::JobControl &control) {
  const runtime::SteadyTime due = clock.now() + kPauseNoticePeriod;
  while (!job_stop(control) && control.paused->load() && clock.now() < due) {
    co_await runtime::sleep_until(clock, std::min(due, clock.now() + kPausePollPeriod));
  }
}

}  // namespace

asio::awaitable<Status> wait_while_paused(runtime::Clock &clock, const state::JobControl &control) {
  while (true) {
    if (auto stop = job_stop(control)) co_return fail(std::move(*stop));
    if (!control.paused->load()) co_return Status{};
    co_await runtime::sleep_for(clock, kPausePollPeriod);
  }
}

asio::awaitable<Status> check_transfer_cancelled(runtime::Clock &clock, const state::JobControl &control,
                                                 const SendControl &send) {
  bool told_paused = false;
  while (true) {
    if (auto stop = job_stop(control)) co_return fail(std::move(*stop));
    if (!control.paused->load()) {
      if (told_paused) co_return co_await send(sender_paused(false));
      co_return Status{};
    }
    Status sent = co_await send(sender_paused(true));
    if (!sent) co_return sent;
    told_paused = true;
    co_await wait_for_next_pause_notice(clock, control);
  }
}

asio::awaitable<Status> check_transfer_cancelled(runtime::Clock &clock, const state::JobControl &control,
                                                 sessions::SecureChannel &channel) {
  SendControl send = [&](records::TransferControl message) -> asio::awaitable<Status> {
    co_return co_await send_control_message(channel, clock, message);
  };
  co_return co_await check_transfer_cancelled(clock, control, send);
}

}  // namespace roro::transfer
