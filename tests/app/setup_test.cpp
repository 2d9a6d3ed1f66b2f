/*
 * Checks where the application's folders are placed and in which order setup runs its steps. The
 * folder test calls resolve_app_folders with a table of known folders. The setup tests give
 * setup_app lambdas that write their names into a SetupRecord, so one vector comparison shows
 * which steps ran, in what order, and which did not run. The steps hold the record by reference,
 * so it must outlive them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/setup.hpp"

namespace {

using roro::app::AppFolders;
using roro::app::KnownFolders;

constexpr std::string_view kIdentifier = "app.rorozavari.desktop";

// Accepts and drops each event; the tests only compare the pointer to it.
class NoPage final : public roro::runtime::EventSink {
 public:
  roro::Status emit(std::string_view, const nlohmann::json &) override { return {}; }
};

TEST(AppFolders, DefaultReceiveFolderFallsBackToApplicationData) {
  struct Case {
    KnownFolders known;
    std::string app_data;
    std::string receive;
  };
  const Case cases[] = {
      {{"/home/u/.local/share", "/home/u/Downloads"}, "/home/u/.local/share/app.rorozavari.desktop",
       "/home/u/Downloads/Rorozavari Received"},
      {{"/home/u/.local/share", std::nullopt}, "/home/u/.local/share/app.rorozavari.desktop",
       "/home/u/.local/share/app.rorozavari.desktop/Rorozavari Received"},
  };
  for (const auto &c : cases) {
    auto folders = roro::app::resolve_app_folders(c.known, kIdentifier);
    ASSERT_TRUE(folders.ok());
    EXPECT_EQ(folders->app_data, c.app_data);
    EXPECT_EQ(folders->default_receive, c.receive);
  }
  // With an empty data folder there is nothing to put the identifier under, so the answer is an
  // error and not a relative path.
  auto none = roro::app::resolve_app_folders({"", std::nullopt}, kIdentifier);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "Application data folder is unavailable");
}

struct SetupRecord {
  std::vector<std::string> steps;
  std::shared_ptr<roro::runtime::EventSink> register_sink;
  std::shared_ptr<roro::runtime::EventSink> runner_sink;
};

roro::app::SetupSteps recording_steps(SetupRecord &record, roro::Status state_result) {
  return {
      [&record, state_result](const AppFolders &folders) {
        // The folder is part of the text, so comparing the steps also checks which folders the
        // state step was given.
        record.steps.push_back("state " + folders.default_receive.string());
        return state_result;
      },
      [&record] { record.steps.push_back("ledgers"); },
      [&record](std::shared_ptr<roro::runtime::EventSink> sink) {
        record.steps.push_back("register");
        record.register_sink = std::move(sink);
      },
      [&record](std::shared_ptr<roro::runtime::EventSink> sink) {
        record.steps.push_back("runner");
        record.runner_sink = std::move(sink);
      },
  };
}

TEST(SetupApp, RunsItsStepsInOrderAndHandsTheRegistrationAndTheRunnerTheSink) {
  SetupRecord record;
  auto sink = std::make_shared<NoPage>();
  // There is no download folder here, so the receive folder falls under
  // /data/app.rorozavari.desktop.
  auto folders = roro::app::setup_app(recording_steps(record, {}), {"/data", std::nullopt},
                                          kIdentifier, sink);
  ASSERT_TRUE(folders.ok());
  std::vector<std::string> expected = {
      "state /data/app.rorozavari.desktop/Rorozavari Received", "ledgers", "register", "runner"};
  EXPECT_EQ(record.steps, expected);
  EXPECT_EQ(record.register_sink, sink);
  EXPECT_EQ(record.runner_sink, sink);
}

TEST(SetupApp, StateFailureEndsSetupWithItsSentence) {
  SetupRecord record;
  const std::string damaged =
      "Rorozavari state is damaged and was not overwritten: /data/state.json (EOF while parsing)";
  // The null sink is not handed on, because the failed state step ends setup before register and
  // runner.
  auto folders = roro::app::setup_app(recording_steps(record, roro::fail(damaged)),
                                          {"/data", "/dl"}, kIdentifier, nullptr);
  ASSERT_FALSE(folders.ok());
  EXPECT_EQ(folders.error(), damaged);
  EXPECT_EQ(record.steps, std::vector<std::string>{"state /dl/Rorozavari Received"})
      << "no ledger clean-up, no registration and no runner after a failed state";
}

}  // namespace
