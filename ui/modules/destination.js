// Where a send goes when it goes to a paired device: the selected device, the destinations it
// approved for this computer (with the last answer kept for when it is unreachable), the
// destination remembered per source and the destinations paused on this computer. Also the
// sidebar's device rows and the top bar's device count, which follow every device refresh.
import { $, escapeHtml, readStoredJson } from './dom.js';
import { invokeDesktop } from './backend.js';
import { page } from './state.js';
import { toast } from './shell.js';
import { renderLocationDevices } from './locations.js';
import { renderMountedNasDestination } from './nas.js';

const STORE = 'dirirodEvuvoro';
export const destinationListKey = (peerId) => `${STORE}DestinationList:${peerId}`;
export const folderListKey = (peerId, destinationId, relativePath) =>
  `${STORE}FolderList:${peerId}:${destinationId}:${relativePath || 'root'}`;
const pausedKey = (peerId) => `${STORE}PausedDestinations:${peerId}`;
const rememberedKey = (peerId) => `${STORE}Destination:${peerId}:${page.nativeSelection?.sourceName || '*'}`;

// What an unreachable device with nothing stored still offers.
const DEFAULT_DESTINATION = { id: 'default', name: 'Default receive folder', enabled: true, isDefault: true };

// Readiness belongs to the Transfer view's source block; it hooks itself in here.
export const destinationHooks = { updateReadiness: () => {} };

export function usableDevice(device) {
  return Boolean(device) && device.enabled !== false && device.connectionMode !== 'receive-only';
}

export function isDiscovered(device) {
  return page.discoveredDevices.some((nearby) => nearby.id === device.id);
}

export function storeJson(key, value) {
  try {
    localStorage.setItem(key, JSON.stringify(value));
  } catch (error) {
    console.warn('Could not store', key, String(error));
  }
}

// A bare text, stored by older pages or by hand, counts as a destination id at its root.
function readRemembered(peerId) {
  const text = localStorage.getItem(rememberedKey(peerId));
  if (text === null) return null;
  try {
    const value = JSON.parse(text);
    if (typeof value === 'string') return { id: value, relativePath: '' };
    if (value && typeof value.id === 'string') return { id: value.id, relativePath: value.relativePath || '' };
    return null;
  } catch {
    return { id: text, relativePath: '' };
  }
}

export function rememberRemoteDestination() {
  const destination = page.selectedRemoteDestination;
  if (!page.selectedPeer || !destination) return;
  storeJson(rememberedKey(page.selectedPeer.id), { id: destination.id, relativePath: destination.relativePath || '' });
}

export function isRemoteDestinationPaused(peerId, destinationId) {
  const paused = readStoredJson(pausedKey(peerId), []);
  return Array.isArray(paused) && paused.includes(destinationId);
}

export function setRemoteDestinationPaused(peerId, destinationId, paused) {
  const stored = readStoredJson(pausedKey(peerId), []);
  const list = (Array.isArray(stored) ? stored : []).filter((id) => id !== destinationId);
  if (paused) list.push(destinationId);
  storeJson(pausedKey(peerId), list);
}

export function remoteDestinationLabel(destination) {
  if (!destination) return 'Default receive folder';
  const parts = (destination.relativePath || '').split('/').filter(Boolean);
  return [destination.name, ...parts].join(' / ');
}

export async function refreshRemoteDestinations() {
  const peer = page.selectedPeer;
  if (!peer) {
    page.remoteDestinations = [];
    page.selectedRemoteDestination = null;
    return;
  }
  let list;
  try {
    list = await invokeDesktop('get_remote_destinations', { peerId: peer.id });
    list = Array.isArray(list) ? list : [];
    storeJson(destinationListKey(peer.id), list);
  } catch {
    const stored = readStoredJson(destinationListKey(peer.id), null);
    list = Array.isArray(stored) ? stored : [DEFAULT_DESTINATION];
  }
  page.remoteDestinations = list;
  const remembered = readRemembered(peer.id);
  const previous = page.selectedRemoteDestination;
  const available = list.filter((destination) => !isRemoteDestinationPaused(peer.id, destination.id));
  const byId = (id) => available.find((destination) => destination.id === id);
  let chosen = remembered && byId(remembered.id);
  let relativePath = chosen ? remembered.relativePath : '';
  if (!chosen && previous && byId(previous.id)) {
    chosen = byId(previous.id);
    relativePath = previous.relativePath || '';
  }
  chosen = chosen || available.find((destination) => destination.isDefault) || available[0] || null;
  page.selectedRemoteDestination = chosen ? { ...chosen, relativePath } : null;
}

function deviceState(device) {
  if (device.enabled === false) return 'connection disabled';
  if (device.connectionMode === 'receive-only') return 'receive only';
  return isDiscovered(device) ? 'online' : 'offline';
}

function renderSidebarDevices() {
  $('#paired-device-list').innerHTML = page.pairedDevices.map((device) => {
    const online = device.enabled !== false && isDiscovered(device);
    return `<div class="paired-device-row">
      <button type="button" class="device-item${page.selectedPeer?.id === device.id ? ' active' : ''}" data-peer-id="${escapeHtml(device.id)}"${usableDevice(device) ? '' : ' disabled'}>
        <strong>${escapeHtml(device.displayName)}</strong>
        <small><span class="status-dot${online ? '' : ' offline'}" aria-hidden="true"></span>${escapeHtml(device.os)} · ${deviceState(device)}</small>
      </button></div>`;
  }).join('');
}

export function renderDesktopDevices() {
  renderSidebarDevices();
  const online = 1 + page.pairedDevices.filter((device) => device.enabled !== false && isDiscovered(device)).length;
  $('#connection-status').textContent = `${online} ${online === 1 ? 'device' : 'devices'} online`;
  if (!page.selectedPeer && page.destinationHandle?.nasId) renderMountedNasDestination();
  renderLocationDevices();
  destinationHooks.updateReadiness();
}

export async function selectRemotePeer(id) {
  page.nasSelectionEpoch += 1;
  const device = page.pairedDevices.find((candidate) => candidate.id === id);
  page.selectedPeer = usableDevice(device) ? device : null;
  page.destinationHandle = null;
  await refreshRemoteDestinations();
  renderDesktopDevices();
  if (page.selectedPeer) toast('Destination selected', page.selectedPeer.displayName);
}

export function wireSidebarDevices() {
  $('#paired-device-list').addEventListener('click', (event) => {
    const button = event.target.closest('[data-peer-id]');
    if (button && !button.disabled) selectRemotePeer(button.dataset.peerId);
  });
}
