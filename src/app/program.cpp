#include "app/program.hpp"

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "network/pairing.hpp"
#include "scheduler/incoming_rows.hpp"
#include "scheduler/runner.hpp"
#include "scheduler/schedule_channel.hpp"
#include "scheduler/schedule_rows.hpp"
#include "transfer/receive/incoming_job.hpp"
#include "transfer/receive/state_reception.hpp"
#include "transfer/send/send_attempt.hpp"

namespace roro::app {
namespace {

// The handle every job holds: events go to the page, the runtime and keep-awake are the program's.
class ProgramEvents final : public runtime::EventSink {
 public:
  ProgramEvents(std::shared_ptr<runtime::EventSink> page, runtime::Runtime *runtime,
                std::shared_ptr<runtime::KeepAwakeActivities> keep_awake)
      : EventSink(runtime, std::move(keep_awake)), page_(std::move(page)) {}
  Status emit(std::string_view event, const nlohmann::json &payload) override {
    if (!page_) return {};
    return page_->emit(event, payload);
  }

 private:
  std::shared_ptr<runtime::EventSink> page_;
};

// One piece of the command queue: waits for the piece before it, then runs. `done` wakes the
// next piece however this one ends, dropped unstarted at shutdown included.
asio::awaitable<void> run_queued(runtime::Runtime &runtime, std::shared_ptr<runtime::WaitSlot> previous,
                                 std::function<void()> work,
                                 [[maybe_unused]] std::unique_ptr<detail::WakeWhenDropped> done) {
  if (previous) co_await previous->wait();
  co_await runtime.blocking(std::move(work));
}

class ProgramActivity final : public transfer::KeepAwakeActivity {
 public:
  explicit ProgramActivity(std::unique_ptr<runtime::AwakeActivity> activity) : activity_(std::move(activity)) {}

 private:
  std::unique_ptr<runtime::AwakeActivity> activity_;
};

// A copy that ends as a cancel writes its ledger trailer and its history record; it must not be
// held up for long by a slow disk, but the program never waits for it without end either.
constexpr auto kJobsEndLimit = std::chrono::seconds(60);
constexpr auto kJobsEndCheck = std::chrono::milliseconds(20);

// The running jobs that end as a cancel when the program quits: every job in the registry but the
// network sends, which ending the sharing session interrupts with their checkpoints kept, and the
// schedule rows, which start again with the program.
std::set<std::string, std::less<>> jobs_to_cancel(state::KestrelState &state) {
  std::set<std::string, std::less<>> ids;
  auto jobs = state.jobs.read();
  if (!jobs) return ids;
  for (const auto &[id, control] : **jobs) ids.insert(id);
  if (auto sessions = state.transfer_sessions.sessions().read()) {
    for (const auto &[key, session] : **sessions) ids.erase(key.second);
  }
  if (auto persisted = state.persisted.read()) {
    for (const auto &row : (*persisted)->schedules) ids.erase(row.id);
  }
  return ids;
}

bool any_still_running(state::KestrelState &state, const std::set<std::string, std::less<>> &ids) {
  auto jobs = state.jobs.read();
  if (!jobs) return false;
  for (const auto &[id, control] : **jobs) {
    if (ids.contains(id)) return true;
  }
  return false;
}

}  // namespace

// The transfer channel's receiving side: the shared state's part, the program's keep-awake, and the
// incoming handler with the scheduler's Incoming rows wired in.
class Program::Reception final : public transfer::KestrelTransferReception {
 public:
  explicit Reception(Program &program) : KestrelTransferReception(program.host_.sessions()), program_(program) {}

  std::unique_ptr<transfer::KeepAwakeActivity> begin_preparing_activity(const std::string &activity_job_id) override {
    auto &keep_awake = program_.events_->keep_awake();
    auto activity = keep_awake.begin(activity_job_id, "Received", std::nullopt);
    keep_awake.update_activity(activity_job_id, "Received", "Preparing");
    return std::make_unique<ProgramActivity>(std::move(activity));
  }

  asio::awaitable<Status> handle_incoming_transfer(transfer::IncomingTransfer transfer) override {
    state::KestrelState &state = *program_.state_;
    runtime::EventSink &events = *program_.events_;
    transfer::IncomingScheduleHooks schedules{
        .start = [&](std::string_view row_id, const records::TransferStart &start,
                     const records::PairedDevice &sender) {
          return scheduler::start_incoming_schedule(state, events, row_id, start, sender);
        },
        .saved_progress = [&](std::string_view row_id) { return scheduler::schedule_saved_progress(state, row_id); },
        .pause = [&](std::string_view row_id, std::uint64_t bytes, std::uint64_t files,
                     std::string_view sender_name) {
          return scheduler::pause_incoming_schedule(state, events, row_id, bytes, files, sender_name);
        },
        .block = [&](std::string_view row_id, std::string detail, std::uint64_t bytes, std::uint64_t files) {
          return scheduler::block_schedule(state, events, row_id, std::move(detail), bytes, files);
        },
        .finish = [&](std::string_view row_id, std::string_view saved_under) {
          return scheduler::finish_incoming_schedule(state, events, row_id, saved_under);
        },
        .rows = {.cancelled = [&](std::string_view row_id, std::uint64_t bytes, std::uint64_t files) {
          (void)scheduler::cancel_incoming_schedule(state, events, row_id, bytes, files);
        }}};
    transfer::IncomingHandlerContext context{state, events, program_.runtime_, std::move(schedules)};
    co_return co_await transfer::handle_incoming_transfer(context, std::move(transfer));
  }

 private:
  Program &program_;
};

Program::Program(std::shared_ptr<state::KestrelState> state, std::shared_ptr<runtime::EventSink> page,
                 std::shared_ptr<power::KeepAwake> keep_awake, ProgramOptions options)
    : state_(state),
      events_(std::make_shared<ProgramEvents>(std::move(page), &runtime_, keep_awake)),
      host_(state, events_,
            [keep_awake](bool active) {
              if (keep_awake) keep_awake->set_sharing_active(active);
            }),
      desk_(*state, *events_, state->clock),
      admission_(host_.pairing_context()),
      channels_(state->clock),
      connections_(channels_),
      start_discovery_(std::move(options.start_discovery)),
      runtime_(state->clock, options.workers, 4, options.bulk_threads, options.worker_watch) {
  tasks_.emplace(runtime_.executor());
  channels_.serve_pairing(admission_, network::pairing_responder(host_.pairing_context()));
  channels_.serve_destinations(network::destination_service(host_.sessions(), desk_));
  channels_.serve_schedules(scheduler::schedule_channel_service(host_.sessions(), *state_, events_));
  reception_ = std::make_unique<Reception>(*this);
  channels_.serve_transfers([this](std::unique_ptr<sessions::ByteStream> stream, sessions::PeerEndpoint peer) {
    return transfer::serve_transfer_connection(std::move(stream), std::move(peer), *reception_);
  });
  host_.set_schedule_hooks(
      {[this](const std::string &device_id) { return scheduler::mark_peer_online(*state_, *events_, device_id); },
       [this](const std::string &device_id) { (void)spawn(scheduler::sync_schedules_for_peer(state_, device_id)); }});
}

Program::~Program() { shutdown(); }

network::SharingServices Program::sharing_services() {
  return {runtime_, state_->presence, host_, connections_, start_discovery_};
}

bool Program::spawn(asio::awaitable<void> task) {
  std::lock_guard lock(tasks_mutex_);
  if (shutting_down_) return false;
  tasks_->spawn(std::move(task));
  return true;
}

bool Program::start_schedule_runner() {
  return spawn(scheduler::run_scheduled_transfers(
      {state_, events_, &runtime_, transfer::dial_paired_devices(host_.sessions())}));
}

bool Program::spawn_blocking(std::function<void()> work) {
  return spawn(runtime_.blocking(std::move(work)));
}

bool Program::queue_blocking(std::function<void()> work) {
  auto done = std::make_shared<runtime::WaitSlot>();
  std::shared_ptr<runtime::WaitSlot> previous;
  {
    std::lock_guard lock(queue_mutex_);
    previous = std::exchange(queue_tail_, done);
  }
  return spawn(run_queued(runtime_, std::move(previous), std::move(work),
                          std::make_unique<detail::WakeWhenDropped>(std::move(done))));
}

void Program::shutdown() {
  {
    std::lock_guard lock(tasks_mutex_);
    if (shutting_down_) return;
    shutting_down_ = true;
  }
  // No command starts any more, so the slot may be looked at without its lock.
  if (state_->presence.sharing.service_task) {
    (void)runtime_.block_on(network::set_network_sharing(sharing_services(), false, 0));
  }
  end_running_jobs();
  (void)runtime_.block_on(tasks_->shutdown());
  tasks_.reset();
  runtime_.stop();
}

void Program::end_running_jobs() {
  const auto ids = jobs_to_cancel(*state_);
  for (const auto &id : ids) (void)state::cancel_job(state_->jobs, id);
  const auto deadline = std::chrono::steady_clock::now() + kJobsEndLimit;
  while (any_still_running(*state_, ids) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kJobsEndCheck);
  }
}

}  // namespace roro::app
