// The backend's lists that the views show, each replaced whole by a fresh answer, and the
// refreshes that start-up, events and timers call. A fresh schedule list redraws the Queue and
// Schedule views, a fresh history the Activity view.
import { invokeDesktop } from './backend.js';
import { page } from './state.js';
import { renderSchedules } from './schedule-lists.js';
import { renderDesktopQueue, settleQueueAfterRefresh } from './queue.js';
import { loadNativeHistory } from './activity.js';
import { dropAbandonedReview, updateFileConflictButton } from './incoming-review.js';
import { toast } from './shell.js';
import { renderDesktopDevices, selectRemotePeer, usableDevice } from './destination.js';
import { renderConnections } from './connections.js';

// The device lists behind the sidebar, the Transfer view's destination, the Connections view and
// the location browser. The selected destination device stays selected only while it is still
// paired, enabled and not receive-only.
export async function refreshDevices() {
  const [paired, discovered] = await Promise.all([
    invokeDesktop('get_paired_devices'),
    invokeDesktop('get_discovered_devices'),
  ]);
  page.pairedDevices = Array.isArray(paired) ? paired : [];
  page.discoveredDevices = Array.isArray(discovered) ? discovered : [];
  if (page.selectedPeer) {
    const fresh = page.pairedDevices.find((device) => device.id === page.selectedPeer.id);
    page.selectedPeer = usableDevice(fresh) ? fresh : null;
  }
  renderDesktopDevices();
  renderConnections();
}

export async function refreshDevicesQuietly() {
  try {
    await refreshDevices();
  } catch (error) {
    console.warn('Could not refresh devices', String(error));
  }
}

// Started by start-up and not awaited: the device's destinations load alongside the next steps.
export function choosePreferredPeer() {
  if (page.selectedPeer) return;
  const candidate = page.pairedDevices.find(usableDevice);
  if (!candidate) return;
  selectRemotePeer(candidate.id).catch((error) => console.warn('Could not preselect a device', String(error)));
}

export async function refreshPendingIncoming() {
  const pending = await invokeDesktop('get_pending_incoming_transfers');
  page.pendingIncoming = Array.isArray(pending) ? pending : [];
}

// A failed read leaves the previous list and every view as they were.
export async function refreshSchedules() {
  try {
    const rows = await invokeDesktop('get_scheduled_transfers');
    const list = Array.isArray(rows) ? rows : [];
    page.desktopSchedules = list.slice().sort((a, b) => a.dueAt - b.dueAt);
  } catch (error) {
    console.warn('Could not load desktop schedules', String(error));
    return;
  }
  settleQueueAfterRefresh();
  renderSchedules();
  renderDesktopQueue();
}

// A failed read leaves the Activity list as it was.
export function loadHistory() {
  return loadNativeHistory();
}

export async function refreshFileConflicts() {
  const edits = page.fileConflictsEdits;
  try {
    const conflicts = await invokeDesktop('get_file_conflicts');
    if (page.fileConflictsEdits !== edits) return;
    page.fileConflicts = Array.isArray(conflicts) ? conflicts : [];
  } catch (error) {
    toast('Could not refresh file review', String(error));
    return;
  }
  updateFileConflictButton();
  dropAbandonedReview();
}

// Forgets the network job the Queue view showed as current.
export function releaseNetworkJob() {
  if (page.currentNativeDirection === 'Local') return false;
  page.currentNativeJobId = null;
  page.currentNativeDirection = null;
  page.currentNativeQueued = false;
  page.confirmedNativeJobId = null;
  page.queueTransferActive = false;
  return true;
}
