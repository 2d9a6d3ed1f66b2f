// Runs one local copy and exits 0 when it completed, 1 with its text on standard error otherwise.
// The copy tests start it and kill it at random moments.
//   copy_kill_helper STATE_FILE DESTINATION SOURCE...
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "runtime/tasks.hpp"
#include "state/kestrel_state.hpp"
#include "transfer/copy/copy_job.hpp"

namespace {

// Takes each event the copy emits and drops it, answering with a default Status, so the job runs
// with nobody listening.
class NoPage final : public roro::runtime::EventSink {
 public:
  using EventSink::EventSink;
  roro::Status emit(std::string_view, const nlohmann::json &) override { return {}; }
};

}  // namespace

int main(int argc, char **argv) {
  // argc counts the program name, so 4 is the least that holds a state file, a destination and one
  // source. Exit code 2 keeps wrong usage apart from a failed copy's 1.
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s STATE_FILE DESTINATION SOURCE...\n", argv[0]);
    return 2;
  }
  roro::runtime::Runtime runtime(roro::runtime::real_clock(), 2, 2);
  auto state = std::make_shared<roro::state::KestrelState>(argv[1], roro::state::StateServices{},
                                                           roro::state::LoadedIdentity{},
                                                           roro::state::PersistedState{});
  // Each argument from argv[3] on becomes a source path.
  roro::transfer::LocalCopyRequest request{.events = std::make_shared<NoPage>(&runtime, nullptr),
                                           .state = state,
                                           .paths = std::vector<std::string>(argv + 3, argv + argc),
                                           .destination = argv[2],
                                           .policy = roro::records::ConflictPolicy::skip_identical,
                                           .record_history = false};
  auto result = runtime.block_on(roro::transfer::run_local_copy_job(std::move(request)));
  // Two layers can fail: an empty result means the task gave no answer, and a filled one may still
  // hold an error. The order matters, because result is dereferenced only once it is known to be
  // filled.
  if (result && result->ok()) return 0;
  std::fprintf(stderr, "%s\n", result ? result->error().c_str() : "the copy task ended without an answer");
  return 1;
}
