// The Queue view's live job card: its content from the "transfer-progress" events, the speed and
// time left measured in the page from the events' payload bytes, and its Pause, Resume and Cancel.
import { $, escapeHtml, formatBytes, icon } from '../core/dom.js';
import { invokeDesktop } from '../core/backend.js';
import { page } from '../core/state.js';
import { closeModal, openModal, toast, wireModalCloseButtons } from '../core/shell.js';
import { loadHistory } from '../data/lists.js';
import { transferAttemptLabel } from './schedule-lists.js';
import { isConfirmedTransferPhase, setQueueActive } from './queue.js';
import { refreshPowerStatus } from './settings-view.js';

const TERMINAL = ['Completed', 'Cancelled', 'Declined', 'Failed', 'Waiting', 'Blocked'];
const RESTARTING = ['Connecting', 'Preparing', 'Paused', 'Waiting', 'Blocked', 'Completed', 'Cancelled', 'Declined', 'Failed'];
const BUCKET_MS = 250;
const WINDOW_MS = 10000;
const STALE_MS = 5000;
const MEASURE_AFTER_S = 2;
const RELEASE_AFTER_COMPLETED_MS = 900;

const PAUSE_ICON = '<svg class="icon" viewBox="0 0 24 24" aria-hidden="true"><path d="M9 6v12M15 6v12"/></svg>';
const PLAY_ICON = '<svg class="icon" viewBox="0 0 24 24" aria-hidden="true"><path d="M8 5l11 7-11 7z"/></svg>';

const STATUS_LABELS = {
  Cancelled: 'CANCELLED SAFELY',
  Declined: 'DECLINED BY RECIPIENT',
  Waiting: 'PAUSED SAFELY · WAITING TO RECONNECT',
  Blocked: 'NEEDS ATTENTION · SAVED DATA KEPT',
  Connecting: 'CONNECTING TO PAIRED DEVICE',
  Preparing: 'CHECKING SOURCE FILES · SAVED PROGRESS KEPT',
  Checking: 'CHECKING FILES · SAVED PROGRESS KEPT',
  Paused: 'PAUSED BY SENDER · SAVED PROGRESS KEPT',
};

const TIME_LEFT_BY_STATUS = {
  Completed: 'Complete',
  Checking: 'Checking files · estimate unavailable',
  Preparing: 'Preparing files · estimate unavailable',
  Connecting: 'Reconnecting · estimate unavailable',
  Paused: 'Paused by sender · estimate unavailable',
  Waiting: 'Waiting to reconnect',
  Blocked: 'Needs attention',
  Cancelled: 'Cancelled',
  Declined: 'Declined by recipient',
  Failed: 'Failed',
};

let transferRate = null;
// The job that "Cancel safely now" was confirmed for, until its end arrives.
let cancellingJobId = null;

const monotonic = () => performance.now();
const count = (n) => Number(n || 0).toLocaleString();

function setText(selector, text) {
  $(selector).textContent = text;
}

// The card's status label; `live` puts the live dot before the text.
export function liveLabel(text, live) {
  $('.live-label').innerHTML = `${live ? '<i></i>' : ''}${escapeHtml(text)}`;
}

function setLabelText(text) {
  const label = $('.live-label');
  const dot = label.querySelector('i');
  label.textContent = text;
  if (dot) label.prepend(dot);
}

function statusLabel(progress) {
  if (progress.status === 'Completed') {
    $('.live-label').innerHTML = `${icon('check')}COMPLETED · SHA-256 VERIFIED`;
    return;
  }
  const fixed = STATUS_LABELS[progress.status];
  if (fixed) {
    liveLabel(fixed, false);
    return;
  }
  let text = { Received: 'RECEIVING SECURELY', Local: 'COPYING LOCALLY' }[progress.direction] || 'SENDING SECURELY';
  if (progress.currentFile === 'Resuming saved checkpoint') text = 'RESUMING SAVED TRANSFER';
  liveLabel(text, true);
}

function resetPauseButton() {
  const button = $('#pause-button');
  button.dataset.paused = 'false';
  button.innerHTML = `${PAUSE_ICON}<span>Pause</span>`;
}

// ---- rate and time left ---------------------------------------------------------------------------

export function updateTransferRate(progress, now = monotonic()) {
  const key = `${progress.direction}:${progress.jobId}`;
  const paused = page.nativeTransferPaused && progress.direction !== 'Received';
  if (!transferRate || transferRate.key !== key || now - transferRate.lastEvent > STALE_MS
      || RESTARTING.includes(progress.status) || paused) {
    transferRate = { key, start: now, lastPayload: null, lastEvent: now, samples: [], progress };
  }
  transferRate.progress = progress;
  transferRate.lastEvent = now;
  const delta = Number(progress.payloadDelta);
  if (progress.status === 'Transferring' && !paused && Number.isFinite(delta) && delta > 0) {
    const bucket = Math.floor(now / BUCKET_MS);
    const last = transferRate.samples[transferRate.samples.length - 1];
    if (last && last.bucket === bucket) last.bytes += delta;
    else transferRate.samples.push({ bucket, at: now, bytes: delta });
    transferRate.lastPayload = now;
  }
  transferRate.samples = transferRate.samples.filter((sample) => now - sample.at <= WINDOW_MS);
}

function timeLeftText(seconds) {
  if (seconds < 60) return 'About a minute left';
  if (seconds < 3600) return `About ${Math.ceil(seconds / 60)} min left`;
  return `About ${(seconds / 3600).toFixed(1)} hr left`;
}

export function transferRateView(now = monotonic()) {
  const rate = transferRate;
  if (!rate) return { speed: '—', timeLeft: 'Measuring time remaining…' };
  const progress = rate.progress;
  if (page.nativeTransferPaused && progress.direction !== 'Received') {
    return { speed: '—', timeLeft: 'Paused · estimate unavailable' };
  }
  if (progress.status !== 'Transferring') {
    return { speed: '—', timeLeft: TIME_LEFT_BY_STATUS[progress.status] || 'Estimate unavailable' };
  }
  if (now - (rate.lastPayload ?? rate.start) > STALE_MS) {
    return { speed: '—', timeLeft: 'Waiting for data · estimate unavailable' };
  }
  const elapsed = Math.min(WINDOW_MS, now - rate.start) / 1000;
  const bytes = rate.samples.filter((sample) => now - sample.at <= WINDOW_MS)
    .reduce((sum, sample) => sum + sample.bytes, 0);
  if (elapsed < MEASURE_AFTER_S || bytes <= 0) return { speed: '—', timeLeft: 'Measuring time remaining…' };
  const perSecond = bytes / elapsed;
  const remaining = Math.max(0, Number(progress.totalBytes || 0) - Number(progress.bytesDone || 0));
  const seconds = Math.ceil(remaining / perSecond);
  const timeLeft = remaining === 0 ? 'Waiting for final verification' : timeLeftText(seconds);
  return { speed: `${formatBytes(perSecond)}/s`, timeLeft };
}

export function renderTransferRate() {
  if (!transferRate || !page.queueTransferActive) return;
  const view = transferRateView();
  setText('#current-speed', view.speed);
  setText('#progress-eta', view.timeLeft);
}

// ---- progress events ------------------------------------------------------------------------------

export function applyNativeProgress(progress) {
  if (!progress || typeof progress !== 'object') return;
  const job = progress.jobId;
  const terminal = TERMINAL.includes(progress.status);
  const received = progress.direction === 'Received';
  if (terminal && page.displayedNativeJobId && page.displayedNativeJobId !== job) {
    loadHistory();
    return;
  }
  if (!terminal && (job !== page.displayedNativeJobId || progress.status === 'Connecting' || progress.status === 'Preparing')) {
    page.confirmedNativeJobId = null;
  }
  if (isConfirmedTransferPhase(progress.status)) page.confirmedNativeJobId = job;
  if (terminal && page.confirmedNativeJobId === job) page.confirmedNativeJobId = null;
  page.currentNativeDirection = progress.direction;
  page.displayedNativeJobId = terminal ? null : job;
  if (!terminal && !received && (page.currentNativeJobId !== job || progress.status === 'Connecting')) {
    page.nativeTransferPaused = false;
    resetPauseButton();
  }
  if (!terminal && !received) {
    page.currentNativeJobId = job;
    if (page.desktopSchedules.some((row) => row.kind === 'Queued' && row.status === 'Running')) {
      page.currentNativeQueued = true;
    }
  }
  const total = Number(progress.totalBytes || 0);
  let percent = progress.status === 'Completed' ? 100 : 0;
  if (total !== 0) percent = Math.min(100, Math.round((Number(progress.bytesDone || 0) / total) * 100));
  setQueueActive(!terminal);

  setText('#job-title', progress.sourceName ?? '');
  const row = page.desktopSchedules.find((candidate) => candidate.id === job);
  setText('#job-attempt', transferAttemptLabel(job, row?.createdAt));
  statusLabel(progress);
  $('.job-route').innerHTML = received
    ? `${escapeHtml(progress.peerName)} <b>→</b> This device`
    : `This device <b>→</b> ${escapeHtml(progress.peerName)}`;
  setText('#progress-percent', `${percent}%`);
  $('#progress-bar').style.width = `${percent}%`;
  setText('#progress-bytes', `${formatBytes(progress.bytesDone)} of ${formatBytes(progress.totalBytes)}`);

  updateTransferRate(progress);
  const view = transferRateView();
  setText('#progress-eta', view.timeLeft);
  setText('#current-speed', view.speed);
  setText('#speed-label', 'Live speed');
  setText('#transfer-message', progress.message ?? '');
  setText('#current-file', progress.currentFile ?? '');
  setText('#verified-count', `${count(progress.filesDone)} of ${count(progress.totalFiles)} files`);
  $('#pause-button').disabled = received
    || (!page.nativeTransferPaused && ['Connecting', 'Preparing', 'Checking'].includes(progress.status));
  $('#cancel-button').disabled = received;
  if (!terminal && !received && page.nativeTransferPaused) setLabelText('PAUSED SAFELY');
  // Asked to cancel: the card says so until the job's end arrives.
  if (!terminal && !received && cancellingJobId === job) setLabelText('CANCELLING SAFELY');
  if (terminal && cancellingJobId === job) cancellingJobId = null;

  if (!terminal) return;
  page.currentNativeJobId = null;
  page.currentNativeQueued = false;
  if (progress.status === 'Completed') {
    // A local copy's own answer gives its notice ("Local copy completed").
    if (progress.direction !== 'Local') toast(received ? 'Transfer received' : 'Transfer completed', progress.message ?? '');
    setTimeout(() => {
      if (!page.displayedNativeJobId) setQueueActive(false);
    }, RELEASE_AFTER_COMPLETED_MS);
  } else if (progress.status === 'Declined') {
    toast('Transfer declined', progress.message ?? '');
  }
  if (['Completed', 'Cancelled', 'Declined', 'Failed'].includes(progress.status)) loadHistory();
}

// ---- pause, resume and cancel ---------------------------------------------------------------------

async function togglePause() {
  const button = $('#pause-button');
  const jobId = page.currentNativeJobId;
  // A local copy started a moment ago has no job id until its first progress event.
  if (!jobId) return;
  const requested = !page.nativeTransferPaused;
  button.disabled = true;
  try {
    await invokeDesktop('set_transfer_paused', { jobId, paused: requested });
  } catch (error) {
    toast('Could not change transfer', String(error));
    return;
  } finally {
    if (page.currentNativeDirection !== 'Received') button.disabled = false;
  }
  if (page.currentNativeJobId !== jobId || page.displayedNativeJobId !== jobId) return;
  page.nativeTransferPaused = requested;
  button.dataset.paused = String(requested);
  button.innerHTML = `${requested ? PLAY_ICON : PAUSE_ICON}<span>${requested ? 'Resume' : 'Pause'}</span>`;
  setLabelText(requested ? 'PAUSED SAFELY' : 'SENDING SECURELY');
  transferRate = null;
  setText('#current-speed', '—');
  setText('#progress-eta', requested ? 'Paused · estimate unavailable' : 'Measuring time remaining…');
  refreshPowerStatus();
}

function confirmCancel() {
  const content = openModal(`
    <div class="modal-illustration amber">${icon('alert')}</div>
    <h2>Cancel this transfer?</h2>
    <p>Your source files are untouched. Verified files stay on the receiver. Saved partial data may be retained for recovery, and Activity records how far the transfer reached.</p>
    <div class="modal-actions">
      <button type="button" class="secondary" data-close>Keep transferring</button>
      <button type="button" class="danger" id="confirm-cancel">Cancel safely now</button>
    </div>`);
  wireModalCloseButtons(content);
  $('#confirm-cancel', content).addEventListener('click', () => {
    const jobId = page.currentNativeJobId;
    if (jobId) {
      cancellingJobId = jobId;
      invokeDesktop('cancel_transfer', { jobId }).catch((error) => {
        if (cancellingJobId === jobId) cancellingJobId = null;
        toast('Could not cancel transfer', String(error));
      });
      page.nativeTransferPaused = false;
    }
    closeModal();
    // Without a job id nothing was asked of the backend, so the label claims nothing.
    if (jobId) setLabelText('CANCELLING SAFELY');
  });
}

export function wireLiveJobCard() {
  $('#pause-button').addEventListener('click', togglePause);
  $('#cancel-button').addEventListener('click', confirmCancel);
}
