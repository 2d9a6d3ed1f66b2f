// The copy kill helper program run on one copy in a process of its own, for the tests that kill a
// copy at random moments.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace roro::transfer::testing {

// Starts the helper copying `source` into `destination` with the state file `state_file`.
inline pid_t start_copy(const std::filesystem::path &state_file, const std::filesystem::path &destination,
                        const std::filesystem::path &source) {
  pid_t child = ::fork();
  if (child == 0) {
    ::execl(RORO_COPY_KILL_HELPER, RORO_COPY_KILL_HELPER, state_file.c_str(), destination.c_str(), source.c_str(),
            static_cast<char *>(nullptr));
    ::_exit(127);
  }
  return child;
}

// Waits for the process and answers its wait status.
inline int exit_status(pid_t child) {
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
}

}  // namespace roro::transfer::testing
