// One attempt of a network send: the selected files and folders of one outgoing schedule row delivered to a paired
// device, ending with the receiver's verified save receipt or with a text whose prefix tells the schedule runner what
// to do next (failure_texts.hpp). The phases run in order and never go back: connect, scan, make the names
// destination-safe, offer, pre-transfer checks, the receiver's saved progress, the data phase, the save receipt.
//
// Promises:
// - a receiver older than protocol version 13 is refused with "Pre-transfer checks need attention: Update Rorozavari
//   on both devices for content-verified recovery and file conflict review.";
// - every reply is awaited at most 12 s, restarted by each KeepAlive or PreparationProgress; PreflightBlocked at any
//   wait ends the attempt with the attention prefix exactly once; a reply of the wrong kind ends it with the text of
//   the phase that awaited it;
// - progress events carry direction "Sent"; the job never reports "Blocked", "Cancelled", "Declined" or "Failed";
// - the ledger gets a header only once the data phase is reached, and its trailer says "Completed", "Cancelled" or
//   "Failed" (Cancel is sent to the receiver after "Transfer cancelled"); the row's reuse figures change in memory
//   only (the caller saves);
// - the attempt may be abandoned at any wait: it then sends nothing more and releases everything it holds.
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
