// The page's copies of what the backend told it. Each list is replaced whole by a fresh answer.
export const page = {
  localDeviceInfo: null,
  receiveFolder: '',
  powerStatus: { enabled: false, active: false, error: null },
  networkStatus: { enabled: false, expiresAt: null, reason: 'Sharing starts off.' },
  pairedDevices: [],
  discoveredDevices: [],
  nasConnections: { folders: [], receivers: [] },
  approvedDestinations: [],
  pendingIncoming: [],
  fileConflicts: [],
  desktopSchedules: [],
  history: [],
  // The Activity view's records, newest first; a copy is kept in local storage.
  activityRecords: [],
  // The destination chosen in the Transfer view.
  selectedPeer: null,
  destinationHandle: null,
  // The job the Queue view shows as current.
  currentNativeJobId: null,
  currentNativeDirection: null,
  confirmedNativeJobId: null,
  queueTransferActive: false,
  queuedFlag: false,
};
