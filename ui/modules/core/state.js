// The page's copies of what the backend told it, and the notices of their changes. Each list is
// replaced whole by a fresh answer.
export const page = {
  localDeviceInfo: null,
  receiveFolder: '',
  powerStatus: { enabled: false, active: false, error: null },
  networkStatus: { enabled: false, expiresAt: null, reason: 'Sharing starts off.' },
  pairedDevices: [],
  discoveredDevices: [],
  // Saved NAS folders (NasStatus records) and the paired devices marked as NAS receivers.
  mountedNasFolders: [],
  nasReceiverIds: new Set(),
  // This computer's approved folders, the default receive folder first.
  localApprovedDestinations: [],
  // Pairings waiting for the user to compare their verification code, newest first.
  pendingConnectionRequests: [],
  pendingIncoming: [],
  fileConflicts: [],
  // Grows with every change the page makes to fileConflicts itself, so an answer asked for before
  // a change cannot bring back what it removed.
  fileConflictsEdits: 0,
  desktopSchedules: [],
  history: [],
  // The Activity view's records, newest first; a copy is kept in local storage.
  activityRecords: [],
  // The destination chosen in the Transfer view.
  selectedPeer: null,
  selectedRemoteDestination: null,
  remoteDestinations: [],
  destinationHandle: null,
  nativeSelection: null,
  // Grows whenever another destination choice begins, so a slow NAS check cannot win over it.
  nasSelectionEpoch: 0,
  // The job the Queue view shows as current.
  currentNativeJobId: null,
  currentNativeDirection: null,
  confirmedNativeJobId: null,
  queueTransferActive: false,
  currentNativeQueued: false,
  displayedNativeJobId: null,
  nativeTransferPaused: false,
  // The flagged names of the current source, shown by the sensitive-file review.
  sensitiveFiles: [],
};

// Change notices. The module that changes a part of `page` names the change with `notify`; the
// views that show that part `watch` it. Watchers run in the order they were added; the promise
// settles once every watcher's own work has, for callers that wait on the redraw.
const watchers = new Map();

export function watch(topic, handler) {
  if (!watchers.has(topic)) watchers.set(topic, []);
  watchers.get(topic).push(handler);
}

export function notify(topic, detail) {
  return Promise.all((watchers.get(topic) ?? []).map((handler) => handler(detail)));
}
