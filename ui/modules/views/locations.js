// The Transfer view's connected-locations browser: this computer's approved folders (usable as a
// source) and, for each paired device, the destinations it approved for this computer (usable as
// the destination), with their subfolders where browsing is allowed. Only names and relative paths
// are shown, never native paths. A device's last answers are kept in local storage, so an
// unreachable device can still be chosen from what it said before.
import { $, $$, escapeHtml, icon, readStoredJson } from '../core/dom.js';
import { invokeDesktop } from '../core/backend.js';
import { notify, page, watch } from '../core/state.js';
import { toast } from '../core/shell.js';
import { usableDevice } from '../data/lists.js';
import {
  destinationListKey, folderListKey, isDiscovered, isRemoteDestinationPaused, refreshRemoteDestinations,
  rememberRemoteDestination, remoteDestinationLabel, renderDesktopDevices, setRemoteDestinationPaused, storeJson,
} from './destination.js';
import { openApproveFolderDialog, openFolderSharing } from './folders.js';

const MENU_WIDTH = 220;
const EDGE = 8;
const STALE = ' · showing the last known list';

// Where the browser is. `root` is the approved destination being browsed, null at a device's top
// level; `relativePath` the level below it ("" at the root itself).
export const locationState = {
  deviceId: 'local',
  root: null,
  relativePath: '',
  entries: [],
  selected: null,
  search: '',
  stale: false,
};


const isLocal = () => locationState.deviceId === 'local';
const shownPeer = () => page.pairedDevices.find((peer) => peer.id === locationState.deviceId) || null;

function deviceName() {
  if (isLocal()) return page.localDeviceInfo?.displayName || 'This device';
  return shownPeer()?.displayName || 'Paired device';
}

// ---- entries --------------------------------------------------------------------------------------

function rootEntry(destination, peerId) {
  return {
    kind: 'root',
    destinationId: destination.id,
    rootName: destination.name,
    name: destination.name,
    relativePath: '',
    browseEnabled: peerId ? destination.browseEnabled === true : true,
    isDefault: destination.isDefault === true,
    enabled: destination.enabled !== false,
    paused: peerId ? isRemoteDestinationPaused(peerId, destination.id) : false,
    allowedPeerIds: destination.allowedPeerIds || [],
    raw: destination,
  };
}

function folderEntries(listing) {
  const root = locationState.root;
  return (listing?.entries || []).map((folder) => ({
    kind: 'folder',
    destinationId: root.id,
    rootName: root.name,
    name: folder.name,
    relativePath: folder.relativePath,
    browseEnabled: true,
    isDefault: root.isDefault === true,
    enabled: true,
    paused: false,
    raw: folder,
  }));
}

const canEnter = (entry) => !entry.paused && (entry.kind === 'folder' || entry.browseEnabled);

export function locationEntryDetail(entry) {
  if (entry.kind === 'folder') return `Inside ${entry.rootName}`;
  if (isLocal()) {
    if (entry.isDefault) return 'Available to paired devices · receive only';
    const names = entry.allowedPeerIds
      .map((id) => page.pairedDevices.find((peer) => peer.id === id)?.displayName)
      .filter(Boolean);
    const shared = names.length > 0 ? `Shared with ${names.join(', ')}` : 'Not shared with a device';
    const access = entry.raw.browseEnabled ? ' · browse and receive' : ' · receive only';
    return `${shared}${access}${entry.enabled ? '' : ' · paused'}`;
  }
  if (entry.paused) return 'Paused on this device · right-click to resume';
  if (!entry.browseEnabled) return 'Receive only · subfolder names stay private';
  return 'Browse and receive · open to choose a subfolder';
}

// ---- loading a level --------------------------------------------------------------------------------

async function loadLocalLevel() {
  if (!locationState.root) {
    const list = await invokeDesktop('get_approved_destinations');
    page.localApprovedDestinations = Array.isArray(list) ? list : [];
    return page.localApprovedDestinations.map((destination) => rootEntry(destination, null));
  }
  return folderEntries(await invokeDesktop('get_local_destination_children',
    { destinationId: locationState.root.id, relativePath: locationState.relativePath }));
}

async function loadRemoteRoots(peerId) {
  const key = destinationListKey(peerId);
  let list;
  try {
    list = await invokeDesktop('get_remote_destinations', { peerId });
    list = Array.isArray(list) ? list : [];
    storeJson(key, list);
  } catch (error) {
    const stored = readStoredJson(key, []);
    if (!Array.isArray(stored) || stored.length === 0) throw error;
    list = stored;
    locationState.stale = true;
  }
  return list.map((destination) => rootEntry(destination, peerId));
}

async function loadRemoteFolders(peerId) {
  const { root, relativePath } = locationState;
  if (!root.browseEnabled) return [];
  const key = folderListKey(peerId, root.id, relativePath);
  let listing;
  try {
    listing = await invokeDesktop('get_remote_destination_children', { peerId, destinationId: root.id, relativePath });
    storeJson(key, listing);
    locationState.stale = false;
  } catch (error) {
    listing = readStoredJson(key, null);
    if (!listing) throw error;
    locationState.stale = true;
  }
  return folderEntries(listing);
}

function loadLevel() {
  if (isLocal()) return loadLocalLevel();
  const peer = shownPeer();
  if (!peer) return Promise.reject(new Error('That paired device is no longer available'));
  return locationState.root ? loadRemoteFolders(peer.id) : loadRemoteRoots(peer.id);
}

function errorText(error) {
  return error instanceof Error ? error.message : String(error);
}

function showListMessage(title, text) {
  $('#location-list').innerHTML = `<div class="location-empty"><strong>${escapeHtml(title)}</strong><small>${escapeHtml(text)}</small></div>`;
}

export async function refreshLocationBrowser() {
  showListMessage('Loading trusted folders…', 'Native paths remain private.');
  locationState.stale = false;
  try {
    locationState.entries = await loadLevel();
  } catch (error) {
    locationState.entries = [];
    locationState.selected = null;
    renderLocationDevices();
    renderLocationBreadcrumb();
    showListMessage('Folders unavailable', errorText(error));
    $('#location-status').textContent = 'Try Refresh when the device is available.';
    $('#use-location').disabled = true;
    return;
  }
  renderLocationEntries();
}

export function openLocationDevice(id, reload = true) {
  locationState.deviceId = id;
  locationState.root = null;
  locationState.relativePath = '';
  locationState.selected = null;
  clearSearch();
  if (reload) return refreshLocationBrowser();
  return Promise.resolve();
}

function clearSearch() {
  locationState.search = '';
  const field = $('#location-search');
  if (field) field.value = '';
}

// ---- drawing -------------------------------------------------------------------------------------

function peerState(peer) {
  if (peer.enabled === false) return 'connection disabled';
  if (peer.connectionMode === 'receive-only') return 'receive only';
  return isDiscovered(peer) ? 'online' : 'offline · cached folders available';
}

export function renderLocationDevices() {
  const local = $('#location-this-device');
  if (!local) return;
  local.classList.toggle('active', isLocal());
  local.setAttribute('aria-pressed', String(isLocal()));
  // The narrow device column may cut either line; the title keeps its whole text.
  const name = $('strong', local);
  name.textContent = name.title = page.localDeviceInfo?.displayName || 'This device';
  const detail = $('small', local);
  detail.textContent = detail.title = 'This device · shared folders';
  $('#approve-location-folder').hidden = !isLocal();
  $('#location-peer-list').innerHTML = page.pairedDevices.map((peer) => {
    const usable = usableDevice(peer);
    const online = usable && isDiscovered(peer);
    const active = peer.id === locationState.deviceId;
    return `<button type="button" class="location-device${active ? ' active' : ''}${usable ? '' : ' disabled'}" data-location-device="${escapeHtml(peer.id)}" aria-pressed="${active}"${usable ? '' : ' disabled'}>
      <strong title="${escapeHtml(peer.displayName)}">${escapeHtml(peer.displayName)}</strong>
      <small title="${peerState(peer)}"><span class="status-dot${online ? '' : ' offline'}" aria-hidden="true"></span>${peerState(peer)}</small></button>`;
  }).join('');  // A renamed device's name reaches the breadcrumb with the next device refresh.
  const crumb = $('#location-breadcrumb [data-location-crumb="device"]');
  if (crumb) crumb.textContent = deviceName();
}

function renderLocationBreadcrumb() {
  const crumbs = [`<button type="button" class="crumb" data-location-crumb="device">${escapeHtml(deviceName())}</button>`];
  if (locationState.root) {
    crumbs.push(`<button type="button" class="crumb" data-location-crumb="">${escapeHtml(locationState.root.name)}</button>`);
    const parts = locationState.relativePath.split('/').filter(Boolean);
    parts.forEach((part, index) => {
      const upTo = parts.slice(0, index + 1).join('/');
      crumbs.push(`<button type="button" class="crumb" data-location-crumb="${escapeHtml(upTo)}">${escapeHtml(part)}</button>`);
    });
  }
  $('#location-breadcrumb').innerHTML = crumbs.join('<span class="crumb-separator" aria-hidden="true">/</span>');
}

function visibleIndexes() {
  const query = locationState.search.trim().toLowerCase();
  return locationState.entries.map((entry, index) => index).filter((index) => {
    if (query === '') return true;
    const entry = locationState.entries[index];
    const second = entry.kind === 'root' ? locationEntryDetail(entry) : entry.relativePath;
    return `${entry.name} ${second}`.toLowerCase().includes(query);
  });
}

function emptyText() {
  if (locationState.search.trim() !== '') return ['No matching folders', 'Try another search.'];
  if (locationState.root) {
    return ['This folder has no subfolders',
      isLocal() ? 'Use Approve folder above to add one.' : 'Request a destination from the receiving device.'];
  }
  if (isLocal()) return ['No approved folders yet', 'Use Approve folder above to add one.'];
  return ['No approved destinations available', 'Request a destination from the receiving device.'];
}

function rowMarkup(entry, index) {
  const selected = locationState.selected === entry;
  const name = escapeHtml(entry.name);
  const enter = canEnter(entry)
    ? `<button type="button" class="location-open" data-location-enter="${index}" aria-label="Open ${name}">${icon('chevron')}</button>` : '';
  return `<div class="location-row${selected ? ' selected' : ''}${entry.paused ? ' paused' : ''}" role="option" tabindex="0" data-location-index="${index}" aria-selected="${selected}">
    ${icon('folder')}
    <span class="location-text"><strong>${name}</strong><small>${escapeHtml(locationEntryDetail(entry))}</small></span>
    ${enter}
    <button type="button" class="location-menu-button" id="location-menu-${index}" data-location-menu="${index}" aria-label="More actions for ${name}">${icon('more')}</button>
  </div>`;
}

function renderStatus() {
  const entry = locationState.selected;
  const stale = locationState.stale ? STALE : '';
  let text = `Select a folder on ${deviceName()}${stale}.`;
  if (entry) {
    const parts = entry.relativePath.split('/').filter(Boolean);
    text = `${isLocal() ? 'Source' : 'Destination'}: ${entry.rootName}${parts.length ? ` / ${parts.join(' / ')}` : ''}${stale}`;
  }
  $('#location-status').textContent = text;
  const use = $('#use-location');
  use.textContent = isLocal() ? 'Use as source' : 'Use as destination';
  use.disabled = !entry || entry.paused || (!isLocal() && !usableDevice(shownPeer()));
}

export function renderLocationEntries() {
  renderLocationDevices();
  renderLocationBreadcrumb();
  const shown = visibleIndexes();
  if (shown.length === 0) {
    const [title, text] = emptyText();
    showListMessage(title, text);
  } else {
    $('#location-list').innerHTML = shown.map((index) => rowMarkup(locationState.entries[index], index)).join('');
  }
  renderStatus();
}

function focusRow(index) {
  $(`#location-list [data-location-index="${index}"]`)?.focus();
}

// Marks the rows in place rather than redrawing them, so the second click of a double click still
// lands on the row that the first one selected.
function markSelectedRow() {
  for (const row of $$('#location-list [data-location-index]')) {
    const selected = locationState.entries[Number(row.dataset.locationIndex)] === locationState.selected;
    row.classList.toggle('selected', selected);
    row.setAttribute('aria-selected', String(selected));
  }
  renderStatus();
}

export function selectLocation(index) {
  locationState.selected = locationState.entries[index] || null;
  markSelectedRow();
  focusRow(index);
}

export function enterLocation(index) {
  const entry = locationState.entries[index];
  if (!entry) return Promise.resolve();
  if (entry.paused) {
    selectLocation(index);
    toast('Folder connection paused', 'Right-click the folder and choose Resume on this device.');
    return Promise.resolve();
  }
  if (!canEnter(entry)) {
    selectLocation(index);
    toast('Receive-only destination', 'The root folder can be selected, but the recipient has not shared its subfolder names.');
    return Promise.resolve();
  }
  if (entry.kind === 'root') {
    locationState.root = entry.raw;
    locationState.relativePath = '';
  } else {
    locationState.relativePath = entry.relativePath;
  }
  locationState.selected = null;
  clearSearch();
  return refreshLocationBrowser();
}

// ---- using the selection --------------------------------------------------------------------------

async function useLocalSource(entry) {
  try {
    const paths = await invokeDesktop('select_approved_source', { destinationId: entry.destinationId, relativePath: entry.relativePath });
    await notify('sourcePicked', paths);
    toast('Source selected', entry.name);
    return true;
  } catch (error) {
    toast('Could not select source', errorText(error));
    return false;
  }
}

function useRemoteDestination(entry) {
  const peer = shownPeer();
  if (!peer || peer.enabled === false) {
    toast('Device connection disabled', 'Enable it from Connections before selecting a destination.');
    return false;
  }
  if (peer.connectionMode === 'receive-only') {
    toast('Receiving-only connection', 'Change the direction from Connections before sending to this device.');
    return false;
  }
  if (entry.paused) {
    toast('Folder connection paused', 'Resume it from the folder menu before selecting it.');
    return false;
  }
  page.nasSelectionEpoch += 1;
  page.selectedPeer = peer;
  page.destinationHandle = null;
  const destination = locationState.root || entry.raw;
  page.selectedRemoteDestination = { ...destination, relativePath: entry.relativePath };
  rememberRemoteDestination();
  renderDesktopDevices();
  toast('Destination selected', `${peer.displayName} · ${remoteDestinationLabel(page.selectedRemoteDestination)}`);
  return true;
}

// Answers whether the location was taken.
export async function useSelectedLocation() {
  const entry = locationState.selected;
  if (!entry) return false;
  return isLocal() ? useLocalSource(entry) : useRemoteDestination(entry);
}

// ---- context menu ---------------------------------------------------------------------------------

export function hideLocationContextMenu() {
  const menu = $('#location-context-menu');
  if (!menu || menu.classList.contains('hidden')) return;
  menu.classList.add('hidden');
  menu.innerHTML = '';
  const trigger = menu.dataset.trigger ? document.getElementById(menu.dataset.trigger) : null;
  delete menu.dataset.trigger;
  trigger?.focus({ preventScroll: true });
}

function menuItems(entry, index) {
  const items = [['use', isLocal() ? 'Use as source' : 'Use as destination']];
  if (canEnter(entry)) items.push(['open-tree', 'Open folder in tree']);
  if (!isLocal()) {
    if (entry.kind === 'root') items.push(['remote-toggle', entry.paused ? 'Resume on this device' : 'Pause on this device']);
    items.push(['remember', 'Remember for this source', '', entry.kind === 'root' && entry.paused]);
    if (entry.kind === 'root' && !entry.isDefault) items.push(null, ['forget', 'Forget this access', 'danger']);
    return items;
  }
  items.push(['open-native', 'Open in file manager'], ['manage', 'Manage sharing']);
  if (entry.kind === 'root' && !entry.isDefault) {
    items.push(null, ['toggle', entry.enabled ? 'Pause sharing' : 'Resume sharing'], ['forget', 'Forget from Rorozavari', 'danger']);
  }
  return items;
}

async function backToTop() {
  locationState.root = null;
  locationState.relativePath = '';
  locationState.selected = null;
  await refreshLocationBrowser();
}

async function toggleRemotePause(entry) {
  const peerId = locationState.deviceId;
  const pausing = !entry.paused;
  setRemoteDestinationPaused(peerId, entry.destinationId, pausing);
  if (pausing && page.selectedPeer?.id === peerId && page.selectedRemoteDestination?.id === entry.destinationId) {
    page.selectedRemoteDestination = null;
  }
  await backToTop();
  if (page.selectedPeer) await refreshRemoteDestinations();
  renderDesktopDevices();
  notify('destination');
  if (pausing) toast('Folder connection paused', `${entry.name} remains approved and can be resumed later.`);
  else toast('Folder connection resumed', `${entry.name} can be selected again.`);
}

async function toggleLocalSharing(entry) {
  try {
    await invokeDesktop('set_approved_destination_enabled', { id: entry.destinationId, enabled: !entry.enabled });
  } catch (error) {
    toast('Could not change sharing', errorText(error));
    return;
  }
  await refreshLocationBrowser();
  toast(entry.enabled ? 'Sharing paused' : 'Sharing resumed', entry.name);
}

async function forgetLocation(entry) {
  const question = isLocal()
    ? 'Forget this folder from Rorozavari? Existing files will not be deleted.'
    : 'Forget access to this destination? Existing files will not be deleted.';
  if (!window.confirm(question)) return;
  try {
    if (isLocal()) await invokeDesktop('forget_approved_destination', { id: entry.destinationId });
    else await invokeDesktop('forget_remote_destination', { peerId: locationState.deviceId, destinationId: entry.destinationId });
  } catch (error) {
    toast('Could not forget folder', errorText(error));
    return;
  }
  await backToTop();
  toast('Folder access forgotten', 'Files were not changed.');
}

async function openNative(entry) {
  try {
    await invokeDesktop('open_approved_location', { destinationId: entry.destinationId, relativePath: entry.relativePath });
  } catch (error) {
    toast('Could not open folder', errorText(error));
  }
}

async function rememberLocation() {
  if (!(await useSelectedLocation())) return;
  toast('Destination remembered', remoteDestinationLabel(page.selectedRemoteDestination));
}

const MENU_ACTIONS = {
  use: () => useSelectedLocation(),
  'open-tree': (entry, index) => enterLocation(index),
  remember: rememberLocation,
  'remote-toggle': toggleRemotePause,
  manage: (entry) => openFolderSharing(entry),
  'open-native': openNative,
  toggle: toggleLocalSharing,
  forget: forgetLocation,
};

export function openLocationContextMenu(index, x, y, trigger) {
  const entry = locationState.entries[index];
  if (!entry) return;
  locationState.selected = entry;
  markSelectedRow();
  const menu = $('#location-context-menu');
  const items = menuItems(entry, index);
  menu.innerHTML = items.map((item) => (item === null
    ? '<div class="menu-separator" role="separator"></div>'
    : `<button type="button" role="menuitem" class="${item[2] || ''}" data-location-action="${item[0]}"${item[3] ? ' disabled' : ''}>${item[1]}</button>`)).join('');
  for (const button of $$('[data-location-action]', menu)) {
    button.addEventListener('click', () => {
      hideLocationContextMenu();
      MENU_ACTIONS[button.dataset.locationAction](entry, index);
    });
  }
  menu.classList.remove('hidden');
  menu.style.left = `${Math.min(Math.max(EDGE, x), window.innerWidth - MENU_WIDTH - EDGE)}px`;
  menu.style.top = `${Math.min(Math.max(EDGE, y), window.innerHeight - menu.offsetHeight - EDGE)}px`;
  // Rows are redrawn on every move, so the trigger is remembered by an id that survives a redraw.
  const triggerId = trigger?.id || `location-menu-${index}`;
  menu.dataset.trigger = triggerId;
  $('[role="menuitem"]:not([disabled])', menu)?.focus();
}

// ---- wiring ---------------------------------------------------------------------------------------

function rowIndex(element) {
  const row = element.closest('[data-location-index]');
  return row ? Number(row.dataset.locationIndex) : null;
}

function onRowKey(event) {
  const index = rowIndex(event.target);
  if (index === null || !event.target.matches('[data-location-index]')) return;
  if (event.key === 'Enter') {
    event.preventDefault();
    selectLocation(index);
  } else if (event.key === 'ArrowRight') {
    event.preventDefault();
    enterLocation(index);
  } else if (event.key === 'ContextMenu' || (event.key === 'F10' && event.shiftKey)) {
    event.preventDefault();
    const box = event.target.getBoundingClientRect();
    openLocationContextMenu(index, box.right, box.top, event.target);
  }
}

function wireLocationList(list) {
  list.addEventListener('click', (event) => {
    const index = rowIndex(event.target);
    if (index === null) return;
    const enter = event.target.closest('[data-location-enter]');
    const menuButton = event.target.closest('[data-location-menu]');
    if (enter) enterLocation(index);
    else if (menuButton) {
      const box = menuButton.getBoundingClientRect();
      openLocationContextMenu(index, box.right, box.bottom, menuButton);
    } else selectLocation(index);
  });
  list.addEventListener('dblclick', (event) => {
    const index = rowIndex(event.target);
    if (index !== null && !event.target.closest('button')) enterLocation(index);
  });
  list.addEventListener('contextmenu', (event) => {
    const index = rowIndex(event.target);
    if (index === null) return;
    event.preventDefault();
    openLocationContextMenu(index, event.clientX, event.clientY, event.target.closest('[data-location-index]'));
  });
  list.addEventListener('keydown', onRowKey);
}

// Every redraw of the destination card: the device list marks the chosen device.
watch('destination', renderLocationDevices);
watch('approvedFolders', ({ atTop }) => (atTop ? backToTop() : refreshLocationBrowser()));

export function wireLocationBrowser() {
  const panel = $('#locations-panel');
  panel.addEventListener('click', (event) => {
    const device = event.target.closest('[data-location-device]');
    if (device && !device.disabled) openLocationDevice(device.dataset.locationDevice);
    const crumb = event.target.closest('[data-location-crumb]');
    if (!crumb) return;
    if (crumb.dataset.locationCrumb === 'device') locationState.root = null;
    locationState.relativePath = crumb.dataset.locationCrumb === 'device' ? '' : crumb.dataset.locationCrumb;
    locationState.selected = null;
    refreshLocationBrowser();
  });
  $('#refresh-locations').addEventListener('click', refreshLocationBrowser);
  $('#approve-location-folder').addEventListener('click', openApproveFolderDialog);
  $('#use-location').addEventListener('click', useSelectedLocation);
  $('#location-search').addEventListener('input', (event) => {
    locationState.search = event.target.value;
    renderLocationEntries();
  });
  wireLocationList($('#location-list'));
  document.addEventListener('pointerdown', (event) => {
    const menu = $('#location-context-menu');
    if (menu.contains(event.target) || event.target.closest?.('.location-menu-button')) return;
    hideLocationContextMenu();
  }, true);
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && !$('#location-context-menu').classList.contains('hidden')) hideLocationContextMenu();
  });
  window.addEventListener('resize', hideLocationContextMenu);
}
