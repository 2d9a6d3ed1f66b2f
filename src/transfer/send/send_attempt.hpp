// One attempt of a network send: the selected files and folders of one outgoing schedule row
// delivered to a paired device, ending with the receiver's verified save receipt or with a text
// whose prefix tells the schedule runner what to do next (failure_texts.hpp).
//
// An attempt runs these phases in order and never goes back: connect and learn the receiver's
// protocol version (13 or newer, else "Pre-transfer checks need attention: Update Rorozavari on
// both devices for content-verified recovery and file conflict review."); scan the selection on
// the blocking pool while the connection is kept alive with one KeepAlive and one "Preparing"
// event a second; make the names destination-safe; offer (Start); await the receiver's decision;
// send the renames; run the receiver's pre-transfer checks; take the receiver's saved totals and
// the inventory of its saved files, checked against this manifest; stream the files
// (transfer/send/data_phase.hpp); await the save receipt. Once the manifest is made, the first file's SHA-256
// is computed on the blocking pool while the phases before the data phase wait for the receiver;
// the data phase takes that digest under its own rule for a digest computed ahead.
//
// Promises:
// - every reply is awaited at most 12 s, and every KeepAlive or PreparationProgress starts the
//   wait again (the sentence of a PreparationProgress becomes a progress event of the waiting
//   phase); PreflightBlocked at any wait ends the attempt with the attention prefix exactly once;
// - a reply of the wrong kind ends the attempt with the text of the phase that awaited it;
// - the progress events carry direction "Sent" and, until the data phase, the row's totals and the
//   job's counters as they were at the start; the job itself never reports "Blocked",
//   "Cancelled", "Declined" or "Failed";
// - the ledger is untouched until the data phase; each attempt that reaches it appends its own
//   header; its trailer says "Completed" after an accepted receipt, "Cancelled" or "Failed" when
//   the data phase fails (Cancel is sent to the receiver after "Transfer cancelled"), and there is
//   none when the attempt ends any other way;
// - the row's reuse figures change in memory only (the caller saves); the job's counters take the
//   receiver's saved totals, then grow with the data phase;
// - the attempt may be abandoned at any wait: it then sends nothing more, and the connection, the
//   scan (told to stop and waited for), the progress ticker and the ledger are released.
#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "records/paired_device.hpp"
#include "records/reports.hpp"
#include "runtime/events.hpp"
#include "runtime/result.hpp"
#include "runtime/tasks.hpp"
#include "sessions/secure_session.hpp"
#include "state/jobs.hpp"
#include "state/kestrel_state.hpp"
#include "transfer/disk/pretransfer_checks.hpp"
#include "transfer/protocol/transfer_connection.hpp"

namespace roro::transfer {

// Opens the transfer connection to a paired device. The program dials it (dial_paired_devices);
// tests hand over one end of a connection of their own.
using TransferConnector =
    std::function<asio::awaitable<Result<TransferConnection>>(const records::PairedDevice &device)>;

TransferConnector dial_paired_devices(sessions::SessionState &sessions);

// What a send works with besides its own row. The runtime's clock times every rule of the send
// and its pool scans and hashes; the events handle reaches the page and keep-awake.
struct SendServices {
  std::shared_ptr<state::KestrelState> state;
  std::shared_ptr<runtime::EventSink> events;
  runtime::Runtime *runtime = nullptr;
  TransferConnector connect;
};

struct SendRequest {
  records::PairedDevice device;  // a copy; its display name names the peer everywhere
  std::string job_id;            // the schedule row's id
  std::vector<std::string> paths;
  std::string source_name;
  bool scheduled = false;
  state::JobControl control;
  state::SharedFlag streaming = std::make_shared<std::atomic<bool>>(false);  // raised when the data phase begins
};

asio::awaitable<Result<records::SendResult>> run_send_job(const SendServices &services, SendRequest request);

}  // namespace roro::transfer
