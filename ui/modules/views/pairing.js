// Pairing from the page: showing a fresh code for another device to enter, entering the code of a
// nearby device (or of an address), and comparing the secure verification code before trust is
// saved. Pairings that wait for that comparison are held as connection requests until the user
// confirms or rejects them. A name only helps to find a device; the verification code decides.
import { $, $$, escapeHtml, icon } from '../core/dom.js';
import { invokeDesktop } from '../core/backend.js';
import { notify, page } from '../core/state.js';
import { closeModal, isModalOpen, openModal, toast, wireModalCloseButtons } from '../core/shell.js';
import { openNetworkSafety } from './sharing.js';
import { refreshDevices } from '../data/lists.js';

const isComplete = (outcome) => Boolean(outcome && outcome.pendingId && outcome.sas && outcome.device);

function readyDeviceMarkup(device, index) {
  const hint = device.pairingHint || '—';
  return `<button type="button" class="pair-choice" data-pair-choice="${index}">
    <span class="pair-choice-text"><strong>${escapeHtml(device.displayName)}</strong>
    <small>Unverified name · badge ${escapeHtml(hint)}</small></span>
    <span class="pair-choice-action">Choose</span>
  </button>`;
}

function pairingMarkup(ready, nasReceiver) {
  const devices = ready.length > 0
    ? ready.map(readyDeviceMarkup).join('')
    : `<div class="pair-choice empty"><span class="pair-choice-text"><strong>No device is ready yet</strong>
       <small>Create a code on the other device, then refresh this list.</small></span></div>`;
  return `
    <div class="modal-illustration amber">${icon('key')}</div>
    <h2>${nasReceiver ? 'Pair your NAS receiver' : 'Connect another device'}</h2>
    ${nasReceiver ? '<p class="modal-eyebrow">Advanced setup · receiver installation required</p>' : ''}
    <p>Create a temporary code on the other device, then choose its name and enter the code here. For a NAS receiver, create the code through its local administration tool.</p>
    <div id="created-pair-code" class="pair-code-box" hidden></div>
    <div class="button-row">
      <button type="button" class="secondary" id="create-pair-code">Create a code on this computer</button>
      <button type="button" class="secondary" id="refresh-pairing-devices">Refresh nearby devices</button>
    </div>
    <p class="modal-eyebrow">READY TO PAIR NEARBY</p>
    <div class="pair-choices">${devices}</div>
    <input type="hidden" id="pair-address" value="">
    <label class="field"><span>6-digit code from the chosen device</span>
      <input type="text" id="pair-code" inputmode="numeric" maxlength="6" autocomplete="one-time-code" placeholder="000000" disabled>
    </label>
    <details class="pair-manual">
      <summary>Connect with an address instead</summary>
      <label class="field"><span>Device address</span>
        <input type="text" id="pair-manual-address" autocomplete="off" placeholder="192.168.1.25:${nasReceiver ? '53319' : '50432'}">
      </label>
    </details>
    <div class="modal-note"><strong>The name is only a guide.</strong><p>Before trust is saved, both devices must show the same secure verification code.</p></div>
    <div class="modal-actions">
      <button type="button" class="secondary" data-close>Cancel</button>
      <button type="button" class="primary" id="confirm-pair" disabled>Continue to verification</button>
    </div>`;
}

async function createCode() {
  let code;
  let addresses;
  try {
    [code, addresses] = await Promise.all([invokeDesktop('create_pairing_code'), invokeDesktop('get_local_addresses')]);
  } catch (error) {
    toast('Could not create code', String(error));
    return;
  }
  const box = $('#created-pair-code');
  if (!box) return;
  const name = escapeHtml(code.displayName);
  const hint = escapeHtml(code.pairingHint);
  const reachable = (Array.isArray(addresses) ? addresses : []).map(escapeHtml).join(' or ');
  box.innerHTML = `
    <strong>${name}</strong>
    <small>DISCOVERY BADGE ${hint}</small>
    <p class="pair-code" id="created-pair-code-value">${escapeHtml(code.code)}</p>
    <p>On the other computer, choose <b>${name}</b> with badge <b>${hint}</b>, then enter this code.</p>
    <details><summary>Can’t find this computer?</summary><p>Use ${reachable} in the address option below.</p></details>`;
  box.classList.remove('retired');
  box.hidden = false;
}

function enableCodeEntry(enabled) {
  $('#pair-code').disabled = !enabled;
  $('#confirm-pair').disabled = !enabled;
}

async function continueToVerification(nasReceiver) {
  const button = $('#confirm-pair');
  const address = $('#pair-address').value.trim();
  const code = $('#pair-code').value.trim();
  if (address === '' || !/^[0-9]{6}$/.test(code)) {
    toast('Choose the computer and enter its 6-digit code');
    return;
  }
  button.disabled = true;
  let outcome;
  try {
    outcome = await invokeDesktop('pair_with_device', { address, code });
    if (!isComplete(outcome)) throw new Error(outcome?.message ?? '');
  } catch (error) {
    if (button.isConnected) button.disabled = false;
    toast('Pairing failed', String(error));
    return;
  }
  if (nasReceiver) {
    showPairingConfirmation({ ...outcome, nasReceiver: true });
    return;
  }
  closeModal();
  queueConnectionRequest(outcome);
}

function wirePairingDialog(content, ready, nasReceiver) {
  wireModalCloseButtons(content);
  const address = $('#pair-address', content);
  for (const choice of $$('[data-pair-choice]', content)) {
    choice.addEventListener('click', () => {
      for (const other of $$('[data-pair-choice]', content)) other.classList.toggle('selected', other === choice);
      address.value = ready[Number(choice.dataset.pairChoice)].address;
      enableCodeEntry(true);
      $('#pair-code').focus();
    });
  }
  $('#pair-manual-address', content).addEventListener('input', (event) => {
    address.value = event.target.value.trim();
    enableCodeEntry(address.value !== '');
  });
  $('#create-pair-code', content).addEventListener('click', createCode);
  $('#refresh-pairing-devices', content).addEventListener('click', () => openPairingModal(false, nasReceiver));
  $('#confirm-pair', content).addEventListener('click', () => continueToVerification(nasReceiver));
  for (const field of [$('#pair-code', content), $('#pair-manual-address', content)]) {
    field.addEventListener('keydown', (event) => {
      if (event.key !== 'Enter' || event.isComposing) return;
      event.preventDefault();
      if (!$('#confirm-pair', content).disabled) continueToVerification(nasReceiver);
    });
  }
}

export async function openPairingModal(createCodeImmediately = false, nasReceiver = false) {
  if (page.networkStatus.enabled !== true) {
    openNetworkSafety(() => openPairingModal(createCodeImmediately, nasReceiver));
    return;
  }
  try {
    await refreshDevices();
  } catch (error) {
    console.warn('Could not refresh devices before pairing', String(error));
  }
  const ready = page.discoveredDevices.filter((device) => device.pairingReady === true);
  const content = openModal(pairingMarkup(ready, nasReceiver));
  wirePairingDialog(content, ready, nasReceiver);
  if (createCodeImmediately) await createCode();
}

// The code shown in the open dialog can pair no more (its attempts are used up): it says so.
function retireShownCode(message) {
  const box = $('#created-pair-code');
  if (!box || box.hidden || box.classList.contains('retired')) return;
  box.classList.add('retired');
  $('#created-pair-code-value', box)?.setAttribute('aria-disabled', 'true');
  const note = document.createElement('p');
  note.id = 'created-pair-code-status';
  note.className = 'pair-code-status';
  note.setAttribute('role', 'status');
  note.textContent = message;
  box.append(note);
}

export function queueConnectionRequest(result) {
  if (result && result.paired === false && !result.pendingId && result.message) {
    retireShownCode(String(result.message));
    return;
  }
  if (!isComplete(result)) return;
  const requests = page.pendingConnectionRequests;
  const at = requests.findIndex((request) => request.pendingId === result.pendingId);
  if (at >= 0) requests[at] = result;
  else requests.unshift(result);
  notify('connectionRequests');
  toast('New connection request', `${result.device.displayName} is waiting for secure code confirmation in Connections.`);
}

function dropRequest(pendingId) {
  page.pendingConnectionRequests = page.pendingConnectionRequests.filter((request) => request.pendingId !== pendingId);
}

function confirmationMarkup(result) {
  const localName = page.localDeviceInfo?.displayName || 'This computer';
  return `
    <div class="modal-illustration">${icon('shield')}</div>
    <h2>Verify both devices</h2>
    <p>Compare this code with the other device’s screen or the NAS receiver’s local status. Trust this connection only if every group matches exactly.</p>
    <div class="identity-route">
      <div><small>THIS COMPUTER</small><strong>${escapeHtml(localName)}</strong></div>
      <span aria-hidden="true">↔</span>
      <div><small>OTHER DEVICE</small><strong>${escapeHtml(result.device.displayName)}</strong></div>
    </div>
    <div class="sas-panel"><small>SECURE VERIFICATION CODE</small><p class="sas-code" id="pairing-sas">${escapeHtml(result.sas)}</p></div>
    <p><b>Names help you find a device; this code proves which device answered.</b> If anything differs, reject the pairing on both devices.</p>
    <div class="modal-actions">
      <button type="button" class="secondary" id="reject-pairing">Something differs</button>
      <button type="button" class="primary" id="confirm-pairing-sas">Everything matches</button>
    </div>`;
}

async function rejectPairing(result) {
  try {
    await invokeDesktop('reject_pairing', { pendingId: result.pendingId });
  } catch (error) {
    console.warn('Could not reject pairing', String(error));
  }
  dropRequest(result.pendingId);
  closeModal();
  notify('connectionRequests');
  toast('Pairing rejected', 'No device was trusted');
}

async function finishNasReceiver(device) {
  try {
    await invokeDesktop('mark_nas_receiver', { id: device.id });
  } catch (error) {
    closeModal();
    toast('Paired, but NAS setup needs attention', String(error));
    notify('devicePaired', device);
    return;
  }
  await notify('nasReceiverMarked', device);
}

async function confirmPairing(result) {
  const button = $('#confirm-pairing-sas');
  button.disabled = true;
  let device;
  try {
    device = await invokeDesktop('confirm_pairing', { pendingId: result.pendingId, sas: result.sas });
  } catch (error) {
    if (button.isConnected && isModalOpen()) button.disabled = false;
    toast('Could not confirm pairing', String(error));
    return;
  }
  dropRequest(result.pendingId);
  try {
    await refreshDevices();
  } catch (error) {
    console.warn('Could not refresh devices', String(error));
  }
  if (result.nasReceiver) {
    await finishNasReceiver(device);
    return;
  }
  closeModal();
  notify('devicePaired', device);
}

export function showPairingConfirmation(result) {
  if (!isComplete(result)) return;
  const content = openModal(confirmationMarkup(result));
  $('#reject-pairing', content).addEventListener('click', () => rejectPairing(result));
  $('#confirm-pairing-sas', content).addEventListener('click', () => confirmPairing(result));
}
