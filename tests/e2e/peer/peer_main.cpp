// The program without its window, for tests and benchmarks that run several devices as separate
// processes: the same setup and the same commands as the window, driven through standard input.
//
// Each input line is a JSON object {"id": <number>, "command": <name>, "args": {...}}; each answer
// is one output line {"id": <number>, "ok": <result>} or {"id": <number>, "error": <sentence>},
// and each event the program emits is one line {"event": <name>, "payload": <value>}. Once set up,
// the first line is {"ready": true, "pid": <pid>, "appData": <folder>}. The program stops when its
// input ends or on SIGTERM or SIGINT; an answer still running is waited for, like the window does.
// Like the window, it takes its profile's lock first: while another program holds it, it writes
// the refusal to standard error and ends with exit code 101, having loaded and saved nothing.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "app/setup.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/commands/dispatcher.hpp"
#include "desktop/shell/dialogs.hpp"
#include "platform/memory.hpp"
#include "platform/reveal.hpp"
#include "runtime/events.hpp"
#include "state/instance_lock.hpp"

namespace {

constexpr const char *kIdentifier = "app.rorozavari.desktop";

std::mutex output_mutex;

void write_line(const nlohmann::json &line) {
  std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::lock_guard lock(output_mutex);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

class LineEvents final : public roro::runtime::EventSink {
 public:
  roro::Status emit(std::string_view event, const nlohmann::json &payload) override {
    write_line({{"event", event}, {"payload", payload}});
    return {};
  }
};

std::atomic<bool> stopping{false};

void on_signal(int) { stopping = true; }

// Waits for the next input line, looking at the stop flag every 100 ms; false at the end.
bool next_line(std::string &line) {
  while (!stopping) {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    int ready = ::poll(&input, 1, 100);
    if (ready < 0) continue;  // interrupted by a signal: look at the flag again
    if (ready == 0) continue;
    return static_cast<bool>(std::getline(std::cin, line));
  }
  return false;
}

}  // namespace

int main() {
  roro::platform::limit_allocator_pools();
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  auto known = roro::app::system_known_folders();
  auto resolved = roro::app::resolve_app_folders(known, kIdentifier);
  if (!resolved) {
    std::fprintf(stderr, "Failed to setup app: %s\n", resolved.error().c_str());
    return 101;
  }
  auto lock = roro::state::take_instance_lock(resolved->app_data);
  if (!lock || !*lock) {
    std::string refusal = lock ? roro::state::instance_refused_text(resolved->app_data) : lock.error();
    std::fprintf(stderr, "Failed to setup app: %s\n", refusal.c_str());
    return 101;
  }

  auto registry = std::make_shared<roro::app::StateRegistry>();
  auto events = std::make_shared<LineEvents>();
  roro::desktop::Dispatcher dispatcher(roro::desktop::program_spawn(registry),
                                       roro::desktop::program_task_spawn(registry));
  const char *dialogs = std::getenv("RORO_AUTOMATION_DIALOGS");
  roro::desktop::register_commands(
      dispatcher, roro::desktop::CommandServices{"peer", registry, events,
                                                 roro::desktop::scripted_file_dialogs(dialogs ? dialogs : ""),
                                                 nullptr});
  auto folders = roro::app::setup_app(roro::app::program_setup_steps(registry), known, kIdentifier, events);
  if (!folders) {
    std::fprintf(stderr, "Failed to setup app: %s\n", folders.error().c_str());
    return 101;
  }
  write_line({{"ready", true}, {"pid", ::getpid()}, {"appData", folders->app_data.string()}});

  std::string line;
  while (next_line(line)) {
    nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
    if (!request.is_object() || !request.contains("id") || !request["command"].is_string()) {
      write_line({{"error", "Unreadable request"}, {"line", line}});
      continue;
    }
    auto id = request["id"];
    nlohmann::json args = request.value("args", nlohmann::json::object());
    dispatcher.invoke(request["command"].get<std::string>(), std::move(args),
                      [id](roro::desktop::CommandAnswer answer) {
                        if (answer.ok()) {
                          nlohmann::json value = nlohmann::json::parse(*answer, nullptr, false);
                          write_line({{"id", id}, {"ok", value}});
                        } else {
                          write_line({{"id", id}, {"error", answer.error()}});
                        }
                      });
  }
  registry->shutdown();
  return 0;
}
