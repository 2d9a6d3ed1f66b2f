/*
 * Allocates the shared cells of a job's control block and supplies the polling loop that
 * watch_connection_permission races against a job, a loop that returns normally only once its flag
 * is raised.
 */
#include "sessions/job_control.hpp"

namespace roro::sessions {

JobControl new_job_control() {
  return JobControl{std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false),
                    std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<std::uint64_t>>(0),
                    std::make_shared<std::atomic<std::uint64_t>>(0)};
}

asio::awaitable<void> until_flag_raised(runtime::Clock &clock, SharedFlag flag) {
  runtime::Interval interval(clock, kConnectionCheckPeriod);
  while (true) {
    co_await interval.tick();
    if (flag->load()) co_return;
  }
}

}  // namespace roro::sessions
