// NAS storage, both ways it reaches this program: a shared folder the operating system has already
// mounted (saved under a name, checked for write access, used as the Transfer destination,
// forgotten), and a NAS receiver, which pairs like a computer and is checked by asking it for the
// destinations it approved. Both kinds are listed in the Connections view's NAS section.
import { $, $$, escapeHtml, icon, replaceMarkup } from '../core/dom.js';
import { invokeDesktop } from '../core/backend.js';
import { notify, page, watch } from '../core/state.js';
import { closeModal, isModalOpen, openModal, setView, toast, wireModalCloseButtons } from '../core/shell.js';
import { openNetworkSafety } from './sharing.js';
import { openPairingModal } from './pairing.js';
import { refreshDevices } from '../data/lists.js';
import {
  nasDestination, rememberRemoteDestination, renderDesktopDevices, renderMountedNasDestination, selectRemotePeer,
} from './destination.js';

// The result of the last receiver check made in this page, by device id: { ok, detail, at }.
const nasReceiverStatus = new Map();
let nasRefreshPending = null;

// ---- the NAS list -----------------------------------------------------------------------------

function followListedDestination() {
  const destination = nasDestination();
  if (!destination) return;
  const listed = page.mountedNasFolders.find((folder) => folder.id === destination.nasId);
  if (listed) {
    destination.available = listed.available === true;
    renderMountedNasDestination();
  } else {
    page.destinationHandle = null;
    renderDesktopDevices();
  }
  notify('destination');
}

async function loadNasConnections() {
  try {
    const answer = await invokeDesktop('get_nas_connections');
    page.mountedNasFolders = Array.isArray(answer?.mountedFolders) ? answer.mountedFolders : [];
    page.nasReceiverIds = new Set(Array.isArray(answer?.receiverIds) ? answer.receiverIds : []);
  } catch (error) {
    $('#nas-status-note').textContent = `Could not check NAS connections: ${String(error)}`;
    const destination = nasDestination();
    if (destination) {
      destination.available = false;
      renderMountedNasDestination();
      notify('destination');
    }
    return;
  }
  followListedDestination();
  $('#nas-status-note').textContent =
    'Folders checked just now. Write access is verified before copying. Receiver checks authenticate the paired identity.';
  notify('nas');
}

// Refreshes never overlap: a caller that finds one running waits for it, then runs its own.
export async function refreshNasConnections() {
  while (nasRefreshPending) await nasRefreshPending;
  nasRefreshPending = loadNasConnections();
  try {
    await nasRefreshPending;
  } finally {
    nasRefreshPending = null;
  }
}

function receiverState(peer) {
  if (peer.enabled === false) return 'Disabled';
  const status = nasReceiverStatus.get(peer.id);
  if (!status) return 'Not checked';
  if (!status.ok) return 'Needs attention — check receiver';
  const time = new Date(status.at).toLocaleTimeString([], { hour: 'numeric', minute: '2-digit' });
  return `Authenticated at ${time}`;
}

function folderCard(folder) {
  const path = escapeHtml(folder.path);
  return `<article class="connection-card nas-card" data-nas-id="${escapeHtml(folder.id)}">
    <span class="connection-icon">${icon('nas')}</span>
    <div class="connection-text"><strong>${escapeHtml(folder.name)}</strong>
      <small title="${path}">Mounted shared folder · ${path}</small></div>
    <span class="connection-state${folder.available ? ' online' : ' attention'}">${folder.available ? 'Folder found' : 'Unavailable — reconnect folder'}</span>
    <button type="button" class="secondary compact" data-nas-manage="${escapeHtml(folder.id)}">Manage</button>
    <button type="button" class="secondary compact" data-nas-use="${escapeHtml(folder.id)}"${folder.available ? '' : ' disabled'}>Use folder</button>
  </article>`;
}

function receiverCard(peer) {
  const name = escapeHtml(peer.displayName);
  return `<article class="connection-card nas-card" data-connection-id="${escapeHtml(peer.id)}">
    <span class="connection-icon">${icon('shield')}</span>
    <div class="connection-text"><strong>${name}</strong><small>Rorozavari NAS receiver · Advanced setup</small></div>
    <span class="connection-state">${receiverState(peer)}</span>
    <button type="button" class="secondary compact" data-nas-receiver="${escapeHtml(peer.id)}">Setup &amp; status</button>
    <button type="button" class="connection-menu-button" data-connection-menu="${escapeHtml(peer.id)}" aria-label="More options for ${name}">${icon('more')}</button>
  </article>`;
}

export function renderNasConnections() {
  const receivers = page.pairedDevices.filter((peer) => page.nasReceiverIds.has(peer.id));
  const count = page.mountedNasFolders.length + receivers.length;
  $('#nas-connection-count').textContent = String(count);
  $('#nas-connection-empty').hidden = count > 0;
  const list = $('#nas-connection-list');
  // The buttons look their folder or device up when pressed, so cards kept as they were keep working.
  if (!replaceMarkup(list, page.mountedNasFolders.map(folderCard).join('') + receivers.map(receiverCard).join(''))) return;
  const folderById = (id) => page.mountedNasFolders.find((folder) => folder.id === id);
  for (const button of $$('[data-nas-manage]', list)) {
    button.addEventListener('click', () => openMountedNasDetails(folderById(button.dataset.nasManage)));
  }
  for (const button of $$('[data-nas-use]', list)) button.addEventListener('click', () => useMountedNas(button.dataset.nasUse));
  for (const button of $$('[data-nas-receiver]', list)) {
    button.addEventListener('click', () => openNasReceiverStatus(page.pairedDevices.find((peer) => peer.id === button.dataset.nasReceiver)));
  }
}

// ---- adding a NAS -------------------------------------------------------------------------------

export function openAddNas() {
  const content = openModal(`
    <p class="modal-eyebrow">NETWORK STORAGE</p>
    <h2>Add NAS</h2>
    <p>Choose how Rorozavari connects to your storage.</p>
    <div class="option-list">
      <button type="button" class="option-row" id="nas-mounted-choice">${icon('folder')}
        <span><strong>Mounted shared folder</strong><small>Use a NAS folder already connected in your file manager. No Rorozavari app is needed on the NAS.</small></span>
        <em class="option-tag">Easiest setup</em></button>
      <button type="button" class="option-row" id="nas-receiver-choice">${icon('shield')}
        <span><strong>Rorozavari NAS receiver</strong><small>Encrypted device-to-device transfers with checkpoint recovery. Requires a receiver running on the NAS.</small></span>
        <em class="option-tag">Advanced setup</em></button>
    </div>
    <p class="modal-footnote">In both modes, this computer must stay awake and connected while sending its files.</p>
    <div class="modal-actions"><button type="button" class="secondary" data-close>Cancel</button></div>`);
  wireModalCloseButtons(content);
  $('#nas-mounted-choice', content).addEventListener('click', () => openMountedNasSetup());
  $('#nas-receiver-choice', content).addEventListener('click', openNasReceiverSetup);
}

function step(number, title, text) {
  return `<li class="setup-step"><span class="step-number">${number}</span><div><strong>${title}</strong><p>${text}</p></div></li>`;
}

export function openMountedNasSetup(existing = null) {
  const content = openModal(`
    <p class="modal-eyebrow">MOUNTED SHARED FOLDER</p>
    <h2>${existing ? 'Reconnect NAS folder' : 'Connect your shared folder'}</h2>
    <p>${existing
    ? 'Choose the mounted folder again to confirm its current identity. Existing schedules keep their original destination checks; recreate a blocked schedule if its storage changed.'
    : 'Connect to your NAS through your computer first, then select its folder here.'}</p>
    <ol class="setup-steps">
      ${step(1, 'Connect the share', 'In your file manager, use Other Locations → Connect to Server, or mount the share with your system tools. Sign in there with your NAS account.')}
      ${step(2, 'Choose the mounted folder', 'Rorozavari checks the folder and verifies write access before saving it.')}
    </ol>
    <label class="field"><span>Name in Rorozavari</span>
      <input type="text" id="nas-folder-name" maxlength="64" placeholder="Home NAS" autocomplete="off"></label>
    <div class="modal-note"><strong>Verified copy through this computer</strong><p>Destination files are synced and re-read with SHA-256. Keep the share mounted and this computer awake. Interrupted copies do not resume from checkpoints. Connection encryption is managed by the shared-folder connection, not Rorozavari’s receiver protocol.</p></div>
    <p id="nas-setup-status" class="status-line" role="status"></p>
    <div class="modal-actions">
      <button type="button" class="secondary" id="nas-setup-back">Back</button>
      <button type="button" class="primary" id="nas-choose-mounted">Choose folder &amp; check</button>
    </div>`);
  $('#nas-folder-name', content).value = existing ? existing.name : 'My NAS';
  $('#nas-setup-back', content).addEventListener('click', openAddNas);
  $('#nas-choose-mounted', content).addEventListener('click', () => saveMountedNas(existing));
}

async function saveMountedNas(existing) {
  const button = $('#nas-choose-mounted');
  const status = $('#nas-setup-status');
  const nameField = $('#nas-folder-name');
  const name = nameField.value.trim();
  if (name === '') {
    status.textContent = 'Enter a name for this NAS folder.';
    nameField.focus();
    return;
  }
  button.disabled = true;
  status.textContent = 'Choose a folder in the system picker. Rorozavari will check write access.';
  try {
    const folder = await invokeDesktop('add_mounted_nas', { name, replaceId: existing ? existing.id : null });
    if (!folder) {
      status.textContent = 'No folder selected. Nothing was saved.';
      return;
    }
    await refreshNasConnections();
    if (button.isConnected && isModalOpen()) openMountedNasDetails(folder);
    toast('NAS folder saved', folder.name);
  } catch (error) {
    status.textContent = String(error);
  } finally {
    if (button.isConnected) button.disabled = false;
  }
}

// ---- one saved folder -----------------------------------------------------------------------------

export function openMountedNasDetails(folder) {
  if (!folder) return;
  const content = openModal(`
    <p class="modal-eyebrow">MOUNTED SHARED FOLDER</p>
    <h2>${escapeHtml(folder.name)}</h2>
    <p class="path-line">${escapeHtml(folder.path)}</p>
    <div class="modal-note${folder.available ? '' : ' attention'}"><strong>${folder.available ? 'Folder found' : 'Folder unavailable'}</strong>
      <p id="nas-folder-status">${escapeHtml(folder.detail)}</p></div>
    <p>Copies run through this computer with destination verification. Keep it awake and connected. Checkpoint recovery is not available for mounted-folder copies.</p>
    <div class="button-row">
      <button type="button" class="secondary" id="nas-check-folder">Check write access</button>
      <button type="button" class="secondary" id="nas-reconnect-folder">Reconnect folder</button>
      <button type="button" class="danger" id="nas-forget-folder">Forget saved folder</button>
    </div>
    <div class="modal-actions">
      <button type="button" class="secondary" data-close>Done</button>
      <button type="button" class="primary" id="nas-use-folder"${folder.available ? '' : ' disabled'}>Use as destination</button>
    </div>`);
  wireModalCloseButtons(content);
  $('#nas-check-folder', content).addEventListener('click', () => checkMountedNas(folder));
  $('#nas-reconnect-folder', content).addEventListener('click', () => openMountedNasSetup(folder));
  $('#nas-forget-folder', content).addEventListener('click', () => forgetMountedNas(folder));
  $('#nas-use-folder', content).addEventListener('click', () => useMountedNas(folder.id));
}

async function checkMountedNas(folder) {
  const button = $('#nas-check-folder');
  const status = $('#nas-folder-status');
  button.disabled = true;
  status.textContent = 'Checking write access…';
  try {
    const result = await invokeDesktop('check_mounted_nas', { id: folder.id, select: false });
    if (status.isConnected) status.textContent = result.detail;
    const use = $('#nas-use-folder');
    if (use) use.disabled = false;
  } catch (error) {
    if (status.isConnected) status.textContent = String(error);
    const use = $('#nas-use-folder');
    if (use) use.disabled = true;
  } finally {
    if (button.isConnected) button.disabled = false;
  }
  await refreshNasConnections();
}

export async function useMountedNas(id) {
  page.nasSelectionEpoch += 1;
  const epoch = page.nasSelectionEpoch;
  const initial = $('#nas-use-folder');
  if (initial) initial.disabled = true;
  try {
    const result = await invokeDesktop('check_mounted_nas', { id, select: true });
    if (epoch !== page.nasSelectionEpoch) return;
    page.selectedPeer = null;
    page.selectedRemoteDestination = null;
    page.destinationHandle = { mode: 'native', nasId: result.id, name: result.name, path: result.path, available: true };
    closeModal();
    renderDesktopDevices();
    setView('transfer');
    toast('NAS destination selected', result.name);
  } catch (error) {
    toast('NAS folder unavailable', String(error));
    const status = $('#nas-folder-status');
    if (status) status.textContent = String(error);
    await refreshNasConnections();
  } finally {
    const button = $('#nas-use-folder');
    if (button) button.disabled = false;
  }
}

export function forgetMountedNas(folder) {
  const content = openModal(`
    <div class="modal-illustration amber">${icon('alert')}</div>
    <h2>Forget ${escapeHtml(folder.name)}?</h2>
    <p>This removes the saved shortcut. Files on the NAS are untouched. Existing scheduled copies retain their destination and safety checks; cancel them separately from Schedules if needed.</p>
    <div class="modal-actions">
      <button type="button" class="secondary" data-close>Keep folder</button>
      <button type="button" class="danger" id="nas-confirm-forget">Forget saved folder</button>
    </div>`);
  wireModalCloseButtons(content);
  $('#nas-confirm-forget', content).addEventListener('click', async () => {
    const button = $('#nas-confirm-forget');
    button.disabled = true;
    try {
      await invokeDesktop('forget_mounted_nas', { id: folder.id });
    } catch (error) {
      button.disabled = false;
      toast('Could not forget folder', String(error));
      return;
    }
    if (page.destinationHandle?.nasId === folder.id) {
      page.nasSelectionEpoch += 1;
      page.destinationHandle = null;
    }
    closeModal();
    await refreshNasConnections();
    renderDesktopDevices();
    toast('Saved NAS folder removed');
  });
}

// ---- NAS receivers ----------------------------------------------------------------------------

export function openNasReceiverSetup() {
  const content = openModal(`
    <p class="modal-eyebrow">ADVANCED SETUP</p>
    <h2>Set up a NAS receiver</h2>
    <p>The experimental Rorozavari receiver must be installed and running on your NAS before pairing. Installing this desktop app does not install it on the NAS.</p>
    <ol class="setup-steps">
      ${step(1, 'Install the receiver on the NAS', 'Use the headless receiver or container with a private data folder and a receiving folder. Hardware support depends on your NAS model.')}
      ${step(2, 'Create a pairing code on the NAS', 'Through an authenticated SSH session or the NAS container console, run:<code class="command">zuvedoroda-dov pair --data-dir /path/to/state</code>Replace /path/to/state with the receiver’s configured data directory.')}
      ${step(3, 'Pair and compare both codes', 'Find the receiver here, or enter its address and port (default 53319). The NAS status command shows its verification code; compare it with Rorozavari before confirming on both sides.')}
    </ol>
    <div class="modal-note"><strong>No monitor is needed on the NAS</strong><p>Use its authenticated administration console from your computer. A browser-based Rorozavari administration page is not available yet. For simpler setup, choose a mounted shared folder.</p></div>
    <div class="modal-actions">
      <button type="button" class="secondary" id="nas-receiver-back">Back</button>
      <button type="button" class="primary" id="nas-receiver-pair">Receiver is running — pair</button>
    </div>`);
  $('#nas-receiver-back', content).addEventListener('click', openAddNas);
  $('#nas-receiver-pair', content).addEventListener('click', () => openPairingModal(false, true));
}

function receiverStatusText(peer) {
  if (peer.enabled === false) return 'This connection is disabled. Enable it from the connection’s options first.';
  return nasReceiverStatus.get(peer.id)?.detail || 'Ready to check the receiver’s paired identity and available destinations.';
}

export function openNasReceiverStatus(peer) {
  if (!peer) return;
  const ownId = escapeHtml(page.localDeviceInfo?.id || 'SENDING-DEVICE-ID');
  const content = openModal(`
    <p class="modal-eyebrow">NAS RECEIVER · ADVANCED SETUP</p>
    <h2>${escapeHtml(peer.displayName)}</h2>
    <p>Finish confirming the matching verification code on the NAS, then grant this computer permission to receive into its configured folder.</p>
    <details class="admin-commands"><summary>Receiver administration commands</summary>
      <p>Run these in the NAS’s authenticated console. Replace placeholders with the values shown by status and your configured state directory.</p>
      <code class="command">zuvedoroda-dov status --data-dir /path/to/state</code>
      <code class="command">zuvedoroda-dov confirm PENDING-ID VERIFICATION-CODE --data-dir /path/to/state</code>
      <code class="command">zuvedoroda-dov allow ${ownId} --data-dir /path/to/state</code>
      <p>Add --browse to allow choosing existing subfolders. Otherwise, files go to the default receiving folder.</p>
    </details>
    <p id="nas-receiver-status" class="status-line" role="status">${escapeHtml(receiverStatusText(peer))}</p>
    <div id="nas-receiver-destinations" class="option-list"></div>
    <p class="modal-footnote">Checking destinations does not grant receiving permission. The NAS checks its permissions again when you send. Keep this sending computer awake; interrupted encrypted transfers retain checkpoints.</p>
    <div class="modal-actions">
      <button type="button" class="secondary" data-close>Done</button>
      <button type="button" class="primary" id="nas-check-receiver"${peer.enabled === false ? ' disabled' : ''}>Check receiver</button>
    </div>`);
  wireModalCloseButtons(content);
  $('#nas-check-receiver', content).addEventListener('click', () => checkReceiver(peer));
}

async function useReceiverFolder(peer, folder, choice) {
  choice.disabled = true;
  await selectRemotePeer(peer.id);
  if (page.selectedPeer?.id !== peer.id) return;
  page.selectedRemoteDestination = { ...folder, relativePath: '' };
  rememberRemoteDestination();
  renderDesktopDevices();
  closeModal();
  setView('transfer');
}

function showReceiverFolders(peer, folders) {
  const list = $('#nas-receiver-destinations');
  list.innerHTML = folders.map((folder, index) => `<button type="button" class="option-row" data-receiver-folder="${index}">${icon('folder')}
      <span><strong>${escapeHtml(folder.name)}</strong><small>${folder.browseEnabled ? 'Approved folder · subfolder browsing available' : 'Approved receive-only folder'}</small></span>
      <em class="option-tag">Use folder</em></button>`).join('');
  for (const choice of $$('[data-receiver-folder]', list)) {
    choice.addEventListener('click', () => useReceiverFolder(peer, folders[Number(choice.dataset.receiverFolder)], choice));
  }
}

async function checkReceiver(peer) {
  if (page.networkStatus.enabled !== true) {
    openNetworkSafety(() => openNasReceiverStatus(peer));
    return;
  }
  const button = $('#nas-check-receiver');
  const status = $('#nas-receiver-status');
  button.disabled = true;
  status.textContent = 'Authenticating receiver and checking destinations…';
  $('#nas-receiver-destinations').innerHTML = '';
  try {
    const answer = await invokeDesktop('get_remote_destinations', { peerId: peer.id });
    const folders = (Array.isArray(answer) ? answer : []).filter((folder) => folder.enabled === true);
    const detail = folders.length > 0
      ? 'Paired identity verified. Choose an approved receiving folder.'
      : 'Paired identity verified, but no receiving folder is currently available. Check NAS permissions.';
    nasReceiverStatus.set(peer.id, { ok: true, detail, at: Date.now() });
    if (status.isConnected) {
      status.textContent = detail;
      showReceiverFolders(peer, folders);
    }
  } catch (error) {
    const detail = String(error);
    nasReceiverStatus.set(peer.id, { ok: false, detail, at: Date.now() });
    if (status.isConnected) {
      status.textContent = `${detail} Check that the NAS receiver is running and both pairing confirmations are complete.`;
    }
  } finally {
    if (button.isConnected) button.disabled = false;
    notify('nas');
  }
}

// A device just marked as a NAS receiver: the NAS and device lists learn it, then its check opens.
watch('nasReceiverMarked', async (device) => {
  await refreshNasConnections();
  try {
    await refreshDevices();
  } catch (error) {
    console.warn('Could not refresh devices', String(error));
  }
  openNasReceiverStatus(page.pairedDevices.find((peer) => peer.id === device.id) || device);
});
