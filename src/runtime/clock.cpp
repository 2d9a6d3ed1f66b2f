/*
 * Keeps alarms in a deadline-ordered queue and rings them for two clocks: one whose thread sleeps
 * on steady time, and one whose time is moved by its callers or an optional advancing thread. Both
 * take due alarms out under their mutex, release it, run the rings, then lock again to report each
 * one finished, which is what a waiting cancel looks for. Two counters, fed by tokens and by
 * test-clock calls, tell the advancing thread whether work is going on. They are process-wide, so
 * test clocks that exist together see each other's activity.
 */
#include "runtime/clock.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace roro::runtime {
namespace {

// Tokens currently held; auto-advance holds off while this is above zero.
std::atomic<long> activity_in_flight{0};
// Grows with each new token, ring batch and test alarm set or cancelled, and never falls, so work
// that began and ended between two looks still shows.
std::atomic<std::uint64_t> activity_generation{0};

// Pending alarms by deadline; callers hold their own mutex around every call.
class AlarmQueue {
 public:
  // A closing alarm sorts after the other alarms of its deadline.
  Clock::AlarmId add(SteadyTime deadline, std::function<void()> ring, bool closing) {
    Clock::AlarmId id = ++last_id_;
    // False sorts before true, so a closing alarm at 5 s follows an ordinary one at 5 s but
    // precedes any at 6 s. Equal keys keep their order of insertion.
    by_id_[id] = by_deadline_.emplace(Key{deadline, closing}, Alarm{id, std::move(ring)});
    return id;
  }
  // False covers an alarm being rung, one already finished and an unknown id alike; the caller
  // tells them apart through `wait_until_rung`.
  bool remove(Clock::AlarmId id) {
    auto found = by_id_.find(id);
    if (found == by_id_.end()) return false;
    by_deadline_.erase(found->second);
    by_id_.erase(found);
    return true;
  }
  bool empty() const { return by_deadline_.empty(); }
  std::size_t size() const { return by_deadline_.size(); }
  // The queue must not be empty.
  SteadyTime earliest() const { return by_deadline_.begin()->first.first; }
  struct Alarm {
    Clock::AlarmId id;
    std::function<void()> ring;
  };
  // Takes out every alarm due at or before `time`, earliest first, to be rung on this thread.
  std::vector<Alarm> take_due(SteadyTime time) {
    std::vector<Alarm> due;
    while (!by_deadline_.empty() && by_deadline_.begin()->first.first <= time) {
      auto first = by_deadline_.begin();
      const Clock::AlarmId id = first->second.id;
      // Marked in the same locked step that removes it from the queue, so a cancel finds the alarm
      // either pending or ringing, with no gap between.
      ringing_[id] = std::this_thread::get_id();
      due.push_back(std::move(first->second));
      by_id_.erase(id);
      by_deadline_.erase(first);
    }
    return due;
  }
  // An alarm taken out to ring is done with once its ring has run and been destroyed. Until then
  // cancelling it waits, so nothing the ring holds (a race's state with its executor) outlives
  // the cancel; the thread that rings it, cancelling it from within a ring, does not wait.
  void rung(Clock::AlarmId id) {
    ringing_.erase(id);
    // Wakes all waiters, since several cancels may be waiting for different ids on this one
    // condition.
    rung_.notify_all();
  }
  void wait_until_rung(std::unique_lock<std::mutex> &lock, Clock::AlarmId id) {
    rung_.wait(lock, [&] {
      auto found = ringing_.find(id);
      return found == ringing_.end() || found->second == std::this_thread::get_id();
    });
  }

 private:
  using Key = std::pair<SteadyTime, bool>;  // the deadline, and whether the alarm closes it
  std::multimap<Key, Alarm> by_deadline_;
  // Multimap iterators stay valid while other alarms come and go, so an id leads straight to its
  // entry.
  std::map<Clock::AlarmId, std::multimap<Key, Alarm>::iterator> by_id_;
  std::map<Clock::AlarmId, std::thread::id> ringing_;
  std::condition_variable rung_;
  Clock::AlarmId last_id_ = 0;
};

// Rings `due` in order, outside `mutex`, which guards `alarms`; each ring is destroyed as soon as
// it has run.
void ring_all(std::vector<AlarmQueue::Alarm> &due, std::mutex &mutex, AlarmQueue &alarms) {
  for (auto &alarm : due) {
    alarm.ring();
    // Destroyed before the lock is taken and the alarm reported as rung: captured objects may run
    // destructors that call the clock, and a waiting cancel must not return while they still
    // exist.
    alarm.ring = nullptr;
    std::lock_guard lock(mutex);
    alarms.rung(alarm.id);
  }
}

class RealClock final : public Clock {
 public:
  ~RealClock() override {
    {
      std::lock_guard lock(mutex_);
      // Set under the mutex so the alarm thread cannot miss it between testing the flag and
      // starting to wait. The join lets a running batch finish; alarms still pending are dropped
      // without ringing.
      stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  SteadyTime now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }

  AlarmId set_alarm(SteadyTime deadline, std::function<void()> ring) override {
    return arm(deadline, std::move(ring), false);
  }
  AlarmId set_closing_alarm(SteadyTime deadline, std::function<void()> ring) override {
    return arm(deadline, std::move(ring), true);
  }
  bool cancel_alarm(AlarmId id) override {
    std::unique_lock lock(mutex_);
    if (alarms_.remove(id)) return true;
    alarms_.wait_until_rung(lock, id);
    return false;
  }

 private:
  AlarmId arm(SteadyTime deadline, std::function<void()> ring, bool closing) {
    std::lock_guard lock(mutex_);
    // The thread starts with the first alarm, so a clock that is merely read has none.
    if (!thread_.joinable()) thread_ = std::thread([this] { ring_alarms(); });
    // The thread sleeps until the earliest deadline: only an alarm due before that needs it awake.
    bool sooner = alarms_.empty() || deadline < alarms_.earliest();
    // `sooner` had to be worked out first, because once added the new alarm may itself be the
    // earliest.
    AlarmId id = alarms_.add(deadline, std::move(ring), closing);
    if (sooner) changed_.notify_one();
    return id;
  }

  void ring_alarms() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (alarms_.empty()) {
        changed_.wait(lock);
        continue;
      }
      // A wake-up before the deadline may mean a sooner alarm, a stop or nothing at all, so the
      // loop looks at everything again.
      if (changed_.wait_until(lock, alarms_.earliest()) == std::cv_status::no_timeout) continue;
      // The batch may be empty, if the awaited alarm was cancelled meanwhile.
      auto due = alarms_.take_due(now());
      lock.unlock();
      ring_all(due, mutex_, alarms_);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  AlarmQueue alarms_;
  bool stopping_ = false;
  std::thread thread_;
};

// 2026-01-01T00:00:00Z.
constexpr std::int64_t default_test_wall_seconds = 1767225600;

}  // namespace

std::int64_t Clock::unix_seconds() const {
  auto since_epoch = wall_now().time_since_epoch();
  // Floor rounds towards the past: half a second before 1970 gives -1, where a plain cast would
  // give 0.
  return std::chrono::floor<std::chrono::seconds>(since_epoch).count();
}

Clock &real_clock() {
  static RealClock clock;
  return clock;
}

ActivityToken::ActivityToken() {
  activity_in_flight.fetch_add(1);
  activity_generation.fetch_add(1);
}
ActivityToken::~ActivityToken() {
  if (held_) activity_in_flight.fetch_sub(1);
}
// The source gives up its hold, so the pair lowers the count once, and the count never dips during
// the move.
ActivityToken::ActivityToken(ActivityToken &&other) noexcept : held_(std::exchange(other.held_, false)) {}

struct TestClock::State {
  mutable std::mutex mutex;
  std::condition_variable changed;
  SteadyTime steady = SteadyTime{} + std::chrono::hours(1000);
  WallTime wall;
  AlarmQueue alarms;
  // Serialises advancing, so alarms ring in order even with the auto-advance thread running.
  std::recursive_mutex advancing;
  bool auto_advance = false;
  bool stopping = false;
  std::thread advancer;

  void move_to(SteadyTime target) {
    // Recursive because a ring may set an alarm that is already due, which enters this function
    // again on the same thread.
    std::lock_guard advance_lock(advancing);
    std::unique_lock lock(mutex);
    // The earliest alarm is looked up afresh each round, so one set by a ring also rings if it
    // falls within the target. Moving 10 s with alarms at 3 s and 7 s stops at 3, then 7, then
    // ends at 10.
    while (!alarms.empty() && alarms.earliest() <= target) {
      SteadyTime at = alarms.earliest();
      // An overdue alarm rings without turning time back.
      if (at > steady) {
        // Wall time moves by the same difference instead of being computed from steady time, which
        // preserves an offset made by `set_wall`.
        wall += at - steady;
        steady = at;
      }
      auto due = alarms.take_due(at);
      lock.unlock();
      activity_generation.fetch_add(1);
      ring_all(due, mutex, alarms);
      lock.lock();
    }
    if (target > steady) {
      wall += target - steady;
      steady = target;
    }
  }

  bool idle_for_a_moment() {
    // Read before the pause and compared after it: a task that starts and ends within that
    // millisecond leaves the count at zero but changes the generation.
    auto generation = activity_generation.load();
    if (activity_in_flight.load() != 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return activity_in_flight.load() == 0 && activity_generation.load() == generation;
  }

  void auto_advance_loop() {
    std::unique_lock lock(mutex);
    while (!stopping) {
      if (!auto_advance || alarms.empty()) {
        changed.wait(lock);
        continue;
      }
      // Released because `advance_to_next` locks this mutex itself, and the pauses should not hold
      // up other callers.
      lock.unlock();
      if (idle_for_a_moment()) advance_to_next();
      else std::this_thread::sleep_for(std::chrono::microseconds(200));
      lock.lock();
    }
  }

  Clock::AlarmId arm(SteadyTime deadline, std::function<void()> ring, bool closing) {
    Clock::AlarmId id;
    SteadyTime current;
    {
      std::lock_guard lock(mutex);
      id = alarms.add(deadline, std::move(ring), closing);
      current = steady;
    }
    activity_generation.fetch_add(1);
    changed.notify_all();
    // An alarm already due is rung from here, on the caller's thread, so its ring may have run
    // before the caller receives the id.
    if (deadline <= current) move_to(current);
    return id;
  }

  bool advance_to_next() {
    SteadyTime next;
    {
      // Held just for the look-up: `move_to` locks `advancing` before `mutex`, and taking them the
      // other way round could deadlock.
      std::lock_guard lock(mutex);
      if (alarms.empty()) return false;
      next = alarms.earliest();
    }
    move_to(next);
    return true;
  }
};

TestClock::TestClock() : TestClock(WallTime{std::chrono::seconds(default_test_wall_seconds)}) {}

TestClock::TestClock(WallTime wall_start) : state_(std::make_shared<State>()) { state_->wall = wall_start; }

TestClock::~TestClock() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->changed.notify_all();
  // Joined before `state_` is released, since the advancing thread uses the state through a plain
  // pointer.
  if (state_->advancer.joinable()) state_->advancer.join();
}

SteadyTime TestClock::now() const {
  std::lock_guard lock(state_->mutex);
  return state_->steady;
}

WallTime TestClock::wall_now() const {
  std::lock_guard lock(state_->mutex);
  return state_->wall;
}

Clock::AlarmId TestClock::set_alarm(SteadyTime deadline, std::function<void()> ring) {
  return state_->arm(deadline, std::move(ring), false);
}

Clock::AlarmId TestClock::set_closing_alarm(SteadyTime deadline, std::function<void()> ring) {
  return state_->arm(deadline, std::move(ring), true);
}

bool TestClock::cancel_alarm(AlarmId id) {
  std::unique_lock lock(state_->mutex);
  // Counts as activity, so auto-advance starts its quiet millisecond again.
  activity_generation.fetch_add(1);
  if (state_->alarms.remove(id)) return true;
  state_->alarms.wait_until_rung(lock, id);
  return false;
}

void TestClock::advance(Duration by) { state_->move_to(now() + by); }

bool TestClock::advance_to_next_alarm() { return state_->advance_to_next(); }

void TestClock::set_wall(WallTime wall) {
  std::lock_guard lock(state_->mutex);
  // Alarms are keyed on steady time, so this neither rings nor delays any.
  state_->wall = wall;
}

std::size_t TestClock::pending_alarms() const {
  std::lock_guard lock(state_->mutex);
  return state_->alarms.size();
}

void TestClock::set_auto_advance(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->auto_advance = on;
  // Started once and kept until destruction; switching off leaves the thread waiting on `changed`.
  if (on && !state_->advancer.joinable()) state_->advancer = std::thread([state = state_.get()] { state->auto_advance_loop(); });
  state_->changed.notify_all();
}

}  // namespace roro::runtime
