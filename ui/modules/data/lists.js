// The backend's lists that the views show, each replaced whole by a fresh answer, and the
// refreshes that start-up, events and timers call. Each fresh list is announced with `notify`:
// "devices", "schedules", "history" and "fileConflicts"; the views that show it watch that name.
import { invokeDesktop } from '../core/backend.js';
import { notify, page } from '../core/state.js';
import { toast } from '../core/shell.js';

// A device a send can go to: paired, enabled and not receive-only.
export function usableDevice(device) {
  return Boolean(device) && device.enabled !== false && device.connectionMode !== 'receive-only';
}

// The device lists behind the sidebar, the Transfer view's destination, the Connections view and
// the location browser. The selected destination device stays selected only while it is still
// paired, enabled and not receive-only.
let shownDevices = '';

// What the views show of both lists: the time a nearby device was last heard from changes with
// every beacon and is shown nowhere.
function devicesShown(paired, discovered) {
  return JSON.stringify([paired, discovered.map(({ lastSeen, ...shown }) => shown)]);
}

// `onlyWhenChanged` is for the refreshes that timers and backend events start: they redraw only
// when a list really changed, so a click, a hover or the focus on a card is not lost to a redraw of
// the same cards.
export async function refreshDevices({ onlyWhenChanged = false } = {}) {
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
  const shown = devicesShown(page.pairedDevices, page.discoveredDevices);
  if (onlyWhenChanged && shown === shownDevices) return;
  shownDevices = shown;
  notify('devices');
}

export async function refreshDevicesQuietly() {
  try {
    await refreshDevices({ onlyWhenChanged: true });
  } catch (error) {
    console.warn('Could not refresh devices', String(error));
  }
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
  notify('schedules');
}

// A failed read leaves the Activity list as it was.
export async function loadHistory() {
  let records;
  try {
    records = await invokeDesktop('get_transfer_history');
  } catch (error) {
    console.error('Could not load desktop transfer history', String(error));
    return;
  }
  page.history = Array.isArray(records) ? records : [];
  notify('history', page.history);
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
  notify('fileConflicts');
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
