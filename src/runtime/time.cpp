#include "runtime/time.hpp"

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <typeinfo>

namespace roro::runtime {

asio::awaitable<void> sleep_until(Clock &clock, SteadyTime deadline) {
  if (clock.now() >= deadline) co_return;
  auto slot = std::make_shared<WaitSlot>();
  auto alarm = clock.set_alarm(deadline, [slot] { slot->wake(); });
  try {
    co_await slot->wait();
  } catch (...) {
    clock.cancel_alarm(alarm);
    throw;
  }
}

asio::awaitable<void> sleep_for(Clock &clock, Duration duration) {
  co_await sleep_until(clock, clock.now() + duration);
}

Interval::Interval(Clock &clock, Duration period) : clock_(clock), period_(period), next_(clock.now()) {}

asio::awaitable<SteadyTime> Interval::tick() {
  co_await sleep_until(clock_, next_);
  // From the scheduled time, not from now: a late owner gets the missed ticks back to back.
  SteadyTime scheduled = next_;
  next_ += period_;
  co_return scheduled;
}

namespace detail {

RaceCore::RaceCore(asio::any_io_executor strand, std::size_t branches)
    : strand(std::move(strand)), ended(branches, false), errors(branches) {}

std::shared_ptr<RaceCore> make_race(const asio::any_io_executor &parent, std::size_t branches) {
  // A task's own executor is a strand, which nothing but the task runs on: while it waits for the
  // race, its branches take turns there, without a strand of their own nested in it.
  using AnyStrand = asio::strand<asio::any_io_executor>;
  using ContextStrand = asio::strand<asio::io_context::executor_type>;
  if (parent.target_type() == typeid(AnyStrand) || parent.target_type() == typeid(ContextStrand)) {
    return std::make_shared<RaceCore>(parent, branches);
  }
  return std::make_shared<RaceCore>(asio::make_strand(parent), branches);
}

RaceAlarm::RaceAlarm(Clock &clock, SteadyTime deadline, const std::shared_ptr<RaceCore> &core, std::size_t index)
    : clock_(clock), id_(clock.set_closing_alarm(deadline, [core, index] { core->branch_ended(index, nullptr); })) {}

RaceAlarm::~RaceAlarm() { clock_.cancel_alarm(id_); }

void RaceCore::branch_ended(std::size_t index, std::exception_ptr error) {
  {
    std::lock_guard lock(mutex);
    ended[index] = true;
    errors[index] = std::move(error);
  }
  first_end->wake();
}

asio::awaitable<std::size_t> RaceCore::decide() {
  std::size_t winner = 0;
  try {
    winner = co_await pick_winner();
  } catch (...) {
    abort_all_but(branches.size());
    throw;
  }
  abort_all_but(winner);
  co_return winner;
}

void RaceCore::abort_all_but(std::size_t winner) {
  for (std::size_t i = 0; i < branches.size(); ++i)
    if (i != winner) branches[i].abort();
  deciding.reset();
}

asio::awaitable<std::size_t> RaceCore::pick_winner() {
  co_await first_end->wait();
  // Keeps the test clock still until the losers' cancellations are on their way.
  deciding.emplace();
  // Branches run on our strand: once this no-op has passed through it, every branch end that
  // was already under way has been recorded and the fixed order can decide. It resumes this task
  // through a wait slot, whose wake-up keeps the test clock still until the task parks again: a
  // plain post would leave the rest of this run, once `deciding` is dropped, unaccounted for.
  auto passed = std::make_shared<WaitSlot>();
  asio::post(strand, [passed] { passed->wake(); });
  co_await passed->wait();
  std::lock_guard lock(mutex);
  std::size_t winner = 0;
  while (!ended[winner]) ++winner;
  co_return winner;
}

}  // namespace detail
}  // namespace roro::runtime
