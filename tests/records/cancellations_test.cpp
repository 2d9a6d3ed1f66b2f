/*
 * Checks the rule that decides whether a peer's incoming transfer counts as cancelled. A recorded
 * cancellation settles it alone. Otherwise the peer needs an Incoming row with status Cancelled
 * and no declined request for the same job.
 */
#include "records/cancellations.hpp"

#include <gtest/gtest.h>

namespace roro::records {
namespace {

TEST(TransferCancelledRule, RecordedDeclinedAndCancelledRows) {
  CancellationSet recorded{{"dev", "incoming-a"}};
  IncomingTransferRequest declined;
  declined.peer_id = "dev";
  declined.job_id = "incoming-b";
  declined.status = "Declined";
  auto row = [](std::string id, std::string peer, std::string direction, std::string status) {
    ScheduledTransfer r;
    r.id = std::move(id);
    r.peer_id = std::move(peer);
    r.direction = std::move(direction);
    r.status = std::move(status);
    return r;
  };
  const std::vector<ScheduledTransfer> rows = {
      row("incoming-a", "dev", "Incoming", "Waiting"), row("incoming-b", "dev", "Incoming", "Cancelled"),
      row("incoming-c", "dev", "Incoming", "Cancelled"), row("incoming-d", "dev", "Outgoing", "Cancelled"),
      row("incoming-e", "other", "Incoming", "Cancelled")};
  struct Case {
    const char *id;
    bool cancelled;
  };
  // incoming-a is recorded, so its Waiting row does not matter; the declined request overrules the
  // Cancelled row of incoming-b; d fails on direction, e on peer, and f has no row.
  for (const Case &c : {Case{"incoming-a", true}, Case{"incoming-b", false}, Case{"incoming-c", true},
                        Case{"incoming-d", false}, Case{"incoming-e", false}, Case{"incoming-f", false}}) {
    EXPECT_EQ(is_transfer_cancelled(recorded, {declined}, rows, "dev", c.id), c.cancelled) << c.id;
  }
}

}  // namespace
}  // namespace roro::records
