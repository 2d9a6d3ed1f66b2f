// Running coroutines from a test thread. JoinHandle hands out copies of a task's value, so
// move-only results travel through a slot the task fills instead.
#pragma once

#include <optional>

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

template <class T>
T run_to_end(runtime::Runtime &runtime, asio::awaitable<T> work) {
  Slot<T> slot;
  spawn_into(runtime, std::move(work), slot).wait();
  return std::move(*slot.value);
}

}  // namespace roro::sessions::testing
