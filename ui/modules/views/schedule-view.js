// The Schedule view's actions: the dialog that schedules the Transfer view's selection for a later
// time, and the buttons on the cards (cancelling a schedule, opening a received schedule's folder).
import { $, escapeHtml, icon } from '../core/dom.js';
import { invokeDesktop } from '../core/backend.js';
import { remoteDestinationLabel } from './destination.js';
import { loadHistory, refreshSchedules } from '../data/lists.js';
import { formatScheduleDate } from './schedule-lists.js';
import { conflictRule } from '../core/settings-record.js';
import { closeModal, openModal, setView, toast, wireModalCloseButtons } from '../core/shell.js';
import { page } from '../core/state.js';

const PROPOSED_DELAY_MS = 2 * 60 * 1000;

// The local date and time in a date-and-time input's text form, to the minute.
export function dateTimeInputValue(date) {
  return new Date(date.getTime() - date.getTimezoneOffset() * 60000).toISOString().slice(0, 16);
}

// The destination the schedule would use: a paired device with one of its approved folders, or a
// folder of this computer (a local folder or a saved NAS folder).
function scheduleTarget() {
  const peer = page.selectedPeer;
  if (peer) {
    return { peer, text: `${peer.displayName} · ${remoteDestinationLabel(page.selectedRemoteDestination)}` };
  }
  const handle = page.destinationHandle;
  if (handle?.mode === 'native') return { handle, text: handle.name };
  return null;
}

function scheduleArguments(target, dueAt) {
  const paths = page.nativeSelection.paths;
  const conflictPolicy = conflictRule === 'Skip identical files' ? 'skip-identical' : 'keep-both';
  if (target.peer) {
    const remote = page.selectedRemoteDestination;
    return {
      paths, conflictPolicy, peerId: target.peer.id, destination: null, dueAt, verifyDestination: false,
      remoteDestinationId: remote?.id ?? 'default', remoteDestinationName: remoteDestinationLabel(remote),
      remoteDestinationPath: remote?.relativePath ? remote.relativePath : null, mountedNasId: null,
    };
  }
  const nas = target.handle.nasId ?? null;
  return {
    paths, conflictPolicy, peerId: null, destination: target.handle.path, dueAt,
    verifyDestination: nas !== null || $('#verify-destination')?.checked === true,
    remoteDestinationId: null, remoteDestinationName: null, remoteDestinationPath: null, mountedNasId: nas,
  };
}

async function saveSchedule(target) {
  const chosen = new Date($('#schedule-at').value);
  if (Number.isNaN(chosen.getTime()) || chosen.getTime() <= Date.now()) {
    toast('Choose a future time');
    return;
  }
  const button = $('#save-schedule');
  button.disabled = true;
  try {
    await invokeDesktop('create_scheduled_transfer', scheduleArguments(target, Math.floor(chosen.getTime() / 1000)));
  } catch (error) {
    if (button.isConnected) button.disabled = false;
    toast('Could not save schedule', String(error));
    return;
  }
  closeModal();
  await refreshSchedules();
  toast('Transfer scheduled', formatScheduleDate(chosen));
  setView('schedule');
}

export function scheduleModal() {
  if (!page.nativeSelection?.paths?.length) {
    toast('Choose the files or folder you want to schedule first');
    setView('transfer');
    return;
  }
  const target = scheduleTarget();
  if (!target) {
    toast('Choose a paired computer or local destination first');
    setView('transfer');
    return;
  }
  const nasCopy = !target.peer && Boolean(target.handle.nasId);
  const intro = nasCopy
    ? 'Keep this computer awake and the NAS share mounted at the scheduled time. If the share is unavailable, the job needs attention. Mounted-folder copies do not resume from checkpoints.'
    : 'This schedule is saved on this device. If the paired computer is offline, Rorozavari will wait and retry automatically while this app is running.';
  const now = new Date();
  const content = openModal(`
    <div class="modal-illustration">${icon('calendar')}</div>
    <h2>Schedule this transfer</h2>
    <p>${escapeHtml(intro)}</p>
    <div class="schedule-fields">
      <label>Run at<input type="datetime-local" id="schedule-at" min="${dateTimeInputValue(now)}" value="${dateTimeInputValue(new Date(now.getTime() + PROPOSED_DELAY_MS))}"></label>
      <label>Destination<input type="text" id="schedule-destination" value="${escapeHtml(target.text)}" disabled></label>
    </div>
    <div class="modal-actions">
      <button type="button" class="secondary" data-close>Cancel</button>
      <button type="button" class="primary" id="save-schedule">Save schedule</button>
    </div>`);
  wireModalCloseButtons(content);
  $('#save-schedule', content).addEventListener('click', () => saveSchedule(target));
}

// ---- card buttons -----------------------------------------------------------------------------

async function cancelSchedule(button) {
  button.disabled = true;
  try {
    await invokeDesktop('cancel_scheduled_transfer', { id: button.dataset.scheduleId });
  } catch (error) {
    button.disabled = false;
    toast('Could not cancel schedule', String(error));
    return;
  }
  await refreshSchedules();
  await loadHistory();
  toast('Schedule cancelled');
}

async function openScheduleLocation(button) {
  try {
    await invokeDesktop('open_known_location', { kind: 'schedule', id: button.dataset.scheduleId });
    toast('Opened received file location', 'The folder used for this schedule');
  } catch (error) {
    toast('Could not open file location', String(error));
  }
}

export function wireScheduleView() {
  $('#schedule-view').addEventListener('click', (event) => {
    const cancel = event.target.closest('.cancel-desktop-schedule');
    if (cancel) cancelSchedule(cancel);
    const open = event.target.closest('.open-schedule-location');
    if (open) openScheduleLocation(open);
  });
  // The Transfer view's Schedule button and the header's New schedule open the same dialog.
  document.addEventListener('click', (event) => {
    if (event.target.closest('#new-schedule, #schedule-button')) scheduleModal();
  });
}
