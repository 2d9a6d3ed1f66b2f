/*
 * Supplies the wait that run_with_cancel_notice races against the job.
 */
#include "transfer/send/cancel_notice.hpp"

namespace roro::transfer {

asio::awaitable<void> until_cancel_overdue(runtime::Clock &clock, state::SharedFlag cancelled,
                                           state::SharedFlag streaming) {
  co_await state::until_flag_raised(clock, std::move(cancelled));
  // Read once, after the cancel: streaming that ends during the grace does not shorten it.
  if (streaming->load()) co_await runtime::sleep_for(clock, kCancelNoticeGrace);
}

}  // namespace roro::transfer
