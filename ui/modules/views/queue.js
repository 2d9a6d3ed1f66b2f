// The Queue view: the queued sends and blocked jobs of the backend's schedule list, with their
// actions and retry countdowns, and the rule that shows the one live job card. Which job the card
// shows is kept in the page-wide live-job values of state.js.
import { $, $$, escapeHtml, formatBytes, icon } from '../core/dom.js';
import { invokeDesktop } from '../core/backend.js';
import { page, watch } from '../core/state.js';
import { toast } from '../core/shell.js';
import { isQueueRow, transferAttemptLabel } from './schedule-lists.js';
import { refreshSchedules, loadHistory } from '../data/lists.js';
import {
  remoteDestinationLabel, selectRemotePeer, showRemoteDestinationChoices,
} from './destination.js';
import { reviewIncomingRequest } from './incoming-review.js';

const FINISHED = ['Completed', 'Cancelled', 'Declined', 'Failed', 'Blocked', 'Waiting'];

const count = (n) => Number(n || 0).toLocaleString();

export function isConfirmedTransferPhase(status) {
  return status === 'Checking' || status === 'Transferring' || status === 'Paused';
}

export function shouldShowActiveTransfer(running) {
  if (!page.queueTransferActive) return false;
  return page.currentNativeDirection === 'Local'
    || (Boolean(running) && running.id === page.confirmedNativeJobId);
}

// Lets go of the displayed job once the list says it has finished or stopped.
export function reconcileNativeQueueState() {
  const received = page.currentNativeDirection === 'Received';
  const row = page.desktopSchedules.find((candidate) => candidate.id === page.displayedNativeJobId
    && (received ? candidate.direction === 'Incoming' : candidate.direction !== 'Incoming'));
  if (!row || !FINISHED.includes(row.status)) return;
  page.displayedNativeJobId = null;
  if (page.confirmedNativeJobId === row.id) page.confirmedNativeJobId = null;
  if (page.currentNativeJobId === row.id) {
    page.currentNativeJobId = null;
    page.currentNativeQueued = false;
  }
  page.queueTransferActive = false;
}

// Runs on a fresh schedule list, before the Queue redraws from it.
export function settleQueueAfterRefresh() {
  reconcileNativeQueueState();
  const queuedRunning = page.desktopSchedules.some((row) => row.kind === 'Queued' && row.status === 'Running');
  if (!queuedRunning) {
    page.confirmedNativeJobId = null;
    if (page.currentNativeJobId && page.currentNativeQueued) {
      page.currentNativeJobId = null;
      page.currentNativeQueued = false;
      page.queueTransferActive = false;
    }
  }
}

export async function refreshDesktopSchedules() {
  await refreshSchedules();
}

export function setQueueActive(active) {
  page.queueTransferActive = active;
  renderDesktopQueue();
}

function route(row) {
  if (row.direction === 'Incoming') return `${row.peerName} → This device`;
  const remote = row.remoteDestinationName ? ` · ${row.remoteDestinationName}` : '';
  return `This device → ${row.destinationName}${remote}`;
}

function rowActions(row) {
  const id = escapeHtml(row.id);
  if (row.direction === 'Incoming') {
    const request = page.pendingIncoming.find((item) => item.jobId === row.id);
    if (request) {
      return `<div class="queue-job-actions"><button type="button" class="primary compact review-incoming-request" data-request-id="${escapeHtml(request.id)}">Review request</button></div>`;
    }
    return `<em class="queue-note">${row.status === 'Blocked' ? 'Fix issue, then retry on sender' : 'Sender will retry'}</em>`;
  }
  let buttons = '';
  if (row.status === 'Blocked') {
    buttons += `<button type="button" class="secondary compact show-problem-source" data-queue-id="${id}">Show source</button>`
      + `<button type="button" class="secondary compact change-queue-destination" data-queue-id="${id}">Choose destination</button>`
      + `<button type="button" class="secondary compact retry-transfer-checks" data-queue-id="${id}">Retry checks</button>`;
  }
  const cancelClass = row.status === 'Running' ? 'cancel-connecting-transfer' : 'cancel-queued-transfer';
  buttons += `<button type="button" class="ghost compact ${cancelClass}" data-queue-id="${id}">Cancel</button>`;
  return `<div class="queue-job-actions">${buttons}</div>`;
}

function waitingRowMarkup(row) {
  const saved = Number(row.transferredBytes || 0);
  const figures = `${saved > 0 ? `${formatBytes(saved)} of ` : ''}${formatBytes(row.totalBytes)} · `
    + `${count(row.transferredFiles)} of ${count(row.fileCount)} files verified · ${route(row)}`;
  const title = row.status === 'Blocked' ? `Needs attention · ${row.sourceName}` : row.sourceName;
  const retryAt = Number(row.nextAttemptAt);
  const retry = row.direction !== 'Incoming' && row.status !== 'Blocked'
    ? `<small class="retry-line" data-retry-at="${Number.isFinite(retryAt) ? retryAt : 0}"></small>` : '';
  return `<div class="mini-job" data-queue-id="${escapeHtml(row.id)}">
    <span class="mini-job-icon">${icon('folder')}</span>
    <div class="mini-job-body">
      <strong>${escapeHtml(title)}</strong>
      <small class="transfer-attempt" title="${escapeHtml(row.id)}">${escapeHtml(transferAttemptLabel(row.id, row.createdAt))}</small>
      <small class="mini-job-figures">${escapeHtml(figures)}</small>
      <small class="mini-job-detail">${escapeHtml(row.detail)}</small>
      ${retry}
      ${rowActions(row)}
    </div>
  </div>`;
}

function setText(selector, text) {
  $(selector).textContent = text;
}

function prefillFromRow(row) {
  const incoming = row.direction === 'Incoming';
  const saved = Number(row.transferredBytes || 0);
  const savedFiles = Number(row.transferredFiles || 0);
  const total = Number(row.totalBytes || 0);
  const percent = total !== 0 ? Math.round((saved / total) * 100) : 0;
  setText('#job-title', row.sourceName);
  setText('#job-attempt', transferAttemptLabel(row.id, row.createdAt));
  $('.live-label').innerHTML = `<i></i>${incoming ? 'PREPARING TO RECEIVE' : 'CONNECTING TO RECEIVER'}`;
  $('.job-route').innerHTML = incoming
    ? `${escapeHtml(row.peerName)} <b>→</b> This device`
    : `This device <b>→</b> ${escapeHtml(row.destinationName)}`;
  setText('#progress-percent', `${percent}%`);
  $('#progress-bar').style.width = `${percent}%`;
  setText('#progress-bytes', `${formatBytes(saved)} of ${formatBytes(total)}`);
  setText('#progress-eta', saved > 0 ? 'Checking receiver checkpoint' : 'Authenticating paired device');
  setText('#current-file', saved > 0 ? 'Preparing to resume…' : 'Preparing secure transfer…');
  setText('#current-speed', '—');
  setText('#transfer-message', row.detail ?? '');
  setText('#verified-count', `${count(savedFiles)} of ${count(row.fileCount)} files`);
  $('#pause-button').disabled = true;
  $('#cancel-button').disabled = true;
}

export function renderDesktopQueue() {
  const rows = page.desktopSchedules.filter(isQueueRow);
  const running = rows.find((row) => row.status === 'Running') || null;
  const shown = shouldShowActiveTransfer(running);
  const waiting = rows.filter((row) => !(shown && row === running));
  const jobs = rows.length + (page.queueTransferActive && !running ? 1 : 0);
  $('#queue-empty').hidden = jobs > 0;
  const layout = $('#queue-active');
  layout.hidden = jobs === 0;
  layout.classList.toggle('waiting-only', !shown);
  $('#queue-active-job').hidden = !shown;
  setText('#queue-count', `${jobs} ${jobs === 1 ? 'JOB' : 'JOBS'}`);
  setText('#queue-nav-count', String(jobs));
  setText('#queue-summary-title', shown ? 'Up next' : 'Waiting transfers');
  if (running && !page.queueTransferActive) prefillFromRow(running);
  $('#queue-waiting-empty').hidden = waiting.length > 0;
  $('#queued-transfer-list').innerHTML = waiting.map(waitingRowMarkup).join('');
  refreshRetryCountdowns();
}

watch('schedules', () => {
  settleQueueAfterRefresh();
  renderDesktopQueue();
});
watch('pendingIncoming', renderDesktopQueue);

export function refreshRetryCountdowns() {
  const now = Date.now() / 1000;
  for (const line of $$('[data-retry-at]')) {
    const seconds = Math.max(0, Math.ceil(Number(line.dataset.retryAt) - now));
    if (page.networkStatus?.enabled === false) {
      line.textContent = 'Network sharing is off — enable a trusted-network session to continue';
    } else if (seconds > 0) {
      line.textContent = `Next connection attempt in ${seconds}s`;
    } else {
      line.textContent = 'Connection attempt in progress — the latest result will appear above';
    }
  }
}

// ---- row actions ----------------------------------------------------------------------------------

async function retryChecks(button) {
  button.disabled = true;
  try {
    await invokeDesktop('retry_transfer_checks', { id: button.dataset.queueId });
    await refreshDesktopSchedules();
  } catch (error) {
    button.disabled = false;
    toast('Could not retry checks', String(error));
  }
}

async function showProblemSource(button) {
  try {
    await invokeDesktop('open_known_location', { kind: 'schedule-source-issue', id: button.dataset.queueId });
  } catch (error) {
    toast('Could not show the source', String(error));
  }
}

async function changeQueueDestination(button) {
  const row = page.desktopSchedules.find((candidate) => candidate.id === button.dataset.queueId);
  if (!row?.peerId) return;
  await selectRemotePeer(row.peerId);
  if (page.selectedPeer?.id !== row.peerId) return;
  await showRemoteDestinationChoices(async (destination) => {
    await invokeDesktop('update_queued_destination', {
      id: row.id,
      destinationId: destination.id,
      destinationName: remoteDestinationLabel(destination),
      destinationPath: destination.relativePath ? destination.relativePath : null,
    });
    await refreshDesktopSchedules();
    toast('Destination updated', destination.name);
  });
}

async function cancelQueued(button) {
  button.disabled = true;
  try {
    await invokeDesktop('cancel_scheduled_transfer', { id: button.dataset.queueId });
    await Promise.all([refreshDesktopSchedules(), loadHistory()]);
    toast('Queued transfer cancelled');
  } catch (error) {
    button.disabled = false;
    toast('Could not cancel queued transfer', String(error));
  }
}

async function cancelConnecting(button) {
  button.disabled = true;
  try {
    await invokeDesktop('cancel_transfer', { jobId: button.dataset.queueId });
    toast('Transfer cancellation requested');
  } catch (error) {
    button.disabled = false;
    toast('Could not cancel transfer', String(error));
  }
}

const ROW_ACTIONS = [
  ['.retry-transfer-checks', retryChecks],
  ['.show-problem-source', showProblemSource],
  ['.change-queue-destination', changeQueueDestination],
  ['.cancel-queued-transfer', cancelQueued],
  ['.cancel-connecting-transfer', cancelConnecting],
];

// The list is redrawn often, so its buttons are served from the list itself.
export function wireQueueView() {
  $('#queued-transfer-list').addEventListener('click', (event) => {
    const review = event.target.closest('.review-incoming-request');
    if (review) {
      // The button names the request by its id.
      reviewIncomingRequest(page.pendingIncoming.find((request) => request.id === review.dataset.requestId));
      return;
    }
    for (const [selector, action] of ROW_ACTIONS) {
      const button = event.target.closest(selector);
      if (button && !button.disabled) {
        action(button);
        return;
      }
    }
  });
}
