// Start-up: one ordered sequence that reads this device's facts, loads every list, subscribes to
// the backend's events and starts the periodic refreshes. The first step that rejects stops it.
import { $ } from './core/dom.js';
import { applyLocalDeviceInfo, invokeDesktop, subscribe } from './core/backend.js';
import { page } from './core/state.js';
import { isModalOpen, toast } from './core/shell.js';
import {
  loadHistory, refreshDevices, refreshDevicesQuietly, refreshFileConflicts, refreshPendingIncoming,
  refreshSchedules,
} from './data/lists.js';
import { choosePreferredPeer } from './views/destination.js';
import { refreshNasConnections } from './views/nas.js';
import { refreshLocationBrowser } from './views/locations.js';
import { refreshRetryCountdowns, renderDesktopQueue as renderQueue } from './views/queue.js';
import { onNetworkStatusChanged, renderNetworkSafety, setNetworkStatus } from './views/sharing.js';
import { openDeviceNameSetup, refreshPowerStatus } from './views/settings-view.js';
import { reviewFileConflict, reviewIncomingRequest, updateFileConflictButton } from './views/incoming-review.js';
import { queueConnectionRequest } from './views/pairing.js';
import { openDestinationRequest } from './views/folders.js';
import { renderPreflightResult } from './views/transfer.js';
import { applyNativeProgress, renderTransferRate } from './views/live-job.js';
import { onDownloadFailed, onDownloadFinished } from './views/activity-export.js';

const nasMatters = () => Boolean(page.destinationHandle?.nasId)
  || document.querySelector('#connections-view')?.classList.contains('active');

function onIncomingRequested(request) {
  const at = page.pendingIncoming.findIndex((item) => item.id === request.id);
  if (at >= 0) page.pendingIncoming[at] = request;
  else page.pendingIncoming.unshift(request);
  renderQueue();
  if (!isModalOpen()) reviewIncomingRequest(request);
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
  updateFileConflictButton();
  if (!isModalOpen()) reviewFileConflict(conflict);
  else toast('Files need your decision', 'Open Review files to compare the incoming and existing copies.');
}

async function onSchedulesChanged() {
  await Promise.allSettled([refreshSchedules(), refreshPendingIncoming(), loadHistory()]);
  renderQueue();
}

function startTimers() {
  setInterval(refreshDevicesQuietly, 5000);
  setInterval(() => {
    if (nasMatters()) refreshNasConnections();
  }, 30000);
  setInterval(refreshRetryCountdowns, 1000);
  setInterval(renderNetworkSafety, 1000);
  setInterval(refreshPowerStatus, 2000);
  setInterval(renderTransferRate, 1000);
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
  if (page.pendingIncoming.length > 0 && !isModalOpen()) reviewIncomingRequest(page.pendingIncoming[0]);
  $('#schedule-intro').textContent = 'Schedules persist on this device and wait safely when a paired computer is offline.';
  $('#schedule-empty p').textContent = 'Choose real files and either a paired computer or local destination, then save a schedule.';
  $('#activity-intro').textContent = 'Real immediate and scheduled transfers performed by this device.';

  await subscribe('devices-changed', refreshDevicesQuietly);
  await subscribe('pairing-confirmation-required', queueConnectionRequest);
  await subscribe('network-status-changed', onNetworkStatusChanged);
  await subscribe('preflight-result', renderPreflightResult);
  await subscribe('destination-approval-requested', openDestinationRequest);
  await subscribe('incoming-transfer-requested', onIncomingRequested);
  await subscribe('incoming-transfer-decided', onIncomingDecided);
  setNetworkStatus(await invokeDesktop('get_network_status'));
  await subscribe('file-conflict', onFileConflict);
  await refreshFileConflicts();
  setInterval(refreshFileConflicts, 5000);
  await subscribe('transfer-progress', applyNativeProgress);
  await subscribe('schedules-changed', onSchedulesChanged);
  await subscribe('download-finished', onDownloadFinished);
  await subscribe('download-failed', onDownloadFailed);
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
