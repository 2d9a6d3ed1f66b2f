// The Transfer view's destination block and its dialogs: the choice between a paired device, a
// saved NAS folder and a local folder, the folder picker, and opening the chosen destination.
// A device's destinations are browsed in the location browser.
import { $, $$, escapeHtml, icon } from '../core/dom.js';
import { invokeDesktop } from '../core/backend.js';
import { notify, page } from '../core/state.js';
import { closeModal, openModal, setView, toast, wireModalCloseButtons } from '../core/shell.js';
import { appSettings } from '../core/settings-record.js';
import { usableDevice } from '../data/lists.js';
import {
  remoteDestinationLabel, renderDesktopDevices, selectRemotePeer, setNotice, setText,
  showRemoteDestinationChoices,
} from './destination.js';
import { openAddNas, useMountedNas } from './nas.js';
import { openLocationDevice } from './locations.js';

function peerState(device) {
  if (device.enabled === false) return 'connection disabled';
  if (device.connectionMode === 'receive-only') return 'configured for receiving only';
  return 'trusted device';
}

export function showDestinationChoices() {
  const peers = page.pairedDevices.map((device) => `<button type="button" class="option-row" data-choose-peer="${escapeHtml(device.id)}"${usableDevice(device) ? '' : ' disabled'}>${icon('shield')}
      <span><strong>${escapeHtml(device.displayName)}</strong><small>${escapeHtml(device.os)} · ${peerState(device)}</small></span></button>`).join('');
  const folders = page.mountedNasFolders.map((folder) => `<button type="button" class="option-row" data-choose-nas="${escapeHtml(folder.id)}">${icon('nas')}
      <span><strong>${escapeHtml(folder.name)}</strong><small>Mounted shared folder · ${folder.available === false ? 'Unavailable — reconnect first' : 'Folder found'}</small></span></button>`).join('');
  const content = openModal(`
    <div class="modal-illustration">${icon('copy')}</div>
    <h2>Choose where to send</h2>
    <p>Choose a paired device, saved NAS folder, or local folder.</p>
    <div class="option-list">
      ${peers}${folders}
      <button type="button" class="option-row" id="add-nas-from-destination">${icon('nas')}
        <span><strong>Add NAS</strong><small>Mounted shared folder or Rorozavari receiver</small></span></button>
      <button type="button" class="option-row" id="choose-local-mode">${icon('computer')}
        <span><strong>Local copy on this device</strong><small>Copy between folders without a network connection.</small></span></button>
    </div>
    <div class="modal-actions">
      <button type="button" class="secondary" data-close>Cancel</button>
      <button type="button" class="primary" id="pair-from-destination">Open Connections</button>
    </div>`);
  wireModalCloseButtons(content);
  for (const option of $$('[data-choose-peer]', content)) {
    option.addEventListener('click', async () => {
      await selectRemotePeer(option.dataset.choosePeer);
      closeModal();
    });
  }
  for (const option of $$('[data-choose-nas]', content)) {
    option.addEventListener('click', () => useMountedNas(option.dataset.chooseNas));
  }
  $('#add-nas-from-destination', content).addEventListener('click', openAddNas);
  $('#choose-local-mode', content).addEventListener('click', () => {
    closeModal();
    selectLocalMode();
  });
  $('#pair-from-destination', content).addEventListener('click', () => {
    closeModal();
    setView('connections');
  });
}

function adoptFolder(handle, meta, toastIt = true) {
  page.destinationHandle = handle;
  // Redrawn as a plain folder: nothing of an earlier NAS choice stays on the card.
  renderDesktopDevices();
  setText('#destination-name', handle.name);
  setText('#destination-meta', meta);
  setNotice('Local destination ready', handle.path);
  notify('destination');
  if (toastIt) toast('Destination selected', handle.name);
}

async function pickNativeFolder() {
  closeModal();
  try {
    const path = await invokeDesktop('pick_local_destination');
    if (path === null || path === undefined || path === '') return;
    const name = String(path).split(/[\\/]/).filter(Boolean).pop() || String(path);
    adoptFolder({ name, path, mode: 'native' }, 'Writable local folder selected');
  } catch (error) {
    toast('Could not choose destination', String(error));
  }
}

function useReceivedFolder() {
  const path = page.receiveFolder || '';
  const name = path.split(/[\\/]/).filter(Boolean).pop() || 'Rorozavari Received';
  closeModal();
  adoptFolder({ name, path, mode: 'native', receiveFolder: true }, 'App-managed receive folder');
}

export function chooseDestination() {
  page.nasSelectionEpoch += 1;
  const content = openModal(`
    <div class="modal-illustration">${icon('folder')}</div>
    <h2>Choose a folder</h2>
    <p>Copy to a local folder or add an already-mounted NAS share.</p>
    <div class="option-list">
      <button type="button" class="option-row" id="choose-native-folder">${icon('folder')}
        <span><strong>Choose any folder</strong><small>Use the native system folder picker.</small></span></button>
      <button type="button" class="option-row" id="nas-from-folder">${icon('nas')}
        <span><strong>NAS or shared folder</strong><small>Save a mounted folder or set up an encrypted receiver.</small></span></button>
      <button type="button" class="option-row" id="use-received-folder">${icon('shield')}
        <span><strong>Use Received files</strong><small>Safe app-managed folder inside this project; folder trees are preserved.</small></span></button>
    </div>
    <div class="modal-actions"><button type="button" class="secondary" data-close>Cancel</button></div>`);
  wireModalCloseButtons(content);
  $('#choose-native-folder', content).addEventListener('click', pickNativeFolder);
  $('#nas-from-folder', content).addEventListener('click', openAddNas);
  $('#use-received-folder', content).addEventListener('click', useReceivedFolder);
}

export function selectLocalMode() {
  page.nasSelectionEpoch += 1;
  page.selectedPeer = null;
  page.selectedRemoteDestination = null;
  renderDesktopDevices();
  setText('#destination-device-name', $('#source-device-name').textContent);
  setText('#destination-device-detail', 'Local copy on this device');
  chooseDestination();
}

async function openDestination() {
  const peer = page.selectedPeer;
  if (peer) {
    const content = openModal(`
      <div class="modal-illustration">${icon('folder')}</div>
      <h2>${escapeHtml(remoteDestinationLabel(page.selectedRemoteDestination))}</h2>
      <p>This destination was approved on ${escapeHtml(peer.displayName)}. Its native path stays private and can be opened only from the receiving device.</p>
      <div class="modal-actions">
        <button type="button" class="secondary" id="change-approved-destination">Choose another</button>
        <button type="button" class="primary" data-close>Done</button>
      </div>`);
    wireModalCloseButtons(content);
    $('#change-approved-destination', content).addEventListener('click', () => showRemoteDestinationChoices());
    return;
  }
  const handle = page.destinationHandle;
  if (!handle) return;
  try {
    await invokeDesktop('open_known_location', { kind: handle.receiveFolder ? 'receive' : 'destination-selection', id: null });
    toast('Opened destination', handle.name);
  } catch (error) {
    toast('Could not open destination', String(error));
  }
}

// Shows the Transfer view with that device open in the location browser, its panel centred.
export async function focusConnectedLocations(id) {
  setView('transfer');
  await openLocationDevice(id);
  const panel = $('#locations-panel');
  panel.scrollIntoView({ block: 'center', behavior: appSettings.reducedMotion === 'reduce' ? 'instant' : 'smooth' });
  $('#location-search')?.focus({ preventScroll: true });
}

function pickDestinationOrBrowse(fallback) {
  if (page.selectedPeer) focusConnectedLocations(page.selectedPeer.id);
  else fallback();
}

export function wireDestinationBlock() {
  $('#destination-picker').addEventListener('click', () => pickDestinationOrBrowse(chooseDestination));
  $('#change-destination').addEventListener('click', () => pickDestinationOrBrowse(showDestinationChoices));
  $('#destination-device-button').addEventListener('click', showDestinationChoices);
  $('#open-destination').addEventListener('click', openDestination);
}
