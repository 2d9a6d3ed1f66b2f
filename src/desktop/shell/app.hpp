// The program's entry: builds the configuration on a thread with an 8 MiB stack, runs setup,
// opens the main window and runs the GTK main loop until the window closes.
//
// Exit codes: 0 after the window closed; 101 when the configuration could not be built, when
// setup failed ("Failed to setup app: {sentence}" on standard error) or when the display cannot
// be opened.
//
// Test hooks, read from the environment at start-up:
//   RORO_UI_PROBE     the body of an async JavaScript function. Once the page has loaded it runs
//                     in the page; its result is printed to standard output as one line of JSON
//                     and the window closes (exit code 1 when the function throws).
//   RORO_UI_SNAPSHOT  with RORO_UI_PROBE: a file to which a PNG picture of the window's page is
//                     written after the probe, before the window closes.
//   RORO_UI_TEST_EVENT with RORO_UI_PROBE: an event name that a worker thread emits to the page
//                     every 100 ms, with the payload {"from":"worker","sequence":n}, from the end
//                     of the page load until the window closes.
//
// Automation mode: the argument "--automation", which a WebDriver server (WebKitWebDriver) passes
// when it starts the program, lets that server drive the window (main_window.hpp). Only in this
// mode are these read:
//   RORO_AUTOMATION_DIALOGS      a file of scripted answers to the native dialogs (dialogs.hpp).
//   RORO_AUTOMATION_COMMAND_LOG  a file to which the name of every command the page calls is
//                                appended, one per line.
//   RORO_AUTOMATION_REFUSE       a JSON object from command names to sentences: those commands
//                                are answered with their sentence instead of running.
//   RORO_AUTOMATION_ZOOM         the page's zoom level, so that a test can lay the page out
//                                narrower than the window's minimum size.
#pragma once

namespace roro::desktop {

int run(int argc, char **argv);

}  // namespace roro::desktop
