// The one clock behind every time-out, interval and expiry. Code asks a Clock for steady time
// (durations, deadlines) and for wall time (Unix seconds for expiries), and sets alarms on it; the
// awaitable sleeps in "runtime/time.hpp" are built on those alarms. The program uses real_clock();
// tests use a TestClock whose time moves only when the test (or its auto-advance) moves it.
//
// This header stays free of Asio so that modules without tasks can take a Clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace roro::runtime {

using Duration = std::chrono::steady_clock::duration;
using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  using AlarmId = std::uint64_t;

  virtual ~Clock() = default;
  virtual SteadyTime now() const = 0;
  virtual WallTime wall_now() const = 0;
  // Wall time in whole Unix seconds (rounded down; negative before 1970).
  std::int64_t unix_seconds() const;

  // Calls `ring` once, from a thread of the clock's own, when now() reaches `deadline`. `ring` must
  // not block. A deadline already passed rings at once.
  virtual AlarmId set_alarm(SteadyTime deadline, std::function<void()> ring) = 0;
  // As set_alarm, but rung after every other alarm due at the same instant: a time-out that ties
  // with work whose own alarm ends it then finds that work already woken.
  virtual AlarmId set_closing_alarm(SteadyTime deadline, std::function<void()> ring) = 0;
  // True when the alarm had not rung yet; it never will now. False when it has rung: one ringing
  // on another thread is waited for, so on return its ring neither runs nor holds anything.
  virtual bool cancel_alarm(AlarmId id) = 0;
};

// The process's real clock: steady_clock, system_clock and one alarm thread started on first use.
Clock &real_clock();

// Time that moves only when told. Alarms ring, in deadline order, as advance() passes them, with
// now() reading each alarm's deadline while it rings. With auto-advance on, a thread of the clock
// jumps to the next alarm whenever the tasks are idle (no wake-up, spawn or blocking job in flight
// and nothing new for about a millisecond), so a 60-minute time-out ends at once while work that
// finishes earlier still wins. Work waiting on real I/O is not seen as busy: tests that mix it
// with this clock advance by hand.
class TestClock final : public Clock {
 public:
  // Starts at an arbitrary steady time and at 2026-01-01T00:00:00Z on the wall.
  TestClock();
  explicit TestClock(WallTime wall_start);
  ~TestClock() override;
  TestClock(const TestClock &) = delete;
  TestClock &operator=(const TestClock &) = delete;

  SteadyTime now() const override;
  WallTime wall_now() const override;
  AlarmId set_alarm(SteadyTime deadline, std::function<void()> ring) override;
  AlarmId set_closing_alarm(SteadyTime deadline, std::function<void()> ring) override;
  bool cancel_alarm(AlarmId id) override;

  // Moves steady and wall time forward together, ringing every alarm on the way.
  void advance(Duration by);
  // Jumps to the earliest pending alarm and rings it (and any at the same instant); false when
  // there is none.
  bool advance_to_next_alarm();
  // Sets the wall clock alone (steady time keeps its course), e.g. to a time before 1970.
  void set_wall(WallTime wall);
  std::size_t pending_alarms() const;
  void set_auto_advance(bool on);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Work in flight that the test clock's auto-advance must wait for. The async primitives hold a
// token from the moment they wake or start a task until that task has parked again.
class ActivityToken {
 public:
  ActivityToken();
  ~ActivityToken();
  ActivityToken(ActivityToken &&other) noexcept;
  ActivityToken(const ActivityToken &) = delete;
  ActivityToken &operator=(const ActivityToken &) = delete;
  ActivityToken &operator=(ActivityToken &&) = delete;

 private:
  bool held_ = true;
};

}  // namespace roro::runtime
