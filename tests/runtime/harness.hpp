// Runs coroutines on a Runtime from a test body, failing instead of hanging.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "runtime/sync.hpp"
#include "runtime/tasks.hpp"

namespace roro::runtime::testing {

// Generous bound on real time that only catches a hang.
inline constexpr auto hang_limit = std::chrono::seconds(20);

// The value is handed over only once the work's frame is gone, so its clean-up has run by the
// time run() returns.
template <class T>
asio::awaitable<void> deliver(asio::awaitable<T> work, OneShotSender<Value<T>> out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(work);
    out.set(std::monostate{});
  } else {
    auto value = co_await std::move(work);
    out.set(std::move(value));
  }
}

// The value of `work` run as a task; fails the test when it does not end within the hang limit.
template <class T>
Value<T> run(Runtime &runtime, asio::awaitable<T> work) {
  auto [sender, receiver] = make_oneshot<Value<T>>();
  runtime.spawn(deliver(std::move(work), std::move(sender)));
  auto value = receiver.receive_for(hang_limit);
  if (!value) {
    ADD_FAILURE() << "the task did not end";
    std::abort();
  }
  return std::move(*value);
}

}  // namespace roro::runtime::testing
