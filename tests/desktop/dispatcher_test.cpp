/*
 * Tests the layer that finds a command by its exact name, runs its body in the place set at
 * registration, and turns the outcome into JSON or an error text. A body can run on the calling
 * thread, through the command queue, in a blocking task or as a coroutine, and the command's kind
 * in the index limits which of these is allowed. Tests with a HeadlessShell go through the whole
 * path with call; those with a bare Dispatcher supply their own spawners and collect the replies.
 * Whatever way a call ends, it must answer exactly once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>
#include <thread>

#include "desktop/shell/headless_shell.hpp"
#include "platform/reveal.hpp"
#include "shell_fixture.hpp"
#include "runtime/sync.hpp"
#include "runtime/tasks.hpp"
#include "runtime/time.hpp"
#include "support/wait_until.hpp"

namespace {

using namespace std::chrono_literals;
using roro::desktop::CommandAnswer;
using roro::desktop::CommandArgs;
using roro::desktop::HeadlessShell;
using roro::desktop::RunsOn;
using nlohmann::json;

// Builds the smallest set of services a shell can start with. The dialog and reveal services are
// left out, so their commands stay unregistered and tests can claim those names for bodies of
// their own. The flag sets both the stored setting and the KeepAwake built from it, which keeps
// the two in step.
roro::desktop::CommandServices test_services(bool keep_awake = false) {
  auto setting = std::make_shared<roro::power::MemoryKeepAwakeSetting>(keep_awake);
  // A stand-in power source that always grants: these tests are about the command layer.
  struct Granted : roro::power::PowerRequest {};
  auto acquire = []() -> roro::Result<std::unique_ptr<roro::power::PowerRequest>> {
    // Converts to the base pointer by name, because the Result would otherwise need a second
    // implicit conversion in the same return.
    return std::unique_ptr<roro::power::PowerRequest>(std::make_unique<Granted>());
  };
  auto registry = std::make_shared<roro::app::StateRegistry>();
  registry->register_services({nullptr, roro::power::KeepAwake::create(keep_awake, acquire), setting});
  return {"0.15.4", registry, nullptr};
}

// A successful answer is already JSON text, so it is appended as it is; a string value therefore
// keeps its quotes.
std::string answer_text(const CommandAnswer &answer) {
  return answer ? "ok " + *answer : "error " + answer.error();
}

TEST(Dispatcher, SelectsCommandsByExactName) {
  HeadlessShell shell(test_services());
  struct Case {
    const char *name;
    const char *expected;
  };
  // Each wrong name is a near miss: other case, one letter short, a trailing space, or a valid
  // name with more behind it. The long one would slip through if only a prefix were compared. The
  // empty name leaves two spaces in the message.
  const Case cases[] = {
      {"get_app_version", R"(ok "0.15.4")"},
      {"Get_app_version", "error Command Get_app_version not found"},
      {"GET_APP_VERSION", "error Command GET_APP_VERSION not found"},
      {"get_app_versio", "error Command get_app_versio not found"},
      {"get_app_version ", "error Command get_app_version  not found"},
      {"get_app_version_and_a_name_longer_than_32", "error Command get_app_version_and_a_name_longer_than_32 not found"},
      {"", "error Command  not found"},
      // In the index, but not registered in a shell without dialogs.
      {"pick_local_destination", "error Command pick_local_destination not found"},
  };
  for (const auto &c : cases) EXPECT_EQ(answer_text(shell.call(c.name)), c.expected) << c.name;
}

TEST(Dispatcher, CommandIndexKnowsEveryCommandAndItsKind) {
  using roro::desktop::CommandKind;
  // The kind comes from the index alone, so it can be asked without a shell or a registration, and
  // an unknown name gives no kind at all.
  EXPECT_EQ(roro::desktop::command_kind("get_app_version"), CommandKind::synchronous);
  EXPECT_EQ(roro::desktop::command_kind("send_paths"), CommandKind::asynchronous);
  EXPECT_EQ(roro::desktop::command_kind("request_remote_destination"), CommandKind::asynchronous);
  EXPECT_EQ(roro::desktop::command_kind("Send_paths"), std::nullopt);
}

// The full set of commands, with every optional service present, covers the whole index.
TEST(Dispatcher, EveryCommandOfTheIndexIsRegistered) {
  // Its presence is enough to have the reveal commands registered; the test does not run them.
  struct NoReveal final : roro::platform::LocationReveal {
    roro::Status show_item(const std::filesystem::path &) override { return {}; }
    roro::Status show_folder(const std::filesystem::path &) override { return {}; }
  };
  auto services = test_services();
  services.dialogs = std::make_shared<shell_test::ScriptedDialogs>();
  services.reveal = std::make_shared<NoReveal>();
  HeadlessShell shell(services);
  auto names = roro::desktop::command_names();
  // Adding or removing a command in the index means changing this number too.
  EXPECT_EQ(names.size(), 68u);
  std::set<std::string_view> distinct(names.begin(), names.end());
  EXPECT_EQ(distinct.size(), names.size()) << "a name appears twice in the index";
  // Goes from the index to the registrations. The other direction needs no loop, since registering
  // a name outside the index aborts.
  for (auto name : names) {
    EXPECT_TRUE(roro::desktop::command_kind(name).has_value()) << name;
    EXPECT_TRUE(shell.dispatcher().registered(name)) << name << " is not registered";
  }
}

// A registration whose place disagrees with the index's kind would run the body on the wrong thread: it aborts.
TEST(DispatcherDeathTest, RegistrationsInAPlaceTheirKindDoesNotAllowAbort) {
  // This style runs the test program afresh for each death check instead of only forking, which
  // matters when other threads may exist at that moment.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The bodies in this test are not run; they only supply the types that add and add_task expect.
  auto body = [](const CommandArgs &) -> CommandAnswer { return roro::desktop::encode_answer(nullptr); };
  auto coroutine = [](const CommandArgs &) -> asio::awaitable<CommandAnswer> {
    co_return roro::desktop::encode_answer(nullptr);
  };
  auto lost = [](const CommandArgs &) -> CommandAnswer { return roro::fail("lost"); };
  struct Case {
    const char *name;
    std::function<void(roro::desktop::Dispatcher &)> registration;
    const char *message;
  };
  const Case cases[] = {
      {"asynchronous on the calling thread", [&](auto &d) { d.add("send_paths", RunsOn::calling_thread, body); },
       "an asynchronous command runs in a task"},
      {"asynchronous on the command queue", [&](auto &d) { d.add("send_paths", RunsOn::command_queue, body); },
       "an asynchronous command runs in a task"},
      {"synchronous in a blocking task", [&](auto &d) { d.add("get_app_version", RunsOn::blocking_task, body); },
       "a synchronous command runs on the calling thread or the command queue"},
      {"synchronous as a coroutine", [&](auto &d) { d.add_task("get_app_version", coroutine, lost); },
       "a synchronous command cannot have a coroutine body"},
      {"outside the index", [&](auto &d) { d.add("get_app_versions", RunsOn::calling_thread, body); },
       "not a command of the index"},
      {"twice",
       [&](auto &d) {
         // The first registration is valid, so the abort has to come from the second one. The
         // different place does not make it a separate command.
         d.add("get_app_version", RunsOn::calling_thread, body);
         d.add("get_app_version", RunsOn::command_queue, body);
       },
       "command registered twice"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case without registrations. The spawner drops its task because nothing is
    // invoked here.
    roro::desktop::Dispatcher dispatcher([](std::function<void()>) {});
    EXPECT_DEATH(c.registration(dispatcher), c.message);
  }
}

// Argument texts, through a body that reads each kind of argument the commands use.
TEST(CommandArgs, ReportsTheFirstBadArgumentWithItsExactText) {
  const std::string prefix = "invalid args `";
  struct Case {
    json payload;
    std::string expected;
  };
  // Each failing row has good values up to the argument under test, in the order the lambda reads
  // them. A wrong JSON type is an "invalid type", while an integer out of range is an "invalid
  // value": 70000 exceeds the u16 maximum of 65535, and 9223372036854775808 is one more than an
  // i64 can hold. The two good rows show that null and a missing key both count as absent for
  // optional arguments, and that unknown keys such as "extra" are ignored.
  const Case cases[] = {
      {json::object(), "invalid args `jobId` for command `get_transfer_ledger`: command get_transfer_ledger missing required key jobId"},
      {{{"jobid", "a"}}, "invalid args `jobId` for command `get_transfer_ledger`: command get_transfer_ledger missing required key jobId"},
      {{{"jobId", nullptr}}, "invalid args `jobId` for command `get_transfer_ledger`: invalid type: null, expected a string"},
      {{{"jobId", 7}}, "invalid args `jobId` for command `get_transfer_ledger`: invalid type: integer `7`, expected a string"},
      {{{"jobId", "a"}, {"paths", "x"}}, "invalid args `paths` for command `get_transfer_ledger`: invalid type: string \"x\", expected a sequence"},
      {{{"jobId", "a"}, {"paths", {"x", 1}}}, "invalid args `paths` for command `get_transfer_ledger`: invalid type: integer `1`, expected a string"},
      {{{"jobId", "a"}, {"paths", json::array()}, {"enabled", "true"}}, "invalid args `enabled` for command `get_transfer_ledger`: invalid type: string \"true\", expected a boolean"},
      {{{"jobId", "a"}, {"paths", json::array()}, {"enabled", true}, {"minutes", 70000}}, "invalid args `minutes` for command `get_transfer_ledger`: invalid value: integer `70000`, expected u16"},
      {{{"jobId", "a"}, {"paths", json::array()}, {"enabled", true}, {"minutes", -1}}, "invalid args `minutes` for command `get_transfer_ledger`: invalid value: integer `-1`, expected u16"},
      {{{"jobId", "a"}, {"paths", json::array()}, {"enabled", true}, {"minutes", 1.5}}, "invalid args `minutes` for command `get_transfer_ledger`: invalid type: floating point `1.5`, expected u16"},
      {{{"jobId", "a"}, {"paths", json::array()}, {"enabled", true}, {"minutes", 60}, {"at", 9223372036854775808ull}}, "invalid args `at` for command `get_transfer_ledger`: invalid value: integer `9223372036854775808`, expected i64"},
      {{{"jobId", "a"}, {"paths", json::array()}, {"enabled", true}, {"minutes", 60}, {"at", -5}, {"verify", "no"}}, "invalid args `verify` for command `get_transfer_ledger`: invalid type: string \"no\", expected a boolean"},
      {{{"jobId", "a"}, {"paths", {"p"}}, {"enabled", true}, {"minutes", 60}, {"at", -5}, {"verify", nullptr}, {"extra", {1, 2}}}, "ok a p true 60 -5 none none"},
      {{{"jobId", "a"}, {"paths", {"p"}}, {"enabled", false}, {"minutes", 0}, {"at", 0}, {"verify", true}, {"name", "n"}}, "ok a p false 0 0 true n"},
  };
  for (const auto &c : cases) {
    // The command name only serves the error texts; the real command is not run.
    CommandArgs args("get_transfer_ledger", c.payload);
    // Called on the spot so that each bad argument can return early. The order of the reads
    // decides which error is reported when several arguments are bad.
    auto result = [&]() -> roro::Result<std::string> {
      auto job = args.text("jobId");
      if (!job) return roro::fail(job.error());
      auto paths = args.texts("paths");
      if (!paths) return roro::fail(paths.error());
      auto enabled = args.boolean("enabled");
      if (!enabled) return roro::fail(enabled.error());
      auto minutes = args.unsigned_integer("minutes", roro::desktop::IntegerWidth::u16);
      if (!minutes) return roro::fail(minutes.error());
      auto at = args.signed_integer("at");
      if (!at) return roro::fail(at.error());
      // There are three layers to tell apart: the read may fail, the value may be absent, or it
      // may be true or false. The text built below prints an absent value as "none", so it cannot
      // be mistaken for false.
      auto verify = args.optional_boolean("verify");
      if (!verify) return roro::fail(verify.error());
      auto name = args.optional_text("name");
      if (!name) return roro::fail(name.error());
      std::string text = "ok " + *job;
      for (const auto &p : *paths) text += " " + p;
      text += std::string(*enabled ? " true " : " false ") + std::to_string(*minutes) + " " +
              std::to_string(*at) + (*verify ? (**verify ? " true" : " false") : " none") +
              (*name ? " " + **name : " none");
      return text;
    }();
    EXPECT_EQ(result ? *result : result.error(), c.expected) << c.payload.dump();
  }
}

TEST(Dispatcher, AsynchronousCommandsRunAsTasksAndAnswerFromThere) {
  std::atomic<int> spawned{0};
  // Counts the spawns and gives each task a thread of its own, standing in for a pool.
  HeadlessShell shell(test_services(), [&spawned](std::function<void()> task) {
    ++spawned;
    std::thread(std::move(task)).detach();
  });
  auto main_thread = std::this_thread::get_id();
  // Written by the task's thread and read here, hence atomic. The body sets it before answering
  // and call returns with that answer, so the local is still alive despite the detached thread.
  std::atomic<bool> ran_elsewhere{false};
  // The name has to be an asynchronous command of the index that these services leave
  // unregistered.
  shell.dispatcher().add("pick_source_folder", RunsOn::blocking_task, [&](const CommandArgs &args) -> CommandAnswer {
    ran_elsewhere = std::this_thread::get_id() != main_thread;
    auto destination = args.text("destination");
    if (!destination) return roro::fail(destination.error());
    return roro::desktop::encode_answer({{"destination", *destination}});
  });
  EXPECT_EQ(answer_text(shell.call("pick_source_folder", {{"destination", "/d"}})), R"(ok {"destination":"/d"})");
  EXPECT_TRUE(ran_elsewhere);
  EXPECT_EQ(answer_text(shell.call("pick_source_folder")),
            "error invalid args `destination` for command `pick_source_folder`: command pick_source_folder missing required key destination");
  EXPECT_EQ(spawned, 2) << "argument errors of asynchronous commands come from the task too";

  EXPECT_EQ(answer_text(shell.call("get_app_version")), R"(ok "0.15.4")");
  EXPECT_EQ(spawned, 2) << "synchronous commands run on the caller's thread";
}

// A command with a coroutine body: the answers it sends, read from any thread.
class TaskCommands : public ::testing::Test {
 protected:
  TaskCommands() { clock_.set_auto_advance(true); }

  // The reply holds its own copy of the channel handle, which feeds the same channel as answers_,
  // so it can be called from a runtime thread while the test waits for the answer.
  roro::desktop::Reply record() {
    return [answers = answers_](CommandAnswer answer) mutable { answers.send(answer_text(answer)); };
  }
  // Waits for a limited time, so a call that does not answer fails the test instead of hanging it.
  std::optional<std::string> next_answer() { return answers_.receive_for(roro_test::kPollLimit); }
  // Use this only where no answer is due: one that arrives during the wait is taken out of the
  // channel and lost to next_answer.
  bool no_answer_yet() { return !answers_.receive_for(20ms).has_value(); }
  // Gives the answer for a call whose coroutine ended without one. It names the command so that
  // the text can be checked.
  static CommandAnswer lost(const CommandArgs &args) { return roro::fail("lost " + args.command()); }

  // Declared before runtime_, which refers to it: members are built in this order and destroyed in
  // reverse.
  roro::runtime::TestClock clock_;
  // One worker and one blocking thread: a body that held a thread while it waited would keep every
  // other call from starting.
  roro::runtime::Runtime runtime_{clock_, 1, 1};
  roro::runtime::Channel<std::string> answers_;
};

TEST_F(TaskCommands, BodiesWaitSideBySideWithoutHoldingAThreadAndAnswerWhenTheyEnd) {
  // The first spawner, for blocking tasks, fails the test if it is used; the coroutines must go
  // through the second one.
  roro::desktop::Dispatcher dispatcher([](std::function<void()>) { ADD_FAILURE() << "no blocking task is spawned"; },
                                       [this](asio::awaitable<void> task) { runtime_.spawn(std::move(task)); });
  roro::runtime::Watch<bool> open(false);
  std::atomic<int> waiting{0};
  dispatcher.add_task(
      "send_paths",
      [&](const CommandArgs &args) -> asio::awaitable<CommandAnswer> {
        auto destination = args.text("destination");
        if (!destination) co_return roro::fail(destination.error());
        // The loop below looks at the value before each wait, so a body that starts after the gate
        // has opened passes straight through.
        auto gate = open.subscribe();
        // Counts a body just before it waits. With a single worker the count can reach five only
        // if each waiting body gives the thread back.
        ++waiting;
        while (!gate.get()) co_await gate.changed();
        co_return roro::desktop::encode_answer({{"destination", *destination}});
      },
      lost);

  constexpr int kCalls = 5;
  for (int i = 0; i < kCalls; ++i) dispatcher.invoke("send_paths", {{"destination", "/d" + std::to_string(i)}}, record());
  ASSERT_TRUE(roro_test::wait_until([&] { return waiting == kCalls; })) << waiting << " calls started";
  EXPECT_TRUE(no_answer_yet()) << "the calls answer only when their coroutine ends";

  // This call ends at once, because its argument is missing. Its answer is the first in the
  // channel while the five earlier calls are still waiting, which shows that the worker is free.
  dispatcher.invoke("send_paths", json::object(), record());
  EXPECT_EQ(next_answer(),
            "error invalid args `destination` for command `send_paths`: command send_paths missing required key destination");

  // A single change releases all the waiting bodies.
  open.send(true);
  // The order in which the bodies finish is not fixed, so the answers are compared as a set. A
  // repeated answer would leave the set one short of the expected five.
  std::set<std::string> answers;
  for (int i = 0; i < kCalls; ++i) {
    auto answer = next_answer();
    ASSERT_TRUE(answer.has_value()) << "only " << i << " calls answered";
    answers.insert(*answer);
  }
  std::set<std::string> expected;
  for (int i = 0; i < kCalls; ++i) expected.insert(R"(ok {"destination":"/d)" + std::to_string(i) + R"("})");
  EXPECT_EQ(answers, expected);
}

// A call answers exactly once, whichever way its task ends.
TEST_F(TaskCommands, CallsWhoseCoroutineNeverAnswersGiveTheirLostAnswer) {
  roro::runtime::TaskSet tasks(runtime_.executor());
  // Nothing in this test notifies it, so the waiting body can only end by being aborted or
  // dropped, and the answer "woken" must not appear.
  roro::runtime::Notify never;
  struct Case {
    const char *name;
    roro::desktop::SpawnTask spawn;
    roro::desktop::TaskBody body;
    bool abort_after_start;
    const char *expected;
  };
  std::atomic<int> started{0};
  auto waits_forever = [&never, &started](const CommandArgs &) -> asio::awaitable<CommandAnswer> {
    ++started;
    co_await never.notified();
    co_return roro::desktop::encode_answer("woken");
  };
  // Keeps the coroutine in a set, so that abort_all can end it from outside.
  auto into_set = [&tasks](asio::awaitable<void> task) { tasks.spawn(std::move(task)); };
  // The first two cases lose the coroutine before it starts: one has no spawner, the other is
  // handed the task and drops it. The third ends it in the middle of its wait. The last one
  // throws, and there the answer is the exception's own text instead of the lost one.
  const Case cases[] = {
      {"no task spawn", nullptr, waits_forever, false, "error lost send_paths"},
      {"refused by the spawn", [](asio::awaitable<void>) {}, waits_forever, false, "error lost send_paths"},
      {"aborted while waiting", into_set, waits_forever, true, "error lost send_paths"},
      {"throwing body", into_set,
       [](const CommandArgs &) -> asio::awaitable<CommandAnswer> {
         // The co_return after it cannot be reached, but it makes this lambda a coroutine. Without
         // it the exception would leave the plain call instead of the awaited body.
         throw std::runtime_error("the body broke");
         co_return roro::desktop::encode_answer(nullptr);
       },
       false, "error the body broke"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A new dispatcher for each case, since registering send_paths twice on the same one would
    // abort.
    roro::desktop::Dispatcher dispatcher([](std::function<void()>) {}, c.spawn);
    dispatcher.add_task("send_paths", c.body, lost);
    dispatcher.invoke("send_paths", json::object(), record());
    if (c.abort_after_start) {
      // Waits until the body has started, so the abort hits a running call and not one still to be
      // scheduled. The count is exactly 1 because the two cases before this one do not start their
      // bodies.
      ASSERT_TRUE(roro_test::wait_until([&] { return started == 1; }));
      EXPECT_TRUE(no_answer_yet());
      tasks.abort_all();
    }
    EXPECT_EQ(next_answer(), c.expected);
    EXPECT_TRUE(no_answer_yet()) << "one answer per call";
  }
}

// A synchronous command placed on the command queue is the same command to the page, but its
// body runs wherever the queue runs it; without a queue it runs on the calling thread.
TEST(Dispatcher, QueuedSynchronousCommandsRunThroughTheCommandQueue) {
  roro::desktop::Dispatcher dispatcher([](std::function<void()>) { ADD_FAILURE() << "no task is spawned"; });
  auto body = [](const CommandArgs &args) -> CommandAnswer {
    auto id = args.text("id");
    if (!id) return roro::fail(id.error());
    return roro::desktop::encode_answer(*id);
  };
  // Registered for the queue before a queue exists. Where the body runs is settled at each call,
  // so the queue given later takes effect without registering again.
  dispatcher.add("retry_transfer_checks", RunsOn::command_queue, body);
  EXPECT_EQ(roro::desktop::command_kind("retry_transfer_checks"), roro::desktop::CommandKind::synchronous);

  std::vector<std::string> answers;
  auto record = [&answers](CommandAnswer answer) { answers.push_back(answer_text(answer)); };
  dispatcher.invoke("retry_transfer_checks", {{"id", "a"}}, record);
  EXPECT_EQ(answers, std::vector<std::string>{R"(ok "a")"}) << "no queue yet: answered on the calling thread";

  // Stores the tasks without running them, which lets the test decide when the queue moves on.
  std::vector<std::function<void()>> queued;
  dispatcher.use_command_queue([&queued](std::function<void()> task) { queued.push_back(std::move(task)); });
  dispatcher.invoke("retry_transfer_checks", {{"id", "b"}}, record);
  // The missing id is noticed by the body, so this error also has to wait for the queue.
  dispatcher.invoke("retry_transfer_checks", nlohmann::json::object(), record);
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(answers.size(), 1u) << "queued calls answer only when the queue runs them";
  // Runs the tasks in the order they were queued, on this thread, so the plain vector of answers
  // needs no lock.
  for (auto &task : queued) task();
  EXPECT_EQ(answers, (std::vector<std::string>{
                         R"(ok "a")", R"(ok "b")",
                         "error invalid args `id` for command `retry_transfer_checks`: command retry_transfer_checks "
                         "missing required key id"}));
}

TEST(Dispatcher, ResultsAreCompactJsonAndNothingIsNull) {
  HeadlessShell shell(test_services());
  shell.dispatcher().add("open_approved_location", RunsOn::calling_thread, [](const CommandArgs &) {
    return roro::desktop::encode_answer(nullptr);
  });
  shell.dispatcher().add("pick_source_files", RunsOn::blocking_task, [](const CommandArgs &) {
    // Two bare strings in braces become a JSON array; an object would need nested pairs.
    return roro::desktop::encode_answer({"192.168.1.4", "10.0.0.2"});
  });
  shell.dispatcher().add("open_known_location", RunsOn::calling_thread, [](const CommandArgs &) {
    // The byte 0xff cannot occur in UTF-8, so the JSON library refuses to write it. The caller
    // must get that as an error answer, not as an exception.
    return roro::desktop::encode_answer(std::string("\xff"));
  });
  EXPECT_EQ(answer_text(shell.call("open_approved_location")), "ok null");
  EXPECT_EQ(answer_text(shell.call("pick_source_files")), R"(ok ["192.168.1.4","10.0.0.2"])");
  auto unencodable = shell.call("open_known_location");
  ASSERT_FALSE(unencodable.ok());
  // Looks only for this phrase, because the rest of the sentence is the library's own wording.
  EXPECT_NE(unencodable.error().find("invalid UTF-8"), std::string::npos) << unencodable.error();
}

TEST(Dispatcher, KeepAwakeCommandsAnswerTheStatusInFieldOrder) {
  HeadlessShell shell(test_services());
  EXPECT_EQ(answer_text(shell.call("get_power_status")), R"(ok {"enabled":false,"active":false,"error":null})");
  EXPECT_EQ(answer_text(shell.call("set_keep_awake", {{"enabled", true}})), R"(ok {"enabled":true,"active":false,"error":null})");
  EXPECT_EQ(answer_text(shell.call("get_power_status")), R"(ok {"enabled":true,"active":false,"error":null})");
  EXPECT_EQ(answer_text(shell.call("set_keep_awake", {{"enabled", "yes"}})),
            "error invalid args `enabled` for command `set_keep_awake`: invalid type: string \"yes\", expected a boolean");
}

TEST(Dispatcher, StoredKeepAwakeSettingHoldsNothingAtStart) {
  // The setting is already on when the shell starts. It must be reported as enabled while no power
  // request is active yet.
  HeadlessShell shell(test_services(true));
  EXPECT_EQ(answer_text(shell.call("get_power_status")), R"(ok {"enabled":true,"active":false,"error":null})");
}

TEST(HeadlessShell, EventsFromWorkerThreadsAreRecorded) {
  HeadlessShell shell(test_services());
  std::shared_ptr<roro::runtime::EventSink> sink = shell.events();
  // The thread holds its own shared pointer to the sink. After the join both events have been
  // sent, so the comparison below can demand the full list in the order of sending.
  std::thread worker([sink] {
    (void)sink->emit("schedules-changed", nullptr);
    (void)sink->emit("incoming-policy-changed", "device-1");
  });
  worker.join();
  ASSERT_TRUE(shell.events()->wait_for("incoming-policy-changed", 5s));
  std::vector<roro::desktop::EmittedEvent> expected = {{"schedules-changed", nullptr},
                                                       {"incoming-policy-changed", "device-1"}};
  EXPECT_EQ(shell.events()->events(), expected);
  // This event was not sent, so the wait has to run out and return false; the short limit keeps
  // the test quick.
  EXPECT_FALSE(shell.events()->wait_for("devices-changed", 10ms));
}

}  // namespace
