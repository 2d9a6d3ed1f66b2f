// A receiving user played by a thread: answers the first same-name review that shows up in the
// store, for the tests of the commit at Finish.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "records/reports.hpp"
#include "state/conflict_reviews.hpp"

namespace conflict_reviewer {

using namespace roro;

// Answers the first review that shows up, after `before_answer` ran; `answer` empty removes the
// review instead, as a stopped receive would.
class Reviewer {
 public:
  Reviewer(state::FileConflictStore &store, std::optional<std::string> answer, std::function<void()> before_answer = {})
      : thread_([this, &store, answer, before_answer] {
          while (!stop_) {
            auto rows = state::list_file_conflicts(store);
            if (rows && !rows->empty()) {
              seen_ = rows->front();
              if (before_answer) before_answer();
              if (answer)
                answered_ = state::answer_file_conflict(store, seen_.id, *answer).ok();
              else
                state::remove_file_conflict(store, seen_.id);
              return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  ~Reviewer() { finish(); }
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  records::FileConflict seen_;
  bool answered_ = false;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace conflict_reviewer
