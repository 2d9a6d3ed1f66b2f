// Long local work (hashing, scans, checks on the blocking pool) that the other side and the page
// must hear about while it runs.
//
// await_with_heartbeat waits for `work()` and, once every kHeartbeatPeriod while it runs, awaits
// `beat(seconds)` with the whole seconds since the wait began. The first beat comes as `first`
// says. A beat that fails ends the wait with the beat's error; the work is then left to its owner,
// which stops it through its own flag. Otherwise the answer is the work's own value.
//
// digest_heartbeat_text(n) is the one sentence of a file digest still being computed:
// "Comparing SHA-256 on disk · {n}s elapsed · no payload sent".
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "runtime/clock.hpp"
#include "runtime/result.hpp"
#include "runtime/time.hpp"

namespace roro::transfer {

inline constexpr std::chrono::seconds kHeartbeatPeriod{1};

enum class FirstBeat {
  kAtOnce,          // a beat at 0 s before anything is awaited, however soon the work ends
  kUnlessDone,      // a beat at 0 s unless the work has already ended
  kAfterOnePeriod,  // the first beat after one period
};

std::string digest_heartbeat_text(std::int64_t seconds);

// `Work` is a callable answering an awaitable of the work's value (called again after each beat);
// `Beat` a callable taking the elapsed seconds and answering an awaitable Status.
template <class Work, class Beat>
auto await_with_heartbeat(runtime::Clock &clock, Work work, Beat beat, FirstBeat first = FirstBeat::kUnlessDone)
    -> asio::awaitable<Result<runtime::Value<typename std::invoke_result_t<Work &>::value_type>>> {
  using Answer = runtime::Value<typename std::invoke_result_t<Work &>::value_type>;
  const auto started = clock.now();
  if (first == FirstBeat::kAtOnce) {
    if (Status sent = co_await beat(std::int64_t{0}); !sent) co_return std::move(sent).take_error();
  }
  runtime::Interval interval(clock, kHeartbeatPeriod);
  // The interval's first tick is at once: beaten above, or wanted only while the work runs.
  bool skip = first != FirstBeat::kUnlessDone;
  while (true) {
    auto next = co_await runtime::first_of(work(), interval.tick());
    if (next.index() == 0) co_return Result<Answer>(std::move(std::get<0>(next)));
    const auto ticked = std::get<1>(next);
    if (std::exchange(skip, false)) continue;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(ticked - started).count();
    if (Status sent = co_await beat(static_cast<std::int64_t>(seconds)); !sent) {
      co_return std::move(sent).take_error();
    }
  }
}

}  // namespace roro::transfer
