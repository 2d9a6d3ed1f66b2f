// The page's only ways to the backend: commands through invokeDesktop and named events through
// subscribe. Both go through the API object the window puts on the page before it loads.
import { $, escapeHtml } from './dom.js';
import { page } from './state.js';

export function invokeDesktop(command, args = {}) {
  return window.rorozavari.invoke(command, args);
}

// Subscriptions last for the life of the page; the handler gets the event's payload.
export function subscribe(event, handler) {
  return window.rorozavari.listen(event, (message) => handler(message?.payload));
}

export function applyLocalDeviceInfo(info) {
  page.localDeviceInfo = info;
  const sourceName = $('#source-device-name');
  if (sourceName) sourceName.textContent = info.displayName;
  const item = $('#this-device-item');
  $('strong', item).textContent = info.displayName;
  $('small', item).innerHTML = `<span class="online-dot" aria-hidden="true"></span>This ${escapeHtml(info.os)} device`;
}
