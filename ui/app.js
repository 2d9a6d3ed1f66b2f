// The page's entry: wires every view, shows the view the location names, then starts the
// backend wiring. The modules under modules/ hold the views and the shell they share.
import { $ } from './modules/dom.js';
import { applySettings } from './modules/settings-record.js';
import {
  initialViewFromHash, installHashNavigation, onViewShown, setSettingsOpener, setView,
  wireInputMode, wireModalHost, wireNavigation,
} from './modules/shell.js';
import { refreshNas, renderPairedDevices } from './modules/lists.js';
import { wireSharingPanel } from './modules/sharing.js';
import { openSettings, wireSettingsNavigation } from './modules/settings-view.js';
import { initializeDesktopCompanion } from './modules/startup.js';

wireModalHost();
wireInputMode();
wireNavigation();
wireSharingPanel();
wireSettingsNavigation();
setSettingsOpener(openSettings);
onViewShown('connections', () => {
  renderPairedDevices();
  refreshNas();
});

const initialView = initialViewFromHash();
setView(initialView);
installHashNavigation();

applySettings();
$('#queue-nav-count').textContent = '0';

initializeDesktopCompanion().finally(() => {
  if (initialView === 'settings') openSettings();
});
