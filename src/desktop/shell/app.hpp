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
#pragma once

namespace roro::desktop {

int run(int argc, char **argv);

}  // namespace roro::desktop
