// A TransferReception for tests: paired devices and cancellations in memory, a receiving engine
// that the test scripts, and a record of what the preamble asked for.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "records/cancellations.hpp"
#include "sessions/fake_session_state.hpp"
#include "transfer/receive/incoming_connection.hpp"

namespace roro::transfer::testing {

// Counts itself in `live` for as long as it exists, so a test can see whether a preparing activity
// is still held. It keeps a reference to the counter, so the FakeReception that owns the counter
// must outlive it.
struct RecordingActivity final : KeepAwakeActivity {
  explicit RecordingActivity(std::atomic<int> &live) : live_(live) { ++live_; }
  ~RecordingActivity() override { --live_; }
  std::atomic<int> &live_;
};

class FakeReception final : public TransferReception {
 public:
  explicit FakeReception(sessions::testing::FakeSessionState &state) : state_(state) {}

  sessions::SessionState &session_state() override { return state_; }
  std::unique_ptr<KeepAwakeActivity> begin_preparing_activity(const std::string &job_id) override {
    activity_ids.push_back(job_id);
    return std::make_unique<RecordingActivity>(live_activities);
  }
  Status ensure_incoming_ids_scoped() override { return {}; }
  Result<std::shared_ptr<state::TransferSession>> register_transfer_session(std::string_view device_id,
                                                                            std::string_view transfer_id) override {
    // Runs before the session enters the registry, so a test can change something at exactly that
    // moment.
    if (on_register) on_register();
    return registry.register_session(device_id, transfer_id);
  }
  Result<bool> transfer_cancelled(std::string_view device_id, std::string_view transfer_id) override {
    // Counted before the poisoned check, so a check that fails is counted too.
    ++cancellation_checks;
    if (poisoned) return fail("State lock poisoned");
    std::lock_guard lock(mutex_);
    return records::is_transfer_cancelled(cancellations, {}, {}, device_id, transfer_id);
  }
  runtime::WatchSubscription<std::monostate> watch_cancellations() override { return watch.subscribe(); }
  asio::awaitable<Status> handle_incoming_transfer(IncomingTransfer transfer) override {
    co_return co_await engine(std::move(transfer));
  }

  void cancel(const std::string &device_id, const std::string &transfer_id) {
    {
      // The id goes in before the watch is sent, so a task woken by the watch finds it. The lock
      // is released first, so a woken task that calls transfer_cancelled does not have to wait for
      // this one.
      std::lock_guard lock(mutex_);
      cancellations.insert({device_id, transfer_id});
    }
    watch.send({});
  }

  // Must be set before a transfer is handed over: calling an empty std::function throws.
  std::function<asio::awaitable<Status>(IncomingTransfer)> engine;
  std::function<void()> on_register;
  state::TransferSessionRegistry registry;
  records::CancellationSet cancellations;
  runtime::Watch<std::monostate> watch;
  std::vector<std::string> activity_ids;
  std::atomic<int> live_activities{0};
  std::atomic<int> cancellation_checks{0};
  bool poisoned = false;

 private:
  std::mutex mutex_;
  sessions::testing::FakeSessionState &state_;
};

}  // namespace roro::transfer::testing
