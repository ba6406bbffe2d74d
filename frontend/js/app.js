// The title bar and the page's start-up: once every script has loaded, the shared controls are
// wired, each script's start-up hook runs, the remembered tab opens, the footer starts and About
// is filled (with the one update check of this launch).
"use strict";

function initTitleBar() {
  $("window-close").addEventListener("click", () => velto.quit().catch(() => {}));
  $("window-minimise").addEventListener("click", () => velto.minimise().catch(() => {}));
  Promise.all([velto.app.AppVersion(), velto.app.AppArch()])
    .then(([version, arch]) => {
      $("app-title").textContent = "Velto Desktop (v" + version + " · " + arch + ")";
      performance.mark("velto:title");
    })
    .catch(() => {});
}

function bootPage() {
  initTitleBar();
  wireRestartButtons(document);
  wireSteppers(document);
  wirePasswordToggles(document);
  for (const hook of pageReadyHooks) {
    try {
      hook();
    } catch (err) {
      console.error("velto: start-up hook failed", err);
    }
  }
  initTabs();
  if (typeof startFooter === "function") startFooter();
  if (typeof initAbout === "function") initAbout();
  // Every control is wired from here on (the load benchmark reads this mark).
  performance.mark("velto:interactive");
}

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", bootPage);
else bootPage();
