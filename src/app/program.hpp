// The program, built once at setup over the shared state: the one task runtime that the network
// service, every asynchronous command and every background job run on, the events handle they all
// hold, network presence over the shared state, the table of channel services that incoming
// connections are dispatched by, and the one task set that the program's own tasks belong to.
// Pairing, destinations, schedules and transfers are served; an accepted transfer runs the
// incoming handler with the scheduler's Incoming rows. When discovery recognises a paired device, its waiting transfers become
// due and its open schedules are announced to it again. Setup starts the schedule runner here.
//
// shutdown() (also run by the destructor) ends a sharing session that is still on and waits for
// its service task (network sends end interrupted, their checkpoints kept), cancels every other
// running or paused job that is not a schedule row (a local or NAS copy then ends as a cancel: its
// ledger trailer and history record are written) and waits up to a minute for those to end, then
// aborts every task of the set and waits until each has ended, blocking
// work included, and only then stops the runtime: no listener, connection, command or discovery
// thread outlives what it works on. Once it has run, tasks handed over are not started.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "approvals/destination_desk.hpp"
#include "network/pairing_exchange.hpp"
#include "network/service.hpp"
#include "network/shared_state_access.hpp"
#include "power/keep_awake.hpp"
#include "runtime/events.hpp"
#include "runtime/tasks.hpp"
#include "state/kestrel_state.hpp"

namespace roro::app {

struct ProgramOptions {
  // The program announces over mDNS; tests substitute a presence of their own.
  network::DiscoveryStarter start_discovery = network::start_discovery_session;
  // Task threads. Tasks steer and wait; what keeps a core busy runs on the blocking pool and on
  // the bulk threads. Two workers: every further one makes more hand-offs between tasks wake a
  // sleeping thread, which costs more than it brings (0 takes one per processor).
  unsigned workers = 2;
  // Threads for the crypto and socket copies of connections' bulk streams (sessions/pipeline).
  unsigned bulk_threads = 3;
  // How long a task thread looks for its next handler before it sleeps (runtime::Runtime).
  std::chrono::microseconds worker_watch = runtime::default_worker_watch();
};

class Program {
 public:
  // Events go to `page` (nowhere when it is null), through a handle that carries this program's
  // runtime and `keep_awake`.
  Program(std::shared_ptr<state::KestrelState> state, std::shared_ptr<runtime::EventSink> page,
          std::shared_ptr<power::KeepAwake> keep_awake, ProgramOptions options = {});
  ~Program();
  Program(const Program &) = delete;
  Program &operator=(const Program &) = delete;

  runtime::Runtime &runtime() { return runtime_; }
  // The events handle that every job of the program receives.
  const std::shared_ptr<runtime::EventSink> &events() const { return events_; }
  network::SharingServices sharing_services();
  network::PairingContext pairing_context() { return host_.pairing_context(); }
  sessions::SessionState &sessions() { return host_.sessions(); }

  // Starts `task` as a member of the program's task set; false once shutdown has begun (the
  // task is then dropped unstarted).
  bool spawn(asio::awaitable<void> task);
  // Starts the schedule runner (and with it the cancellation receipt task) as a member of the
  // task set; its network rows dial paired devices through this program's sessions. Setup calls
  // it once. False once shutdown has begun.
  bool start_schedule_runner();
  // Runs `work`, which may block, on the runtime's blocking pool as a member of the task set;
  // false once shutdown has begun (the work is then not run).
  bool spawn_blocking(std::function<void()> work);
  // Runs `work`, which may block, on the program's one command queue: on the blocking pool as a
  // member of the task set, each piece only once the piece queued before it has ended. Commands
  // that walk a selection or probe folders run here, so a slow share holds up neither the window
  // nor the task workers, and they answer in the order they came. False once shutdown has begun
  // (the work is then not run); shutdown waits for the piece running and drops those still
  // waiting their turn, unrun.
  bool queue_blocking(std::function<void()> work);
  // Runs `task` as a member of the task set and waits for it on this plain thread (never one of
  // the runtime's); none when shutdown aborted it or had already begun.
  template <class T>
  std::optional<T> run_and_wait(asio::awaitable<T> task);

  // Call from a plain thread, never one of the runtime's. Runs once; later calls return at once.
  void shutdown();

 private:
  class Reception;
  void end_running_jobs();

  std::shared_ptr<state::KestrelState> state_;
  std::shared_ptr<runtime::EventSink> events_;
  network::KestrelPresenceHost host_;
  approvals::KestrelDestinationDesk desk_;
  network::OpenCodeAdmission admission_;
  std::unique_ptr<Reception> reception_;  // the transfer channel's receiving side
  network::ChannelTable channels_;
  network::DispatchByChannel connections_;
  network::DiscoveryStarter start_discovery_;
  std::mutex tasks_mutex_;
  bool shutting_down_ = false;  // under tasks_mutex_
  std::optional<runtime::TaskSet> tasks_;
  std::mutex queue_mutex_;
  std::shared_ptr<runtime::WaitSlot> queue_tail_;  // woken once the last queued piece has ended
  // Declared last so that it is destroyed first: the frames of tasks it dropped are destroyed
  // while the parts above still exist.
  runtime::Runtime runtime_;
};

namespace detail {

// Wakes its slot when dropped. Held as a parameter of the task's frame, so it is dropped however
// the task ends, also when an abort destroys the task before it ever ran.
class WakeWhenDropped {
 public:
  explicit WakeWhenDropped(std::shared_ptr<runtime::WaitSlot> slot) : slot_(std::move(slot)) {}
  WakeWhenDropped(const WakeWhenDropped &) = delete;
  WakeWhenDropped &operator=(const WakeWhenDropped &) = delete;
  ~WakeWhenDropped() { slot_->wake(); }

 private:
  std::shared_ptr<runtime::WaitSlot> slot_;
};

template <class T>
asio::awaitable<void> store_value(asio::awaitable<T> task, std::shared_ptr<std::optional<T>> value,
                                  std::unique_ptr<WakeWhenDropped>) {
  value->emplace(co_await std::move(task));
}

}  // namespace detail

template <class T>
std::optional<T> Program::run_and_wait(asio::awaitable<T> task) {
  auto value = std::make_shared<std::optional<T>>();
  auto done = std::make_shared<runtime::WaitSlot>();
  auto wake = std::make_unique<detail::WakeWhenDropped>(done);
  if (!spawn(detail::store_value(std::move(task), value, std::move(wake)))) return std::nullopt;
  // The value is written before the frame (and its waker) goes, so it is complete here.
  done->wait_blocking();
  return std::move(*value);
}

}  // namespace roro::app
