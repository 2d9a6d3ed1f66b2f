// What a person sees when the program cannot start: a message window with the sentence and what to
// do about it, besides the line "Failed to setup app: {sentence}" on standard error. The window
// stays until the person closes it.
//
// Test hook: with RORO_UI_PROBE set, the window prints {"startupFailure": {"sentence", "advice"}}
// as one line of JSON to standard output once it is on screen, and closes itself.
#pragma once

#include <string>

namespace roro::desktop {

// What to do about `sentence`, for the window's second paragraph.
std::string startup_failure_advice(const std::string &sentence);

// Writes the line to standard error and shows the window on the GTK main thread (GTK must be
// initialised); returns once it is closed.
void show_startup_failure(const std::string &sentence);

}  // namespace roro::desktop
