// This computer's approved folders: approving a new one, managing one folder's sharing (per-device
// access, subfolder browsing, pause and resume, forget, open, and the default receive folder's
// location), and answering a paired device's request to have a destination approved. Paired
// devices only ever see a folder's display name, never its path.
import { $, $$, escapeHtml, icon } from '../core/dom.js';
import { invokeDesktop } from '../core/backend.js';
import { notify, page } from '../core/state.js';
import { closeModal, openModal, toast, wireModalCloseButtons } from '../core/shell.js';
import { connectionModeLabel } from './destination.js';

// The location browser shows the approved folders; after a change it reloads them, from its top
// level when `atTop` is set.
function approvedFoldersChanged(atTop) {
  return notify('approvedFolders', { atTop });
}

function toggleMarkup(id, title, text, checked = false) {
  return `<label class="check-row"><input type="checkbox" id="${id}"${checked ? ' checked' : ''}>
    <span><strong>${title}</strong><small>${text}</small></span></label>`;
}

// ---- approving a folder ---------------------------------------------------------------------------

export function openApproveFolderDialog() {
  const content = openModal(`
    <div class="modal-illustration">${icon('folder')}</div>
    <h2>Approve a shared destination</h2>
    <p>Choose a folder that paired devices may use as a destination. Rorozavari shares its display name, never its native path.</p>
    ${toggleMarkup('new-destination-browse', 'Allow subfolder browsing', 'Paired devices may see folder names inside this root and choose a subfolder. Leave this off for receive-only access.')}
    <div class="modal-actions">
      <button type="button" class="secondary" data-close>Cancel</button>
      <button type="button" class="primary" id="choose-approved-folder">Choose folder</button>
    </div>`);
  wireModalCloseButtons(content);
  $('#choose-approved-folder', content).addEventListener('click', async () => {
    const button = $('#choose-approved-folder');
    button.disabled = true;
    let folder;
    try {
      folder = await invokeDesktop('add_approved_destination', { browseEnabled: $('#new-destination-browse').checked });
    } catch (error) {
      button.disabled = false;
      toast('Could not approve folder', String(error));
      return;
    }
    closeModal();
    if (!folder) return;
    toast('Folder approved', `${folder.name} is ready to manage from its … menu.`);
    await approvedFoldersChanged(true);
  });
}

// ---- managing one folder --------------------------------------------------------------------------

function peerAccessMarkup(folder) {
  if (page.pairedDevices.length === 0) return '<p class="muted">No connected devices yet.</p>';
  const allowed = new Set(folder.allowedPeerIds || []);
  return page.pairedDevices.map((peer) => `<label class="check-row compact">
      <input type="checkbox" class="folder-peer-access" data-peer-id="${escapeHtml(peer.id)}"${allowed.has(peer.id) ? ' checked' : ''}>
      <span><strong>${escapeHtml(peer.displayName)}</strong><small>${connectionModeLabel(peer.connectionMode)}</small></span></label>`).join('');
}

function sharingMarkup(folder) {
  const name = escapeHtml(folder.name);
  if (folder.isDefault) {
    return `
      <div class="modal-illustration">${icon('folder')}</div>
      <h2>Manage ${name}</h2>
      <p>This is the app's default receiving folder.</p>
      <div class="modal-note"><strong>Controlled per connection</strong><p>Open a device's … menu in Connections to decide whether it may browse folders. The native path is never shared.</p></div>
      <div class="modal-actions split">
        <button type="button" class="secondary" id="change-folder-location">Change default folder</button>
        <span class="actions-right"><button type="button" class="secondary" id="open-folder-location">Open folder</button>
        <button type="button" class="primary" data-close>Done</button></span>
      </div>`;
  }
  return `
    <div class="modal-illustration">${icon('folder')}</div>
    <h2>Manage ${name}</h2>
    <p>Manage this folder here; there is no separate folder settings page.</p>
    ${toggleMarkup('folder-browse-enabled', 'Allow subfolder browsing', 'A device must also have Allow folder access enabled in Connections.', folder.browseEnabled)}
    <p class="modal-eyebrow">AVAILABLE TO</p>
    <div class="peer-access-list">${peerAccessMarkup(folder)}</div>
    <div class="modal-actions split">
      <button type="button" class="danger" id="forget-folder-access">Forget folder</button>
      <span class="actions-right"><button type="button" class="secondary" id="open-folder-location">Open folder</button>
      <button type="button" class="secondary" id="toggle-folder-sharing">${folder.enabled ? 'Pause sharing' : 'Resume sharing'}</button>
      <button type="button" class="primary" data-close>Done</button></span>
    </div>`;
}

// A toggle that acts at once: disabled during its call, back to its old state when the call fails.
function wireToggle(checkbox, call, onSuccess, failureTitle) {
  checkbox.addEventListener('change', async () => {
    const wanted = checkbox.checked;
    checkbox.disabled = true;
    try {
      await call(wanted);
      onSuccess(wanted);
    } catch (error) {
      checkbox.checked = !wanted;
      toast(failureTitle, String(error));
    } finally {
      checkbox.disabled = false;
    }
  });
}

async function openFolder(folder) {
  try {
    await invokeDesktop('open_approved_location', { destinationId: folder.id, relativePath: '' });
  } catch (error) {
    toast('Could not open folder', String(error));
  }
}

async function toggleSharing(folder) {
  try {
    await invokeDesktop('set_approved_destination_enabled', { id: folder.id, enabled: !folder.enabled });
  } catch (error) {
    toast('Could not change sharing', String(error));
    return;
  }
  closeModal();
  await approvedFoldersChanged(true);
  toast(folder.enabled ? 'Sharing paused' : 'Sharing resumed', folder.name);
}

async function forgetFolder(folder) {
  if (!window.confirm(`Forget ${folder.name} from Rorozavari? Existing files will not be deleted.`)) return;
  try {
    await invokeDesktop('forget_approved_destination', { id: folder.id });
  } catch (error) {
    toast('Could not forget folder', String(error));
    return;
  }
  closeModal();
  await approvedFoldersChanged(true);
  toast('Folder forgotten', 'Files were not changed.');
}

async function changeDefaultFolder() {
  let path;
  try {
    path = await invokeDesktop('choose_receive_folder');
  } catch (error) {
    toast('Could not change default folder', String(error));
    return;
  }
  if (!path) return;
  page.receiveFolder = path;
  closeModal();
  await approvedFoldersChanged(true);
  toast('Default receiving folder changed', path);
}

function wireSharingDialog(content, folder) {
  wireModalCloseButtons(content);
  $('#open-folder-location', content).addEventListener('click', () => openFolder(folder));
  if (folder.isDefault) {
    $('#change-folder-location', content).addEventListener('click', changeDefaultFolder);
    return;
  }
  wireToggle($('#folder-browse-enabled', content),
    (enabled) => invokeDesktop('set_approved_destination_browse', { id: folder.id, enabled }),
    (enabled) => {
      folder.browseEnabled = enabled;
      toast('Folder access updated');
    }, 'Could not update folder access');
  for (const checkbox of $$('.folder-peer-access', content)) {
    wireToggle(checkbox,
      (allowed) => invokeDesktop('set_destination_peer_access', { id: folder.id, peerId: checkbox.dataset.peerId, allowed }),
      (allowed) => toast(allowed ? 'Folder access granted' : 'Folder access removed'),
      'Could not update device access');
  }
  $('#toggle-folder-sharing', content).addEventListener('click', () => toggleSharing(folder));
  $('#forget-folder-access', content).addEventListener('click', () => forgetFolder(folder));
}

export async function openFolderSharing(entry) {
  try {
    const approved = await invokeDesktop('get_approved_destinations');
    page.localApprovedDestinations = Array.isArray(approved) ? approved : [];
  } catch (error) {
    toast('Could not load folder settings', String(error));
    return;
  }
  const folder = page.localApprovedDestinations.find((candidate) => candidate.id === entry.destinationId);
  if (!folder) {
    toast('Folder is no longer approved', 'Refresh Connected locations and try again.');
    return;
  }
  const content = openModal(sharingMarkup(folder));
  wireSharingDialog(content, { ...folder });
}

// ---- a paired device's destination request ----------------------------------------------------------

async function approveRequest(request) {
  const button = $('#approve-destination-request');
  const browseEnabled = $('#approval-browse').checked;
  button.disabled = true;
  let folder;
  try {
    folder = await invokeDesktop('approve_destination_request', { requestId: request.requestId, browseEnabled });
  } catch (error) {
    button.disabled = false;
    toast('Could not approve destination', String(error));
    return;
  }
  closeModal();
  if (folder) {
    const use = browseEnabled ? 'for browsing and receiving' : 'for receiving';
    toast('Destination approved', `${folder.name} is available to ${request.peerName} ${use}.`);
  }
  await approvedFoldersChanged(false);
}

export function openDestinationRequest(request) {
  if (!request?.requestId) return;
  const peer = escapeHtml(request.peerName);
  const content = openModal(`
    <div class="modal-illustration">${icon('folder')}</div>
    <h2>${peer} requested a destination</h2>
    <p>Choose one folder to approve for this paired device. Only its friendly name is shared; the native path remains private.</p>
    ${toggleMarkup('approval-browse', 'Allow subfolder browsing', `${peer} may see folder names inside this approved root and choose one as a destination. Leave this off for receive-only access.`)}
    <div class="modal-note"><strong>Approving does not expose other folders.</strong><p>You can pause or forget this destination later from Folders &amp; sharing without deleting any files.</p></div>
    <div class="modal-actions">
      <button type="button" class="secondary" id="deny-destination-request">Not now</button>
      <button type="button" class="primary" id="approve-destination-request">Choose folder</button>
    </div>`);
  $('#deny-destination-request', content).addEventListener('click', async () => {
    try {
      await invokeDesktop('deny_destination_request', { requestId: request.requestId });
      closeModal();
    } catch (error) {
      console.warn('Could not deny the destination request', String(error));
    }
  });
  $('#approve-destination-request', content).addEventListener('click', () => approveRequest(request));
}
