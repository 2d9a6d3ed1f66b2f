// Running coroutines from a test thread. JoinHandle hands out copies of a task's value, so
// move-only results travel through a slot the task fills instead.
#pragma once

#include <optional>

#include "runtime/harness.hpp"
#include "runtime/tasks.hpp"

namespace roro::sessions::testing {

template <class T>
struct Slot {
  std::optional<T> value;
};

template <class T>
runtime::JoinHandle<void> spawn_into(runtime::Runtime &runtime, asio::awaitable<T> work, Slot<T> &slot) {
  return runtime.spawn([](asio::awaitable<T> w, Slot<T> &s) -> asio::awaitable<void> {
    s.value.emplace(co_await std::move(w));
  }(std::move(work), slot));
}

// The value of `work` run as a task, through the runtime's test harness: a task that does not end
// within its hang limit fails the test instead of hanging it.
template <class T>
T run_to_end(runtime::Runtime &runtime, asio::awaitable<T> work) {
  return runtime::testing::run(runtime, std::move(work));
}

}  // namespace roro::sessions::testing
