// The native main window: GTK 3 with a WebKitGTK view that shows the embedded page from the
// "rorozavari://app/" origin, answers the page's command calls through the dispatcher and
// delivers events to it. The page cannot navigate away from that origin, open other windows or
// open dropped files. Web data (local storage) persists under the application-data folder.
// A file the page builds is saved into the Downloads folder, numbered when its name is taken; the
// page then gets "download-finished" with the `fileName` written, or "download-failed" with the
// `error` sentence.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "app/setup.hpp"
#include "desktop/commands/dispatcher.hpp"
#include "desktop/shell/app_context.hpp"
#include "runtime/events.hpp"

namespace roro::desktop {

using app::AppFolders;
// Automation mode, on only when a WebDriver server started the program (`--automation`): the web
// context accepts an automation session, whose request for a browsing context is answered with
// the one window's view (created as controlled by automation). Two environment hooks apply in
// this mode only (see app.hpp): RORO_AUTOMATION_COMMAND_LOG, RORO_AUTOMATION_REFUSE and
// RORO_AUTOMATION_ZOOM.
struct WindowOptions {
  bool automation = false;
};

// Events for the page in the main window. Safe to call from any thread; the page gets each
// event on the GTK main thread. Before the window opens and after it closes, emits fail with
// "The window is not open".
class PageEvents final : public runtime::EventSink {
 public:
  PageEvents();
  Status emit(std::string_view event, const nlohmann::json &payload) override;

  struct Target;  // the window's view, touched on the main thread only

 private:
  friend int run_main_window(const AppContext &, const Dispatcher &, const AppFolders &,
                             PageEvents &, const WindowOptions &);
  std::shared_ptr<Target> target_;
};

// Opens the window and runs the GTK main loop until the window closes. GTK must be initialised.
// Returns the process's exit code. The test hooks RORO_UI_PROBE, RORO_UI_SNAPSHOT and RORO_UI_TEST_EVENT are
// described in app.hpp.
int run_main_window(const AppContext &context, const Dispatcher &dispatcher,
                    const AppFolders &folders, PageEvents &events, const WindowOptions &options = {});

// Brings the open main window forward; nothing when none is open. Main thread only.
void present_main_window();

}  // namespace roro::desktop
