// The running program's presence on the session bus for its profile, through which a second start
// on the same profile hands over to it instead of running beside it.
//
// The bus name is "app.rorozavari.desktop.p" and the first 16 hexadecimal digits of the SHA-256 of
// the application-data folder's path, so every profile has a name of its own. Its object
// "/app/rorozavari/desktop" answers "Activate" of "org.freedesktop.Application" at once, from a
// thread of its own, also while the program is still setting up; the raise it asks for runs on the
// GTK main thread once the main loop runs.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "runtime/result.hpp"

namespace roro::desktop {

std::string profile_bus_name(const std::filesystem::path &app_data);

class ProfilePresence {
 public:
  virtual ~ProfilePresence() = default;
};

// Owns `name` on the session bus until dropped; each Activate runs `raise` on the main thread.
// Null when there is no session bus or the name cannot be owned: the program then runs without it.
std::unique_ptr<ProfilePresence> publish_profile_presence(const std::string &name, std::function<void()> raise);

// Asks the program that owns `name` to bring its window forward; its answer within `timeout`, or
// the reason there was none.
Status hand_over_to_running_program(const std::string &name,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace roro::desktop
