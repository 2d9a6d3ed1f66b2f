// Where a send goes when it goes to a paired device: the selected device, the destinations it
// approved for this computer (with the last answer kept for when it is unreachable), the
// destination remembered per source and the destinations paused on this computer. Also the
// destination card, the sidebar's device rows and the top bar's device count, which follow every
// device refresh; each redraw of the card is announced as a change of "destination".
import { $, $$, escapeHtml, icon, readStoredJson } from '../core/dom.js';
import { invokeDesktop } from '../core/backend.js';
import { notify, page, watch } from '../core/state.js';
import { closeModal, openModal, toast, wireModalCloseButtons } from '../core/shell.js';
import { usableDevice } from '../data/lists.js';

const STORE = 'dirirodEvuvoro';
export const destinationListKey = (peerId) => `${STORE}DestinationList:${peerId}`;
export const folderListKey = (peerId, destinationId, relativePath) =>
  `${STORE}FolderList:${peerId}:${destinationId}:${relativePath || 'root'}`;
const pausedKey = (peerId) => `${STORE}PausedDestinations:${peerId}`;
const rememberedKey = (peerId) => `${STORE}Destination:${peerId}:${page.nativeSelection?.sourceName || '*'}`;

// What an unreachable device with nothing stored still offers.
const DEFAULT_DESTINATION = { id: 'default', name: 'Default receive folder', enabled: true, isDefault: true };

const MODE_LABELS = { 'receive-only': 'Receive only', 'send-only': 'Send only' };

export function connectionModeLabel(mode) {
  return MODE_LABELS[mode] || 'Both ways';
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

export function setText(selector, text) {
  $(selector).textContent = text;
}

export function setNotice(title, detail) {
  setText('#destination-notice strong', title);
  setText('#destination-notice small', detail);
}

function setDestinationIcon(name) {
  $('.destination-card .device-icon').innerHTML = icon(name);
}

function setSecurityNote(title, detail) {
  $('#security-note span').innerHTML = `<strong>${escapeHtml(title)}</strong><small>${escapeHtml(detail)}</small>`;
}

function setTip(title, detail) {
  $('#wired-tip span').innerHTML = `<b>${escapeHtml(title)}</b> ${escapeHtml(detail)}`;
}

// The card of the selected device's destination; the notice's small line names the label too.
export function renderRemoteDestination(withLabel = true) {
  const peer = page.selectedPeer;
  if (!peer) return;
  const destination = page.selectedRemoteDestination;
  const label = remoteDestinationLabel(destination);
  setText('#destination-name', label);
  let meta = `Approved by ${peer.displayName}`;
  if (destination?.relativePath) meta = `Approved subfolder on ${peer.displayName}`;
  else if (destination?.isDefault) meta = `Configured on ${peer.displayName}`;
  setText('#destination-meta', meta);
  setNotice('Secure destination ready', withLabel ? `${peer.displayName} · ${label}` : peer.displayName);
  notify('destination');
}

function renderLocalDestination() {
  const handle = page.destinationHandle;
  setText('#destination-picker small', 'Destination folder');
  setDestinationIcon('folder');
  if (!handle) {
    setText('#destination-name', 'Nothing selected');
    setText('#destination-meta', 'Choose a writable folder on this device');
    setNotice('Destination required', 'Choose a folder or saved NAS destination');
  }
  const anyPaired = page.pairedDevices.length > 0;
  setText('#destination-device-name', anyPaired ? 'Choose a device' : 'Choose a destination');
  setText('#destination-device-detail', anyPaired ? 'Select a paired destination' : 'Copy locally or pair another computer');
  setSecurityNote('Local copy', anyPaired ? `${page.pairedDevices.length} paired` : 'No peer connected');
  setTip('Local copy', 'Copy between folders on this device. Your originals stay in place.');
}

export function renderDesktopDevices() {
  renderSidebarDevices();
  const online = 1 + page.pairedDevices.filter((device) => device.enabled !== false && isDiscovered(device)).length;
  $('#connection-status').textContent = `${online} ${online === 1 ? 'device' : 'devices'} online`;
  const peer = page.selectedPeer;
  if (peer) {
    setText('#destination-picker small', 'Receiving folder');
    setDestinationIcon('computer');
    setText('#destination-device-name', peer.displayName);
    setText('#destination-device-detail', `${peer.os} · paired and trusted`);
    renderRemoteDestination(false);
    setSecurityNote('Encrypted transfer', `${peer.displayName} trusted`);
    setTip('Direct local-network transfer', 'Data is encrypted and the paired identity is verified before any file is accepted.');
  } else if (page.destinationHandle?.nasId) {
    setDestinationIcon('nas');
    renderMountedNasDestination();
  } else {
    renderLocalDestination();
  }
  notify('destination');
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

// ---- the approved-destination chooser and the sidebar ---------------------------------------

// The chooser of the selected device's approved destinations. `onSelect`, when given, runs with the
// chosen destination before the dialog closes; its failure keeps the dialog open.
export async function showRemoteDestinationChoices(onSelect = null) {
  const peer = page.selectedPeer;
  if (!peer) return;
  await refreshRemoteDestinations();
  const current = page.selectedRemoteDestination;
  const rows = page.remoteDestinations.map((destination) => `<div class="option-row-group${current?.id === destination.id ? ' selected' : ''}">
      <button type="button" class="option-row${current?.id === destination.id ? ' selected' : ''}" data-remote-destination="${escapeHtml(destination.id)}">${icon(destination.isDefault ? 'shield' : 'folder')}
        <span><strong>${escapeHtml(destination.name)}</strong><small>${destination.isDefault ? 'Recipient default' : 'Approved for this paired device'}</small></span></button>
      ${destination.isDefault ? '' : `<button type="button" class="ghost compact forget-remote-destination" data-id="${escapeHtml(destination.id)}">Forget access</button>`}
    </div>`).join('');
  const source = page.nativeSelection?.sourceName || 'this source';
  const content = openModal(`
    <h2>Choose an approved destination</h2>
    <p>${escapeHtml(peer.displayName)} shares only approved destination names. Its native folder paths remain private.</p>
    <div class="option-list">${rows}</div>
    <label class="toggle-row"><span><strong>Suggest this destination next time</strong><small>Remember it for ${escapeHtml(source)} on this paired device.</small></span>
      <input type="checkbox" id="remember-remote-destination" checked></label>
    <div class="modal-actions">
      <button type="button" class="secondary" id="request-remote-destination">Request another destination</button>
      <button type="button" class="primary" data-close>Done</button>
    </div>`);
  wireModalCloseButtons(content);
  for (const option of $$('[data-remote-destination]', content)) {
    option.addEventListener('click', async () => {
      const chosen = page.remoteDestinations.find((destination) => destination.id === option.dataset.remoteDestination);
      if (chosen) page.selectedRemoteDestination = { ...chosen, relativePath: '' };
      if ($('#remember-remote-destination', content).checked) rememberRemoteDestination();
      const destination = page.selectedRemoteDestination;
      try {
        if (onSelect) await onSelect(destination);
      } catch (error) {
        toast('Could not change destination', String(error));
        return;
      }
      renderRemoteDestination();
      closeModal();
      if (!onSelect) toast('Destination selected', destination?.name ?? '');
    });
  }
  for (const button of $$('.forget-remote-destination', content)) {
    button.addEventListener('click', async () => {
      if (!window.confirm('Forget access to this destination? Existing files will not be deleted. The recipient must approve it again before it can be used.')) return;
      button.disabled = true;
      try {
        await invokeDesktop('forget_remote_destination', { peerId: peer.id, destinationId: button.dataset.id });
      } catch (error) {
        button.disabled = false;
        toast('Could not forget destination', String(error));
        return;
      }
      localStorage.removeItem(rememberedKey(peer.id));
      await refreshRemoteDestinations();
      closeModal();
      renderRemoteDestination();
      toast('Destination forgotten', 'Request approval again to reconnect it.');
    });
  }
  $('#request-remote-destination', content).addEventListener('click', async (event) => {
    const button = event.currentTarget;
    button.disabled = true;
    try {
      await invokeDesktop('request_remote_destination', { peerId: peer.id });
      closeModal();
      toast('Approval requested', `Choose and approve the folder on ${peer.displayName}.`);
    } catch (error) {
      button.disabled = false;
      toast('Could not request a destination', String(error));
    }
  });
}

export function wireSidebarDevices() {
  $('#paired-device-list').addEventListener('click', (event) => {
    const button = event.target.closest('[data-peer-id]');
    if (button && !button.disabled) selectRemotePeer(button.dataset.peerId);
  });
}

export function nasDestination() {
  return page.destinationHandle?.nasId ? page.destinationHandle : null;
}

// ---- the Transfer view's destination card for a NAS folder --------------------------------------

function setShownText(selector, text) {
  const element = $(selector);
  if (element) element.textContent = text;
}

export function renderMountedNasDestination() {
  const destination = nasDestination();
  if (!destination) return;
  const available = destination.available !== false;
  setShownText('#destination-picker small', 'Mounted NAS folder');
  setShownText('#destination-device-name', destination.name);
  setShownText('#destination-device-detail', 'Mounted shared folder · this computer performs the copy');
  setShownText('#destination-name', destination.name);
  setShownText('#destination-meta', available ? 'Saved folder · write access checked before copying' : 'Unavailable — reconnect from Connections');
  setShownText('#destination-notice strong', available ? 'Verified NAS copy' : 'NAS folder unavailable');
  setShownText('#destination-notice small', destination.path);
  const note = $('#security-note span');
  if (note) note.innerHTML = '<strong>Destination verified</strong><small>Share manages connection encryption</small>';
  const tip = $('#wired-tip span') || $('.wired-tip span');
  if (tip) {
    tip.innerHTML = '<b>Keep this computer awake and the share mounted</b> '
      + 'SHA-256 destination verification is enabled. Mounted-folder copies do not resume from checkpoints.';
  }
}

// Started by start-up and not awaited: the device's destinations load alongside the next steps.
export function choosePreferredPeer() {
  if (page.selectedPeer) return;
  const candidate = page.pairedDevices.find(usableDevice);
  if (!candidate) return;
  selectRemotePeer(candidate.id).catch((error) => console.warn('Could not preselect a device', String(error)));
}

watch('devices', renderDesktopDevices);
