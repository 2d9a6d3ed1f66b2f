#include "transfer/send/queued_send.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "records/status.hpp"
#include "safety/guard.hpp"
#include "state/jobs.hpp"
#include "state/queries.hpp"
#include "state/schedule_progress.hpp"
#include "transfer/failure_texts.hpp"
#include "transfer/job_checks.hpp"
#include "transfer/selection/source_scan.hpp"
#include "transfer/send/cancel_notice.hpp"

namespace roro::transfer {
namespace {

using records::PairedDevice;

// A copy of the first paired device that `matches`, taken under the State read lock.
template <class Match>
Result<std::optional<PairedDevice>> find_device(state::KestrelState &state, Match matches) {
  return state.persisted.with_read([&](const state::PersistedState &persisted) -> std::optional<PairedDevice> {
    for (const auto &device : persisted.peers) {
      if (matches(device)) return device;
    }
    return std::nullopt;
  });
}

// The job's counters start where the row's earlier attempts left them.
Status seed_from_row(state::KestrelState &state, const std::string &job_id, const state::JobControl &control) {
  return state.persisted.with_read([&](const state::PersistedState &persisted) {
    if (const auto *row = state::find_schedule(persisted.schedules, job_id)) {
      control.transferred_bytes->store(row->transferred_bytes);
      control.transferred_files->store(row->transferred_files);
    }
  });
}

// The send job inside its three guards: the sharing session, the connection permission and the
// cancel watchdog, outermost first.
asio::awaitable<Result<records::SendResult>> run_guarded(const SendServices &services, SendRequest request) {
  runtime::Clock &clock = services.runtime->clock();
  const state::JobControl control = request.control;
  const state::SharedFlag streaming = request.streaming;
  // Built outside the co_await: GCC 12 mishandles class temporaries inside one.
  auto job = run_send_job(services, std::move(request));
  auto until_cancelled = run_with_cancel_notice(clock, control, streaming, std::move(job));
  auto while_permitted = state::watch_connection_permission(clock, control.connection_disabled, std::move(until_cancelled));
  co_return co_await safety::run_while_sharing(services.state->presence.sharing, std::move(while_permitted));
}

// What a send holds from its registration to its end. Members are released in reverse order:
// the keep-awake activity first, the connection registration last.
struct Registered {
  std::shared_ptr<state::TransferSession> session;
  std::optional<state::JobRegistration> job;
  std::unique_ptr<runtime::AwakeActivity> awake;
};

}  // namespace

// Checks the device, registers the transfer connection and the job, begins a keep-awake activity and runs the send
// job inside the three guards; the connection and cancel guards look every 150 ms. The job's counters start from the
// row's saved figures. A job that ends while sharing is off is marked cancelled, so a scan still running stops. The
// connection, the job and the keep-awake activity are unregistered however the job ends; a registry that cannot be
// cleared answers "Job lock poisoned" instead of the job's result.
asio::awaitable<Result<records::SendResult>> start_queued_send(const SendServices &services, QueuedSend send) {
  state::KestrelState &state = *services.state;

  auto first = find_device(state, [&](const PairedDevice &device) { return device.id == send.peer_id; });
  if (!first) co_return std::move(first).take_error();
  if (!*first) co_return fail(std::string(kSelectPairedDevice));
  if (!(*first)->enabled) co_return fail(retryable_error(kDeviceTemporarilyDisabled));
  std::string source_name = selection_source_name(send.paths);

  Registered held;
  auto session = state.transfer_sessions.register_session((*first)->id, send.job_id);
  if (!session) co_return std::move(session).take_error();
  held.session = std::move(*session);

  // The device may have been forgotten or paired again with another key since it was looked up.
  auto device = find_device(state, [&](const PairedDevice &current) {
    return current.id == (*first)->id && current.public_key == (*first)->public_key;
  });
  if (!device) co_return std::move(device).take_error();
  if (!*device) co_return fail(retryable_error(kConnectionDisabledText));
  if ((*device)->connection_mode == records::ConnectionMode::receive_only)
    co_return fail(needs_attention(kNoLongerAllowsSending));

  state::JobControl control = state::new_job_control();
  control.connection_disabled = held.session->connection_disabled;
  if (Status seeded = seed_from_row(state, send.job_id, control); !seeded) co_return std::move(seeded).take_error();
  auto registration = state::register_job(state.jobs, send.job_id, control);
  if (!registration) co_return std::move(registration).take_error();
  held.job.emplace(std::move(*registration));
  held.awake = services.events->keep_awake().begin(send.job_id, std::string(records::kSent),
                                                    runtime::ActivityFlags{control.paused, control.cancelled});

  SendRequest request{.device = std::move(**device),
                      .job_id = send.job_id,
                      .paths = std::move(send.paths),
                      .source_name = std::move(source_name),
                      .scheduled = send.scheduled,
                      .control = control};
  auto result = co_await run_guarded(services, std::move(request));

  if (!result && control.cancelled->load()) result = fail(std::string(kTransferCancelled));
  if (!state.presence.sharing.is_active()) control.cancelled->store(true);
  (void)state::save_schedule_progress(state, send.job_id, control.transferred_bytes->load(),
                                      control.transferred_files->load());
  if (Status released = held.job->release(); !released) co_return std::move(released).take_error();
  co_return result;
}

}  // namespace roro::transfer
