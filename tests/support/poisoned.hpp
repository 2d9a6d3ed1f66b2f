// Leaving a shared part poisoned, as a holder that unwound while it held the lock would.
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>

#include "runtime/guarded.hpp"

namespace roro_test {

template <class T>
void poison(roro::runtime::Guarded<T> &part) {
  try {
    auto guard = part.lock();
    ASSERT_TRUE(guard.ok());
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error &) {
  }
  ASSERT_TRUE(part.poisoned());
}

}  // namespace roro_test
