// The sidebar's sharing panel with its countdown, the "Network safety" dialog in which the user
// consents to a time-limited session, and turning sharing off. The backend owns the session; the
// page mirrors its status.
import { $, icon } from '../core/dom.js';
import { invokeDesktop } from '../core/backend.js';
import { page } from '../core/state.js';
import { closeModal, openModal, toast, wireModalCloseButtons } from '../core/shell.js';
import { refreshDevicesQuietly, refreshSchedules, releaseNetworkJob } from '../data/lists.js';

export function minutesLeft(status, nowMs = Date.now()) {
  const expiresAt = status.expiresAt ?? 0;
  return Math.max(0, Math.ceil((expiresAt * 1000 - nowMs) / 60000));
}

export function renderNetworkSafety() {
  const status = page.networkStatus;
  const panel = $('#network-safety');
  panel.hidden = false;
  panel.classList.remove('hidden');
  panel.classList.toggle('sharing-enabled', status.enabled === true);
  document.body.classList.add('network-safety-shown');
  const label = $('#network-safety-label');
  label.textContent = status.enabled ? 'Network sharing on' : 'Network sharing off';
  label.title = label.textContent;  // the narrow sidebar may cut it
  $('#network-safety-detail').textContent = status.enabled
    ? `Trusted session · ${minutesLeft(status)} min left. Turn off before using public Wi-Fi.`
    : status.reason;
  $('#network-safety-button').textContent = status.enabled ? 'Turn sharing off' : 'Enable on trusted network';
}

export function setNetworkStatus(status) {
  page.networkStatus = status;
  renderNetworkSafety();
}

export async function turnSharingOff() {
  const button = $('#network-safety-button');
  button.disabled = true;
  try {
    setNetworkStatus(await invokeDesktop('set_network_sharing', { enabled: false, minutes: 60 }));
    await refreshSchedules();
    toast('Network sharing off', 'Connections and discovery stopped. Queued data is retained; local copies remain available.');
  } catch (error) {
    toast('Could not stop sharing', String(error));
  } finally {
    button.disabled = false;
  }
}

function sharingDialogMarkup(enabled) {
  return `
    <div class="modal-illustration">${icon('shield')}</div>
    <h2>Network safety</h2>
    <p>Desktop sharing is off each time Rorozavari starts. Enable it only on a network you trust. A configured NAS receiver stays available while its service is running.</p>
    <div class="modal-note">
      <strong>This enables receiving, device discovery, pairing and outgoing network jobs.</strong>
      <p>It does not change your firewall. Paired identities are still verified. Rorozavari cannot reliably tell public Wi-Fi from home Wi-Fi: turn sharing off before changing networks. A detected address change also ends the session; identical addresses are not proof of a trusted network.</p>
      <p>When sharing is off or expires, network jobs wait with their checkpoints. Local copies still work.</p>
    </div>
    <label class="field">
      <span>Session duration</span>
      <select id="sharing-duration">
        <option value="60">1 hour</option>
        <option value="240" selected>4 hours</option>
        <option value="480">8 hours</option>
      </select>
    </label>
    <label class="check-row">
      <input type="checkbox" id="sharing-consent">
      <span>I trust this network and want Rorozavari to be reachable here.</span>
    </label>
    <div class="modal-actions">
      <button type="button" class="secondary" data-close>Cancel</button>
      ${enabled ? '<button type="button" class="secondary" id="sharing-off-modal">Turn off now</button>' : ''}
      <button type="button" class="primary" id="enable-sharing" disabled>${enabled ? 'Session already active' : 'Enable sharing'}</button>
    </div>`;
}

async function enableSharing(continuation) {
  const consent = $('#sharing-consent');
  const button = $('#enable-sharing');
  if (!consent.checked) return;
  button.disabled = true;
  const minutes = Number($('#sharing-duration').value);
  let status;
  try {
    status = await invokeDesktop('set_network_sharing', { enabled: true, minutes });
  } catch (error) {
    button.disabled = false;
    toast('Sharing remains off', String(error));
    return;
  }
  setNetworkStatus(status);
  await refreshDevicesQuietly();
  closeModal();
  toast('Trusted-network session enabled', 'The receiving device must also be available. Pending jobs will recheck safety before running.');
  if (typeof continuation === 'function') {
    try {
      await continuation();
    } catch (error) {
      toast('Could not continue', String(error));
    }
  }
}

export function openNetworkSafety(continuation) {
  const enabled = page.networkStatus.enabled === true;
  const content = openModal(sharingDialogMarkup(enabled));
  wireModalCloseButtons(content);
  const consent = $('#sharing-consent', content);
  const button = $('#enable-sharing', content);
  consent.addEventListener('change', () => {
    button.disabled = page.networkStatus.enabled === true || !consent.checked;
  });
  button.addEventListener('click', () => enableSharing(continuation));
  $('#sharing-off-modal', content)?.addEventListener('click', async () => {
    await turnSharingOff();
    closeModal();
  });
}

export async function onNetworkStatusChanged(status) {
  setNetworkStatus(status);
  if (!status.enabled && releaseNetworkJob()) await refreshSchedules();
  await refreshDevicesQuietly();
}

export function wireSharingPanel() {
  $('#network-safety-button').addEventListener('click', () => {
    if (page.networkStatus.enabled === true) turnSharingOff();
    else openNetworkSafety();
  });
}
