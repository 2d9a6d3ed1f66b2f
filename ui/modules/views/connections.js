// The Connections view: connection requests waiting for the code comparison, NAS storage, and the
// paired computers split into active and inactive ones; each computer's menu (settings, reconnect
// code, enable or disable, forget) and the dialog that sets a connection's direction, incoming-file
// approval, receiving folder and folder access.
import { $, $$, escapeHtml, icon, replaceMarkup } from '../core/dom.js';
import { invokeDesktop } from '../core/backend.js';
import { page, watch } from '../core/state.js';
import { closeModal, openModal, toast, wireModalCloseButtons } from '../core/shell.js';
import { refreshDevices } from '../data/lists.js';
import { connectionModeLabel, isDiscovered } from './destination.js';
import { openPairingModal, showPairingConfirmation } from './pairing.js';
import { openAddNas, renderNasConnections } from './nas.js';
import { locationState as locationBrowser, openLocationDevice, refreshLocationBrowser } from './locations.js';

const MENU_WIDTH = 220;
const EDGE = 8;

// Re-reads both device lists and redraws everything that shows them; rejects when a list cannot be
// read, leaving the lists as they were.
export function refreshDesktopDevices() {
  return refreshDevices();
}

export function connectionReceiveFolderLabel(peer) {
  if (!peer.receiveDestinationId) return 'Default receive folder';
  const folder = page.localApprovedDestinations.find((entry) => entry.id === peer.receiveDestinationId);
  return folder ? folder.name : 'Selected receiving folder';
}

export function connectionCard(peer, online) {
  const enabled = peer.enabled !== false;
  const details = [connectionModeLabel(peer.connectionMode), online ? 'Online' : 'Offline'];
  if (peer.connectionMode !== 'send-only') details.push(connectionReceiveFolderLabel(peer));
  let state = 'Disabled';
  if (enabled) state = online ? 'Connected' : 'Not currently online';
  const name = escapeHtml(peer.displayName);
  return `<article class="connection-card${enabled ? '' : ' inactive'}" data-connection-id="${escapeHtml(peer.id)}">
    <span class="connection-icon">${icon('computer')}</span>
    <div class="connection-text"><strong>${name}</strong>
      <small>${escapeHtml(peer.os)} · ${escapeHtml(details.join(' · '))}</small></div>
    <span class="connection-state${enabled && online ? ' online' : ''}">${state}</span>
    <button type="button" class="connection-menu-button" data-connection-menu="${escapeHtml(peer.id)}" aria-label="More connection options for ${name}">${icon('more')}</button>
  </article>`;
}

function requestCard(request, index) {
  return `<button type="button" class="connection-card request-card" data-connection-request="${index}">
    <span class="connection-icon attention">${icon('shield')}</span>
    <span class="connection-text"><strong>${escapeHtml(request.device.displayName)}</strong>
      <small>${escapeHtml(request.device.displayName)} wants to connect · Compare the secure code</small></span>
    <span class="connection-state">Review request</span>${icon('chevron')}
  </button>`;
}

function renderRequestBadge(count) {
  const badge = $('#connection-nav-count');
  badge.textContent = count > 99 ? '99+' : String(count);
  badge.hidden = count === 0;
  let label = 'No new connection requests';
  if (count === 1) label = '1 new connection request';
  else if (count > 1) label = `${count} new connection requests`;
  badge.setAttribute('aria-label', label);
}

function renderRequests() {
  const requests = page.pendingConnectionRequests;
  renderRequestBadge(requests.length);
  $('#connection-request-section').hidden = requests.length === 0;
  $('#connection-request-count').textContent = String(requests.length);
  const list = $('#connection-request-list');
  list.innerHTML = requests.map(requestCard).join('');
  for (const card of $$('[data-connection-request]', list)) {
    card.addEventListener('click', () => showPairingConfirmation(requests[Number(card.dataset.connectionRequest)]));
  }
}

function renderDeviceSection(kind, devices, online) {
  $(`#${kind}-connection-count`).textContent = String(devices.length);
  replaceMarkup($(`#${kind}-connection-list`), devices.map((peer) => connectionCard(peer, online(peer))).join(''));
  $(`#${kind}-connection-empty`).hidden = devices.length > 0;
}

export function renderConnections() {
  renderRequests();
  renderNasConnections();
  const ordinary = page.pairedDevices.filter((peer) => !page.nasReceiverIds.has(peer.id));
  renderDeviceSection('active', ordinary.filter((peer) => peer.enabled !== false), isDiscovered);
  renderDeviceSection('inactive', ordinary.filter((peer) => peer.enabled === false), () => false);
  for (const button of $$('[data-connection-menu]')) {
    button.onclick = () => {
      const peer = page.pairedDevices.find((device) => device.id === button.dataset.connectionMenu);
      if (peer) openConnectionContextMenu(peer, button);
    };
  }
}

// ---- context menu -------------------------------------------------------------------------------

watch('devices', renderConnections);
watch('connectionRequests', renderConnections);
watch('nas', renderConnections);
// A device paired just now opens its connection settings as a first setup.
watch('devicePaired', (device) => openConnectionConfiguration(device, true));

export function hideConnectionContextMenu() {
  const menu = $('#connection-context-menu');
  if (!menu || menu.classList.contains('hidden')) return;
  menu.classList.add('hidden');
  menu.innerHTML = '';
}

async function toggleConnection(peer) {
  const enabled = peer.enabled === false;
  try {
    await invokeDesktop('set_device_enabled', { id: peer.id, enabled });
    await refreshDesktopDevices();
    toast(enabled ? 'Connection enabled' : 'Connection disabled', peer.displayName);
  } catch (error) {
    toast('Could not change connection', String(error));
  }
}

export function openConnectionContextMenu(peer, trigger) {
  const menu = $('#connection-context-menu');
  const items = [
    ['Connection settings', () => openConnectionConfiguration(peer, false)],
    ['Create reconnect code', () => openPairingModal(true)],
    null,
    [peer.enabled === false ? 'Enable connection' : 'Disable connection', () => toggleConnection(peer)],
    ['Forget device', () => confirmForgetDevice(peer), 'danger'],
  ];
  menu.innerHTML = items.map((item, index) => (item === null
    ? '<div class="menu-separator" role="separator"></div>'
    : `<button type="button" role="menuitem" class="${item[2] || ''}" data-menu-item="${index}">${item[0]}</button>`)).join('');
  for (const button of $$('[data-menu-item]', menu)) {
    button.addEventListener('click', () => {
      hideConnectionContextMenu();
      items[Number(button.dataset.menuItem)][1]();
    });
  }
  menu.classList.remove('hidden');
  const anchor = trigger.getBoundingClientRect();
  const left = Math.min(Math.max(EDGE, anchor.right - MENU_WIDTH), window.innerWidth - MENU_WIDTH - EDGE);
  const top = Math.min(anchor.bottom + 4, window.innerHeight - menu.offsetHeight - EDGE);
  menu.style.left = `${left}px`;
  menu.style.top = `${top}px`;
  $('[role="menuitem"]', menu).focus();
}

// ---- forgetting -----------------------------------------------------------------------------------

function forgetMarkup(peer) {
  return `
    <div class="modal-illustration amber">${icon('alert')}</div>
    <h2>Forget this device?</h2>
    <p>This removes pairing trust and folder access for <b>${escapeHtml(peer.displayName)}</b>. Transferred files and Activity records will not be deleted.</p>
    <div class="modal-note attention"><strong>Pairing will be required again</strong><p>Use Disable connection instead if you only want to pause this device temporarily.</p></div>
    <div class="modal-actions">
      <button type="button" class="secondary" data-close>Keep device</button>
      <button type="button" class="danger" id="confirm-forget-device">Forget device</button>
    </div>`;
}

async function forgetDevice(peer) {
  const button = $('#confirm-forget-device');
  button.disabled = true;
  button.textContent = 'Forgetting…';
  try {
    await invokeDesktop('forget_device', { id: peer.id });
    if (page.selectedPeer?.id === peer.id) {
      page.selectedPeer = null;
      page.selectedRemoteDestination = null;
    }
    if (locationBrowser.deviceId === peer.id) openLocationDevice('local', false);
    await refreshDesktopDevices();
    await refreshLocationBrowser();
    closeModal();
    toast('Device forgotten', 'Secure pairing is required to connect again.');
  } catch (error) {
    button.disabled = false;
    button.textContent = 'Forget device';
    toast('Could not forget device', String(error));
  }
}

export function confirmForgetDevice(peer) {
  const content = openModal(forgetMarkup(peer));
  wireModalCloseButtons(content);
  $('#confirm-forget-device', content).addEventListener('click', () => forgetDevice(peer));
}

// ---- configuration dialog -------------------------------------------------------------------------

const MODES = [
  ['receive-only', 'Receive only', 'This computer receives but does not send.'],
  ['send-only', 'Send only', 'This computer sends but refuses incoming files.'],
  ['both', 'Both ways', 'Send and receive on this connection.'],
];
const POLICIES = [
  ['ask-every-time', 'Ask before every transfer'],
  ['always-allow', 'Always allow from this device'],
  ['block', 'Block incoming files'],
];

function configurationMarkup(device, values, firstSetup) {
  const name = escapeHtml(device.displayName);
  const modes = MODES.map(([value, title, description]) => `<label class="choice-row">
      <input type="radio" name="connection-mode" value="${value}"${values.mode === value ? ' checked' : ''}>
      <span><strong>${title}</strong><small>${description}</small></span></label>`).join('');
  const policies = POLICIES.map(([value, text]) =>
    `<option value="${value}"${values.policy === value ? ' selected' : ''}>${text}</option>`).join('');
  return `
    <div class="modal-illustration">${icon('shield')}</div>
    <h2>${firstSetup ? 'Set up this connection' : 'Connection settings'}</h2>
    <p>Choose how this computer exchanges files with <b>${name}</b>. These permissions can be changed later from the connection's … menu.</p>
    <fieldset class="choice-group"><legend>Transfer direction</legend>${modes}</fieldset>
    <div id="connection-receive-options">
      <label class="field"><span>Incoming file approval</span><select id="connection-incoming-policy">${policies}</select></label>
      <div class="field"><span>Receiving folder</span>
        <div class="folder-row"><strong id="connection-folder-name"></strong>
          <button type="button" class="secondary compact" id="use-default-connection-folder">Use default</button>
          <button type="button" class="secondary compact" id="choose-connection-folder">Select a folder</button></div>
      </div>
    </div>
    <label class="check-row"><input type="checkbox" id="connection-folder-access"${values.folderAccess ? ' checked' : ''}>
      <span><strong>Allow folder access</strong><small>${name} may see approved folder and subfolder names when choosing a destination. Native paths and files remain private.</small></span></label>
    <div class="modal-actions">
      <button type="button" class="secondary" data-close>Cancel</button>
      <button type="button" class="primary" id="save-connection">${firstSetup ? 'Finish connection' : 'Save changes'}</button>
    </div>`;
}

function initialValues(device, firstSetup) {
  const mode = device.connectionMode || 'both';
  let policy = device.incomingPolicy || 'ask-every-time';
  if (mode === 'send-only' && policy === 'block') policy = 'ask-every-time';
  return {
    mode,
    policy,
    folder: device.receiveDestinationId ? { id: device.receiveDestinationId, name: connectionReceiveFolderLabel(device) } : null,
    folderAccess: firstSetup ? false : device.allowFolderAccess === true,
  };
}

function selectedMode() {
  return $('input[name="connection-mode"]:checked')?.value || 'both';
}

function showFolder(values) {
  $('#connection-folder-name').textContent = values.folder ? values.folder.name : 'Default receive folder';
  $('#use-default-connection-folder').disabled = !values.folder;
}

function followDirection() {
  const sendOnly = selectedMode() === 'send-only';
  $('#connection-receive-options').classList.toggle('disabled', sendOnly);
  $('#connection-folder-access').disabled = sendOnly;
}

async function chooseConnectionFolder(device, values) {
  const button = $('#choose-connection-folder');
  button.disabled = true;
  try {
    const folder = await invokeDesktop('choose_connection_receive_folder', { id: device.id });
    if (folder && button.isConnected) {
      values.folder = { id: folder.id, name: folder.name };
      showFolder(values);
    }
  } catch (error) {
    toast('Could not choose receiving folder', String(error));
  } finally {
    button.disabled = false;
  }
}

async function saveConnection(device, values, firstSetup) {
  const button = $('#save-connection');
  button.disabled = true;
  const mode = selectedMode();
  const sendOnly = mode === 'send-only';
  const settings = {
    id: device.id,
    connectionMode: mode,
    incomingPolicy: sendOnly ? 'block' : $('#connection-incoming-policy').value,
    receiveDestinationId: sendOnly ? null : (values.folder?.id ?? null),
    allowFolderAccess: sendOnly ? false : $('#connection-folder-access').checked,
  };
  try {
    await invokeDesktop('configure_device_connection', settings);
  } catch (error) {
    button.disabled = false;
    toast('Could not save connection', String(error));
    return;
  }
  closeModal();
  try {
    await refreshDesktopDevices();
  } catch (error) {
    console.warn('Could not refresh devices', String(error));
  }
  await refreshLocationBrowser();
  toast(firstSetup ? 'Connection ready' : 'Connection updated', `${device.displayName} · ${connectionModeLabel(mode)}`);
}

export async function openConnectionConfiguration(device, firstSetup = false) {
  const current = page.pairedDevices.find((peer) => peer.id === device.id) || device;
  try {
    const approved = await invokeDesktop('get_approved_destinations');
    if (Array.isArray(approved)) page.localApprovedDestinations = approved;
  } catch (error) {
    console.warn('Could not load approved folders', String(error));
  }
  const values = initialValues(current, firstSetup);
  const content = openModal(configurationMarkup(current, values, firstSetup));
  wireModalCloseButtons(content);
  showFolder(values);
  followDirection();
  for (const radio of $$('input[name="connection-mode"]', content)) radio.addEventListener('change', followDirection);
  $('#use-default-connection-folder', content).addEventListener('click', () => {
    values.folder = null;
    showFolder(values);
  });
  $('#choose-connection-folder', content).addEventListener('click', () => chooseConnectionFolder(current, values));
  $('#save-connection', content).addEventListener('click', () => saveConnection(current, values, firstSetup));
}

// ---- wiring -----------------------------------------------------------------------------------------

export function wireConnectionsView() {
  $('#create-connection-code').addEventListener('click', () => openPairingModal(true));
  $('#add-connection').addEventListener('click', () => openPairingModal(false));
  $('#add-nas').addEventListener('click', openAddNas);
  $('#add-nas-empty').addEventListener('click', openAddNas);
  // Seen before other handlers, so a press that opens something else still closes the menu first.
  document.addEventListener('pointerdown', (event) => {
    const menu = $('#connection-context-menu');
    if (menu.contains(event.target) || event.target.closest?.('.connection-menu-button')) return;
    hideConnectionContextMenu();
  }, true);
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && !$('#connection-context-menu').classList.contains('hidden')) hideConnectionContextMenu();
  });
  window.addEventListener('resize', hideConnectionContextMenu);
}
