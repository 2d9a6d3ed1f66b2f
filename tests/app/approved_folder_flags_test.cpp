/*
 * Runs a table of folder edits, with a fresh state for each row that shares the folder Photos with
 * peer-a and peer-b. A transfer session is registered for both devices before the edit, because
 * the test reads the sessions' connection_disabled flags after change_approved_folders returns.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "approvals/approved_folders.hpp"
#include "state/kestrel_state.hpp"
#include "support/temp_folder.hpp"

namespace approved_folder_flags_test {
namespace {

using roro::approvals::FolderList;
using roro::records::StoredDestination;

struct Case {
  const char *name;
  void (*change)(FolderList &);
  // The flag expected on peer-a's session after the edit; b_stopped is the same for peer-b.
  bool a_stopped;
  bool b_stopped;
};

// A receive runs for each of two devices into the same shared folder; changing
// the folder raises the connection flag of exactly the devices that lose it.
TEST(ApprovedFolderFlags, ADeviceThatLosesTheFolderHasItsRunningTransfersStopped) {
  // Unsharing erases one id and leaves peer-b in the list, so a true and b false are expected.
  // Allowing browsing takes the folder from neither device, which catches a change that stops
  // transfers on any edit.
  const Case cases[] = {
      {"disabled", [](FolderList &folders) { folders[0].enabled = false; }, true, true},
      {"forgotten", [](FolderList &folders) { folders.clear(); }, true, true},
      {"unshared from a", [](FolderList &folders) { std::erase(folders[0].allowed_peer_ids, std::string("peer-a")); },
       true, false},
      {"browsing allowed", [](FolderList &folders) { folders[0].browse_enabled = true; }, false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew in the loop, so a list emptied or a flag raised by one case cannot reach the next.
    roro_test::TempFolder folder;
    roro::state::PersistedState lists;
    lists.approved_destinations = {StoredDestination{.id = "photos",
                                                     .name = "Photos",
                                                     .path = (folder.path() / "Photos").string(),
                                                     .allowed_peer_ids = {"peer-a", "peer-b"}}};
    roro::state::KestrelState state(folder.path() / "state.json", roro::state::StateServices{},
                                    roro::state::LoadedIdentity{}, std::move(lists));
    auto a = state.transfer_sessions.register_session("peer-a", "incoming-1");
    auto b = state.transfer_sessions.register_session("peer-b", "incoming-2");
    ASSERT_TRUE(a.ok() && b.ok());

    auto changed = roro::approvals::change_approved_folders(state, [&](FolderList &folders, const auto &) {
      c.change(folders);
      return roro::Status{};
    });
    ASSERT_TRUE(changed.ok()) << changed.error();
    EXPECT_EQ((*a)->connection_disabled->load(), c.a_stopped);
    EXPECT_EQ((*b)->connection_disabled->load(), c.b_stopped);
  }
}

}  // namespace
}  // namespace approved_folder_flags_test
