/*
 * Builds the engine's progress reports and ledger values, and keeps a job reporting while a
 * comparison hash runs. The hash works on the blocking pool while the calling task waits for it
 * and emits a progress event on each beat. The two sides share a stop flag, raised when the wait
 * ends, and the hash also watches the job's own flags.
 */
#include "transfer/copy/copy_reports.hpp"

#include <atomic>
#include <utility>

#include "ledger/text.hpp"
#include "runtime/tasks.hpp"
#include "transfer/disk/digests.hpp"
#include "transfer/heartbeat.hpp"

namespace roro::transfer::copying {
namespace {

namespace fs = std::filesystem;

// The job control and the stop flag come by value, so this frame holds its own copies while the
// pool thread polls them.
asio::awaitable<Result<std::string>> hash_on_pool(runtime::Runtime &runtime, fs::path path, std::uint64_t size,
                                                  state::JobControl control, state::SharedFlag stop) {
  // Named, and capturing only references into this frame, which outlives the work.
  auto hash = [&] {
    ConnectionWatch watch{control.connection_disabled.get(), stop.get()};
    return verify_file_digest(path, size, watch_poll(&watch, *control.cancelled));
  };
  co_return co_await runtime.blocking(hash);
}

}  // namespace

std::string path_text(const fs::path &path) { return ledger::utf8_or_replaced(path.native()); }

std::int64_t ledger_now(const CopyEngineInputs &inputs) {
  auto seconds = inputs.events->runtime()->clock().unix_seconds();
  return seconds < 0 ? 0 : seconds;
}

records::TransferProgress progress_of(const ProgressSubject &subject, std::string_view status, std::string current,
                                      const CopyCounters &counters, std::string message) {
  return subject.report(status, std::move(current), counters.bytes_copied, counters.files_copied, std::move(message));
}

asio::awaitable<Result<std::string>> hash_with_heartbeat(const fs::path &path, std::uint64_t expected_size,
                                                         const state::JobControl &control,
                                                         const HeartbeatContext &context) {
  auto &runtime = *context.events->runtime();
  // Separate from the job's cancel flag: raising it ends this hash without cancelling the job.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  co_return co_await runtime::with_task_scope([&](runtime::TaskScope &scope) -> asio::awaitable<Result<std::string>> {
    // Raised however the wait ends, before the scope waits for the hash: it then ends at its next read.
    struct RaiseOnExit {
      state::SharedFlag flag;
      ~RaiseOnExit() { flag->store(true); }
    } raise{stop};
    auto hash = scope.spawn(runtime.executor(), hash_on_pool(runtime, path, expected_size, control, stop));
    auto join = [&hash] { return hash.join(); };
    auto beat = [&context](std::int64_t seconds) -> asio::awaitable<Status> {
      // The context holds its own copy of the counters, so successive beats repeat the same totals
      // and only the message follows the seconds.
      emit_transfer_progress(*context.events,
                             progress_of(*context.subject, records::kProgressChecking, context.current_file,
                                         context.counters, digest_heartbeat_text(seconds)));
      co_return Status{};
    };
    auto ended = co_await await_with_heartbeat(runtime.clock(), join, beat);
    // Three layers are unwrapped here: an error of the wait itself, a hash task that ended without
    // a value, then the hash's own result, which may still be an error.
    if (!ended) co_return std::move(ended).take_error();
    if (!*ended) co_return fail("The comparison hash ended before it answered");
    co_return std::move(**ended);
  });
}

}  // namespace roro::transfer::copying
