// Waiting on time and on the first of several things, always through a Clock.
//  - sleep_until / sleep_for: end when the clock reaches the deadline; cancellable.
//  - Interval: ticks every period; the first tick is immediate, and ticks missed while the owner
//    was busy are made up at once, one per tick() call, until it has caught up.
//  - first_of: runs its branches side by side and returns the first to end, as a variant indexed
//    like the branches. When several have ended by the time it looks, the earliest in argument
//    order wins. The losers are cancelled and first_of returns only after every loser has ended,
//    so their clean-up has run. An exception that ends the winning branch is rethrown. A caller
//    aborted during the race still waits there until every branch has ended, then ends with the
//    abort: no branch outlives the race.
//  - with_timeout: the work's value, or none when the time-out passed first.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <functional>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/tasks.hpp"

namespace roro::runtime {

asio::awaitable<void> sleep_until(Clock &clock, SteadyTime deadline);
asio::awaitable<void> sleep_for(Clock &clock, Duration duration);

class Interval {
 public:
  Interval(Clock &clock, Duration period);
  // The scheduled time of the tick.
  asio::awaitable<SteadyTime> tick();

 private:
  Clock &clock_;
  Duration period_;
  SteadyTime next_;
};

namespace detail {

// Book-keeping of one first_of call, shared with its branches.
struct RaceCore {
  explicit RaceCore(asio::any_io_executor strand, std::size_t branches);
  // Every branch runs here, so they never run at once: the caller's own strand, or one nested in
  // the caller's executor when that is not a strand.
  asio::any_io_executor strand;
  std::vector<JoinHandle<void>> branches;
  std::mutex mutex;
  std::vector<bool> ended;
  std::vector<std::exception_ptr> errors;
  std::shared_ptr<WaitSlot> first_end = std::make_shared<WaitSlot>();
  std::optional<ActivityToken> deciding;

  void branch_ended(std::size_t index, std::exception_ptr error);
  // Waits for the first end and aborts every other branch that has a task; the index of the winner. A caller
  // aborted meanwhile has every branch aborted. The scope the branches run in waits for the rest.
  asio::awaitable<std::size_t> decide();

 private:
  asio::awaitable<std::size_t> pick_winner();
  void abort_all_but(std::size_t winner);
};

template <class Results, std::size_t I, class T>
asio::awaitable<void> run_branch(asio::awaitable<T> branch, std::shared_ptr<Results> results,
                                 std::shared_ptr<RaceCore> core) {
  std::exception_ptr error;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(branch);
      std::get<I>(*results).emplace();
    } else {
      std::get<I>(*results).emplace(co_await std::move(branch));
    }
  } catch (...) {
    error = std::current_exception();
  }
  core->branch_ended(I, error);
}

template <class Variant, class Results, std::size_t... I>
Variant take_result(std::size_t winner, Results &results, std::index_sequence<I...>) {
  std::optional<Variant> out;
  ((I == winner ? (out.emplace(std::in_place_index<I>, std::move(*std::get<I>(results))), 0) : 0), ...);
  return std::move(*out);
}

std::shared_ptr<RaceCore> make_race(const asio::any_io_executor &parent, std::size_t branches);

template <class Results, class... T, std::size_t... I>
void start_branches(TaskScope &scope, const std::shared_ptr<RaceCore> &core, const std::shared_ptr<Results> &results,
                    std::index_sequence<I...>, asio::awaitable<T>... branches) {
  (core->branches.push_back(
       scope.spawn_on_strand(core->strand, run_branch<Results, I, T>(std::move(branches), results, core))),
   ...);
}

// Ends branch `index` of a race when the clock reaches `deadline`: a branch with no task of its
// own. It rings after the clock's other alarms of that instant, so a branch that one of them ends
// is already woken when the race looks. The alarm is cancelled when this goes.
class RaceAlarm {
 public:
  RaceAlarm(Clock &clock, SteadyTime deadline, const std::shared_ptr<RaceCore> &core, std::size_t index);
  ~RaceAlarm();
  RaceAlarm(const RaceAlarm &) = delete;
  RaceAlarm &operator=(const RaceAlarm &) = delete;

 private:
  Clock &clock_;
  Clock::AlarmId id_;
};

}  // namespace detail

template <class... T>
asio::awaitable<std::variant<Value<T>...>> first_of(asio::awaitable<T>... branches) {
  using Results = std::tuple<std::optional<Value<T>>...>;
  auto results = std::make_shared<Results>();
  auto core = detail::make_race(co_await asio::this_coro::executor, sizeof...(T));
  // The branches are children of the race's own scope, so none outlives the race.
  std::size_t winner = co_await with_task_scope([&](TaskScope &scope) {
    detail::start_branches(scope, core, results, std::index_sequence_for<T...>{}, std::move(branches)...);
    return core->decide();
  });
  if (core->errors[winner]) std::rethrow_exception(core->errors[winner]);
  co_return detail::take_result<std::variant<Value<T>...>>(winner, *results, std::index_sequence_for<T...>{});
}

// first_of(work, sleep_for(clock, timeout)), with the sleep as a bare alarm of the race rather
// than a task of its own: the same outcome, without a second task to start, abort and wait for.
template <class T>
asio::awaitable<std::optional<Value<T>>> with_timeout(Clock &clock, asio::awaitable<T> work, Duration timeout) {
  using Results = std::tuple<std::optional<Value<T>>>;
  auto results = std::make_shared<Results>();
  auto core = detail::make_race(co_await asio::this_coro::executor, 2);
  detail::RaceAlarm alarm(clock, clock.now() + timeout, core, 1);
  std::size_t winner = co_await with_task_scope([&](TaskScope &scope) {
    detail::start_branches(scope, core, results, std::index_sequence<0>{}, std::move(work));
    return core->decide();
  });
  if (winner == 1) co_return std::nullopt;
  if (core->errors[0]) std::rethrow_exception(core->errors[0]);
  co_return std::move(*std::get<0>(*results));
}

}  // namespace roro::runtime
