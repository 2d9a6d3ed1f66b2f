// What the user asks of the schedule list: a new schedule, a queued network send, a new folder for
// a queued send on the receiving device, cancelling a row that has not started, sending a blocked
// row back to its checks, retrying a failed send, and the list as the page shows it.
//
// Promises:
// - each operation checks in a fixed order and answers the first refusal's sentence, changing
//   nothing; the sentences are the constants below and those of the services used (the source
//   preview, the NAS folder lookup and write probe, the UUID source, the save, the history);
// - the selection is walked, the NAS folder probed and the state saved with no lock held; the
//   State lock is taken for reading to look devices and rows up and for writing only around the
//   change of the list, and the "Device list" lock is never held together with it;
// - a change is saved after the write lock is released; a failed save answers its sentence and
//   keeps the change in memory for the next save (no event, no history record, no wake-up). Only
//   after a successful save is "schedules-changed" (null) sent; every such save wakes the runner;
// - "now" is the state's clock in whole Unix seconds, 0 before 1970; new ids are version-4 UUIDs;
// - new rows go to the end of the list; creating and queuing then prune it, changing a queued
//   destination does not;
// - a cancelled row leaves a history record and wakes the cancellation notices; a row replaced by
//   a new destination leaves none and is found by the notices' next periodic pass;
// - a retried failed send keeps its id, so the receiving device can resume from its checkpoint;
// - "State lock poisoned" for a poisoned State lock; a poisoned "Device list" lock only counts
//   the device as not nearby.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/policies.hpp"
#include "records/schedule.hpp"
#include "runtime/events.hpp"
#include "runtime/result.hpp"
#include "state/kestrel_state.hpp"

namespace roro::scheduler {

inline constexpr std::string_view kChooseFutureTime = "Choose a time in the future";
inline constexpr std::string_view kSelectionHasNoFiles = "The selection contains no files";
inline constexpr std::string_view kReceiverOrMountedFolder = "Choose either a receiver or a mounted folder";
inline constexpr std::string_view kChooseLocalDestination = "Choose a local destination folder";
inline constexpr std::string_view kLocalDestinationGone = "The local destination folder is no longer available";
inline constexpr std::string_view kReceivingOnly =
    "This connection is configured for receiving only. Change its direction from Connections before sending.";
inline constexpr std::string_view kOutgoingTransferGone = "That outgoing transfer no longer exists";
inline constexpr std::string_view kDestinationFixed = "That transfer destination can no longer be changed";
inline constexpr std::string_view kAlreadyRunning = "This transfer is already running. Cancel it from Queue instead.";
inline constexpr std::string_view kIncomingManagedBySender = "Incoming schedules are managed by the sending device";
inline constexpr std::string_view kRetryOnSendingDevice = "Retry this job on its sending device";
inline constexpr std::string_view kNotWaitingForChecks = "This job is not waiting for safety checks";
inline constexpr std::string_view kOriginalDetailsGone =
    "The original transfer details are no longer available. Start a new transfer instead.";
inline constexpr std::string_view kRetryTransferOnSendingDevice = "Retry this transfer on its sending device";
inline constexpr std::string_view kOnlyFailedRetried =
    "Only failed transfers can be retried. Cancelled and declined transfers stay final.";
inline constexpr std::string_view kDeviceForgotten =
    "The paired device was forgotten. Pair it again and start a new transfer.";
inline constexpr std::string_view kDevicePaused = "This device connection is paused. Enable it before retrying.";
inline constexpr std::string_view kNoLongerSends =
    "This connection no longer allows sending. Update its connection permissions before retrying.";
inline constexpr std::string_view kOnlyFailedOutgoing =
    "Only a failed outgoing transfer can be retried from this device";
inline constexpr std::string_view kSourceSelectionGone =
    "The original source selection is no longer available. Start a new transfer instead.";

// Where a new row goes when the caller names no folder on the receiving device.
inline constexpr std::string_view kDefaultRemoteDestinationId = "default";
inline constexpr std::string_view kDefaultRemoteDestinationName = "Default receive folder";
// The name of a local or NAS schedule whose folder path has no last component.
inline constexpr std::string_view kUnnamedLocalFolder = "Local folder";

struct ScheduleRequest {
  std::vector<std::string> paths;
  std::optional<std::string> peer_id;
  std::optional<std::string> destination;  // a local folder; replaced by the NAS folder's path
  std::int64_t due_at = 0;
  records::ConflictPolicy conflict_policy = records::ConflictPolicy::keep_both;
  bool verify_destination = false;  // always true for a NAS folder, always false for a device
  std::optional<std::string> remote_destination_id;
  std::optional<std::string> remote_destination_name;
  std::optional<std::string> remote_destination_path;
  std::optional<std::string> mounted_nas_id;
};

struct QueuedSendRequest {
  std::vector<std::string> paths;
  std::string peer_id;
  records::ConflictPolicy conflict_policy = records::ConflictPolicy::keep_both;
  std::optional<std::string> destination_id;
  std::optional<std::string> destination_name;
  std::optional<std::string> destination_path;
};

// Starts the announcement of a new network schedule to its receiving device, without waiting
// for it; its outcome never reaches the caller.
using AnnounceSchedule = std::function<void(const records::ScheduledTransfer &)>;

// A "Scheduled" row due at `due_at`, for a paired device or a local or NAS folder. Checks, in
// order: a due time after now; the selection's preview with at least one file; not both a device
// and a NAS folder; the NAS folder found and writable; without a device, an existing local
// folder; with one, a paired device that may send. A network row is announced once saved.
Result<records::ScheduledTransfer> create_schedule(state::KestrelState &state, runtime::EventSink &events,
                                                   ScheduleRequest request, const AnnounceSchedule &announce);

// A "Queued" row due now for a paired device that may send, whether or not it is enabled or
// sharing is on; its detail says whether the device is in view.
Result<records::ScheduledTransfer> enqueue_send(state::KestrelState &state, runtime::EventSink &events,
                                                QueuedSendRequest request);

// An unstarted, unfinished outgoing row is cancelled and a copy with a new id, the new folder and
// no progress waits at the end of the list.
Status change_queued_destination(state::KestrelState &state, runtime::EventSink &events, std::string_view id,
                                 std::string destination_id, std::string destination_name,
                                 std::optional<std::string> destination_path);

// A row that is neither running, incoming nor finished is cancelled before it started.
Status cancel_schedule(state::KestrelState &state, runtime::EventSink &events, std::string_view id);

// A blocked outgoing row waits again and rechecks its destination.
Status retry_schedule_checks(state::KestrelState &state, runtime::EventSink &events, std::string_view id);

// A failed network send whose device may still send and whose selection has not changed (same
// file count and bytes) waits again under the same id.
Status retry_failed_job(state::KestrelState &state, runtime::EventSink &events, std::string_view id);

// The checks of a retry made again under the write lock, and the row's reopening.
Status apply_retry_request(records::ScheduledTransfer &row, std::int64_t now);

// A copy of the list, soonest due first; rows due at the same second keep their list order.
Result<std::vector<records::ScheduledTransfer>> list_scheduled_transfers(state::KestrelState &state);

// The display name of a local or NAS schedule's folder: its last path component (U+FFFD for what
// is not UTF-8), kUnnamedLocalFolder when it has none (a root, or a path ending in "..").
std::string local_folder_name(std::string_view path);

}  // namespace roro::scheduler
