// The Schedule view's two lists, drawn from the page's copy of
// the backend's schedule list. Every value from a row is escaped: names come from the user and
// from paired devices.
import { $, $$, escapeHtml, formatBytes, icon } from '../core/dom.js';
import { page, watch } from '../core/state.js';

const ACTIVE = ['Scheduled', 'Waiting', 'Running', 'Blocked'];
const PAST = ['Completed', 'Failed', 'Cancelled', 'Declined'];

const count = (n) => Number(n || 0).toLocaleString();

export function isQueueRow(row) {
  return (row.kind === 'Queued' || row.status === 'Blocked') && ACTIVE.includes(row.status);
}

export function transferAttemptLabel(id, createdAt) {
  if (!id) return '';
  let label = `Transfer ${String(id).slice(0, 8)}`;
  const date = createdAt ? new Date(createdAt * 1000) : null;
  if (date && !Number.isNaN(date.getTime())) {
    label += ` · ${date.toLocaleString(undefined, { month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit', second: '2-digit' })}`;
  }
  return label;
}

function dateBlock(seconds, soft) {
  const date = new Date(seconds * 1000);
  const day = String(date.getDate()).padStart(2, '0');
  const weekday = date.toLocaleDateString(undefined, { weekday: 'short' }).toUpperCase();
  const month = date.toLocaleDateString(undefined, { month: 'short' }).toUpperCase();
  return `<div class="schedule-date${soft ? ' soft' : ''}"><strong>${day}</strong><span>${escapeHtml(weekday)}<br>${escapeHtml(month)}</span></div>`;
}

export function formatScheduleDate(date) {
  return date.toLocaleString(undefined, { weekday: 'short', month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit' });
}

function figuresMarkup(row) {
  const files = `${count(row.fileCount)} ${Number(row.fileCount) === 1 ? 'file' : 'files'}`;
  return `<p class="schedule-figures">${escapeHtml(files)} · ${escapeHtml(formatBytes(row.totalBytes))} <b>→</b> ${escapeHtml(row.destinationName)}</p>`;
}

function activeLabel(row) {
  const status = String(row.status).toUpperCase();
  if (row.direction === 'Incoming') return `INCOMING · ${status}`;
  if (row.status === 'Scheduled') return 'OUTGOING · PERSISTENT';
  return `OUTGOING · ${status} · ATTEMPT ${row.attempts ?? 0}`;
}

function activeNote(row) {
  if (row.status === 'Blocked') return `Needs attention — see Queue. ${row.detail}`;
  if (row.direction === 'Incoming') return `From ${row.peerName}`;
  return row.detail;
}

// A running schedule is cancelled from the Queue; an announced incoming one is the sender's.
const cancellable = (row) => row.status !== 'Running' && row.direction !== 'Incoming';

function activeCard(row) {
  return `<article class="schedule-card ${escapeHtml(String(row.status).toLowerCase())}" data-schedule-id="${escapeHtml(row.id)}">
    ${dateBlock(row.dueAt, true)}
    <div class="schedule-body">
      <span class="scheduled-label">${escapeHtml(activeLabel(row))}</span>
      <h3>${escapeHtml(row.sourceName)}</h3>
      ${figuresMarkup(row)}
      <p class="schedule-meta">${icon('clock')}${escapeHtml(formatScheduleDate(new Date(row.dueAt * 1000)))}
        ${icon(row.status === 'Waiting' ? 'alert' : 'shield')}${escapeHtml(activeNote(row))}</p>
    </div>
    ${cancellable(row) ? `<button type="button" class="secondary compact cancel-desktop-schedule" data-schedule-id="${escapeHtml(row.id)}">Cancel</button>` : ''}
  </article>`;
}

// A completed receive can show where its files went: the row's own folder, or for an older row
// the current receive folder.
function pastLocationButton(row) {
  if (row.direction !== 'Incoming' || row.status !== 'Completed') return '';
  if (!row.destination && !page.receiveFolder) return '';
  const title = row.destination ? 'Open the folder used for this transfer' : 'Older record: open the current receiving folder';
  return `<button type="button" class="secondary compact open-schedule-location" data-schedule-id="${escapeHtml(row.id)}" title="${escapeHtml(title)}">Open file location</button>`;
}

function pastCard(row) {
  const status = String(row.status);
  return `<article class="schedule-card" data-schedule-id="${escapeHtml(row.id)}">
    ${dateBlock(row.dueAt, status === 'Completed')}
    <div class="schedule-body">
      <span class="schedule-result ${escapeHtml(status.toLowerCase())}">${escapeHtml(status)}</span>
      <h3>${escapeHtml(row.sourceName)}</h3>
      ${figuresMarkup(row)}
      <p class="schedule-meta">${icon('clock')}Scheduled for ${escapeHtml(formatScheduleDate(new Date(row.dueAt * 1000)))}
        ${icon(status === 'Completed' ? 'check' : 'alert')}${escapeHtml(row.detail)}</p>
    </div>
    ${pastLocationButton(row)}
  </article>`;
}

const finishedOrDue = (row) => row.finishedAt ?? row.dueAt;

export function renderSchedules() {
  const active = page.desktopSchedules.filter((row) => row.kind !== 'Queued' && ACTIVE.includes(row.status));
  $('#schedule-empty').hidden = active.length > 0;
  $('#schedule-nav-status').hidden = active.length === 0;
  $('#scheduled-count').textContent = String(active.length);
  $('#schedule-list').innerHTML = active.map(activeCard).join('');
  renderPastSchedules();
}

watch('schedules', renderSchedules);

export function renderPastSchedules() {
  const past = page.desktopSchedules
    .filter((row) => row.kind !== 'Queued' && PAST.includes(row.status))
    .sort((a, b) => finishedOrDue(b) - finishedOrDue(a));
  $('#past-schedule-empty').hidden = past.length > 0;
  $('#past-schedules-count').textContent = String(past.length);
  $('#past-schedule-list').innerHTML = past.map(pastCard).join('');
}

function showScheduleTab(tab) {
  const past = tab.dataset.scheduleTab === 'past';
  $('#past-panel').classList.toggle('hidden', !past);
  $('#scheduled-panel').classList.toggle('hidden', past);
  for (const other of $$('.schedule-tab')) {
    const current = other === tab;
    other.classList.toggle('active', current);
    other.setAttribute('aria-selected', String(current));
    other.tabIndex = current ? 0 : -1;
  }
}

const TAB_KEYS = ['ArrowLeft', 'ArrowRight', 'Home', 'End'];

// Arrow keys move to the previous or next tab (wrapping around), Home and End to the first and
// last; the tab reached is focused and shown.
function onTabKey(event) {
  if (!TAB_KEYS.includes(event.key)) return;
  event.preventDefault();
  const tabs = $$('.schedule-tab');
  const at = tabs.indexOf(event.currentTarget);
  let next = at;
  if (event.key === 'ArrowLeft') next = (at - 1 + tabs.length) % tabs.length;
  else if (event.key === 'ArrowRight') next = (at + 1) % tabs.length;
  else if (event.key === 'Home') next = 0;
  else next = tabs.length - 1;
  tabs[next].focus();
  tabs[next].click();
}

export function wireScheduleTabs() {
  for (const tab of $$('.schedule-tab')) {
    tab.addEventListener('click', () => showScheduleTab(tab));
    tab.addEventListener('keydown', onTabKey);
  }
}
