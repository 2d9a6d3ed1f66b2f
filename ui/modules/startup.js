// Start-up: one ordered sequence that reads this device's facts, loads every list, subscribes to
// the backend's events and starts the periodic refreshes. The first step that rejects stops it.
import { $ } from './dom.js';
import { applyLocalDeviceInfo, invokeDesktop, subscribe } from './backend.js';
import { page } from './state.js';
import { isModalOpen, toast } from './shell.js';
import {
  choosePreferredPeer, loadHistory, refreshDevices, refreshDevicesQuietly, refreshFileConflicts,
  refreshPendingIncoming, refreshSchedules,
} from './lists.js';
import { refreshNasConnections } from './nas.js';
import { refreshLocationBrowser } from './locations.js';
import { renderDesktopQueue as renderQueue } from './queue.js';
import { onNetworkStatusChanged, renderNetworkSafety, setNetworkStatus } from './sharing.js';
import { openDeviceNameSetup, refreshPowerStatus } from './settings-view.js';

// Reactions that the views of transfers, pairing and approvals supply as they are built.
export const eventReactions = {
  pairingConfirmationRequired: () => {},
  preflightResult: () => {},
  destinationApprovalRequested: () => {},
  reviewIncoming: () => {},
  fileConflict: () => {},
  fileConflictsChanged: () => {},
  transferProgress: () => {},
  retryCountdowns: () => {},
  liveSpeed: () => {},
  nasMatters: () => Boolean(page.destinationHandle?.nasId)
    || document.querySelector('#connections-view')?.classList.contains('active'),
};

function onIncomingRequested(request) {
  const at = page.pendingIncoming.findIndex((item) => item.id === request.id);
  if (at >= 0) page.pendingIncoming[at] = request;
  else page.pendingIncoming.unshift(request);
  renderQueue();
  if (!isModalOpen()) eventReactions.reviewIncoming(request);
  else toast('Incoming transfer needs permission', `${request.peerName} wants to send ${request.sourceName}. Review it in Queue.`);
}

async function onIncomingDecided(requestId) {
  page.pendingIncoming = page.pendingIncoming.filter((item) => item.id !== requestId);
  await Promise.allSettled([refreshPendingIncoming(), refreshSchedules()]);
  renderQueue();
}

function onFileConflict(conflict) {
  page.fileConflicts = page.fileConflicts.filter((item) => item.id !== conflict.id).concat(conflict);
  page.fileConflictsEdits += 1;
  eventReactions.fileConflictsChanged();
  if (!isModalOpen()) eventReactions.fileConflict(conflict);
  else toast('Files need your decision', 'Open Review files to compare the incoming and existing copies.');
}

async function onSchedulesChanged() {
  await Promise.allSettled([refreshSchedules(), refreshPendingIncoming(), loadHistory()]);
  renderQueue();
}

function startTimers() {
  setInterval(refreshDevicesQuietly, 5000);
  setInterval(() => {
    if (eventReactions.nasMatters()) refreshNasConnections();
  }, 30000);
  setInterval(() => eventReactions.retryCountdowns(), 1000);
  setInterval(renderNetworkSafety, 1000);
  setInterval(refreshPowerStatus, 2000);
  setInterval(() => eventReactions.liveSpeed(), 1000);
}

async function startupSteps() {
  const [info, folder, version] = await Promise.all([
    invokeDesktop('get_device_info'),
    invokeDesktop('get_receive_folder'),
    invokeDesktop('get_app_version'),
  ]);
  page.receiveFolder = folder ?? '';
  applyLocalDeviceInfo(info);
  $('#speed-label').textContent = 'Live speed';
  await refreshPowerStatus();
  $('#app-version').textContent = `v.${version}`;
  $('#open-receive-folder').hidden = false;
  await refreshNasConnections();
  await refreshDevices();
  choosePreferredPeer();
  await refreshLocationBrowser();
  await refreshPendingIncoming();
  await refreshSchedules();
  await loadHistory();
  if (page.pendingIncoming.length > 0 && !isModalOpen()) eventReactions.reviewIncoming(page.pendingIncoming[0]);
  $('#schedule-intro').textContent = 'Schedules persist on this device and wait safely when a paired computer is offline.';
  $('#schedule-empty p').textContent = 'Choose real files and either a paired computer or local destination, then save a schedule.';
  $('#activity-intro').textContent = 'Real immediate and scheduled transfers performed by this device.';

  await subscribe('devices-changed', refreshDevicesQuietly);
  await subscribe('pairing-confirmation-required', (outcome) => eventReactions.pairingConfirmationRequired(outcome));
  await subscribe('network-status-changed', onNetworkStatusChanged);
  await subscribe('preflight-result', (report) => eventReactions.preflightResult(report));
  await subscribe('destination-approval-requested', (request) => eventReactions.destinationApprovalRequested(request));
  await subscribe('incoming-transfer-requested', onIncomingRequested);
  await subscribe('incoming-transfer-decided', onIncomingDecided);
  setNetworkStatus(await invokeDesktop('get_network_status'));
  await subscribe('file-conflict', onFileConflict);
  await refreshFileConflicts();
  setInterval(refreshFileConflicts, 5000);
  await subscribe('transfer-progress', (progress) => eventReactions.transferProgress(progress));
  await subscribe('schedules-changed', onSchedulesChanged);
  startTimers();
  if (info && info.nameConfigured === false && !isModalOpen()) openDeviceNameSetup();
}

export async function initializeDesktopCompanion() {
  try {
    await startupSteps();
  } catch (error) {
    console.error('Desktop companion initialization failed', error);
    toast('Desktop service unavailable', String(error));
  }
}
