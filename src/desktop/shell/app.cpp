#include "desktop/shell/app.hpp"

#include <gtk/gtk.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>

#include "app/setup.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/shell/app_context.hpp"
#include "desktop/shell/main_window.hpp"
#include "desktop/shell/profile_presence.hpp"
#include "desktop/shell/startup_failure.hpp"
#include "state/instance_lock.hpp"

namespace roro::desktop {
namespace {

constexpr int kFatalExitCode = 101;
constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

struct ContextBuild {
  std::optional<AppContext> context;
};

void *build_context_thread(void *data) {
  auto *build = static_cast<ContextBuild *>(data);
  try {
    build->context = build_app_context();
  } catch (const std::exception &error) {
    std::fprintf(stderr, "The generated application context panicked during creation: %s\n",
                 error.what());
  } catch (...) {
    std::fprintf(stderr, "The generated application context panicked during creation\n");
  }
  return nullptr;
}

// The configuration is built on its own thread with a large stack, so a deep build never overflows the main stack.
std::optional<AppContext> build_context_on_large_stack() {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStackBytes);
  ContextBuild build;
  pthread_t thread;
  int created = pthread_create(&thread, &attributes, build_context_thread, &build);
  pthread_attr_destroy(&attributes);
  if (created != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::abort();
  }
  pthread_setname_np(thread, "app-context");
  pthread_join(thread, nullptr);
  return std::move(build.context);
}

// "--automation" is passed by a WebDriver server that started the program; it is taken out of
// the arguments before GTK sees them.
bool take_automation_flag(int &argc, char **argv) {
  bool found = false;
  int kept = 0;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::string_view(argv[i]) == "--automation") {
      found = true;
      continue;
    }
    argv[kept++] = argv[i];
  }
  argc = kept;
  argv[argc] = nullptr;
  return found;
}

std::shared_ptr<FileDialogs> file_dialogs(bool automation) {
  const char *script = std::getenv("RORO_AUTOMATION_DIALOGS");
  if (automation && script != nullptr && *script != '\0') return scripted_file_dialogs(script);
  return native_file_dialogs();
}

// A second start on a profile whose program answers hands over to it: that program brings its
// window forward and this one ends. A held profile whose program does not answer is refused.
enum class ProfileClaim { ours, handed_over, refused };

ProfileClaim claim_profile(const app::AppFolders &folders, std::optional<state::InstanceLock> &lock) {
  auto taken = state::take_instance_lock(folders.app_data);
  if (!taken) {
    show_startup_failure(taken.error());
    return ProfileClaim::refused;
  }
  if (*taken) {
    lock = std::move(*taken);
    return ProfileClaim::ours;
  }
  if (hand_over_to_running_program(profile_bus_name(folders.app_data))) {
    std::printf("Rorozavari is already running for this profile; its window was brought forward.\n");
    std::fflush(stdout);
    return ProfileClaim::handed_over;
  }
  show_startup_failure(state::instance_refused_text(folders.app_data));
  return ProfileClaim::refused;
}

}  // namespace

int run(int argc, char **argv) {
  WindowOptions options;
  options.automation = take_automation_flag(argc, argv);
  auto context = build_context_on_large_stack();
  if (!context) return kFatalExitCode;
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "An error occurred while running the application: cannot open display\n");
    return kFatalExitCode;
  }
  g_set_prgname(context->identifier.c_str());
  g_set_application_name(context->product_name.c_str());
  auto known = app::system_known_folders();
  auto resolved = app::resolve_app_folders(known, context->identifier);
  if (!resolved) {
    show_startup_failure(resolved.error());
    return kFatalExitCode;
  }
  std::optional<state::InstanceLock> lock;
  switch (claim_profile(*resolved, lock)) {
    case ProfileClaim::ours: break;
    case ProfileClaim::handed_over: return 0;
    case ProfileClaim::refused: return kFatalExitCode;
  }
  auto presence = publish_profile_presence(profile_bus_name(resolved->app_data), present_main_window);
  auto registry = std::make_shared<app::StateRegistry>();
  auto events = std::make_shared<PageEvents>();
  Dispatcher dispatcher(program_spawn(registry), program_task_spawn(registry));
  register_commands(dispatcher, CommandServices{context->version, registry, events,
                                                     file_dialogs(options.automation), platform::desktop_location_reveal()});
  auto folders = app::setup_app(app::program_setup_steps(registry), known, context->identifier, events);
  if (!folders) {
    show_startup_failure(folders.error());
    return kFatalExitCode;
  }
  int exit_code = run_main_window(*context, dispatcher, *folders, *events, options);
  // Running jobs end as a cancel or an interruption, then commands still running are aborted and
  // waited for before the state goes away.
  dismiss_open_dialogs();
  registry->shutdown();
  return exit_code;
}

}  // namespace roro::desktop
