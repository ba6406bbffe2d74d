// The Help tab (documentation cards and Diagnostics) and the About dialog with the update check.
"use strict";

// What AboutInfo and the last update check answered, for the dialog and Diagnostics alike.
const aboutState = { info: null, update: null };

// Removes the documentation cards of sources that are not registered (called by the source grid).
function pruneHelpCards(sourceIds) {
  const known = new Set(listOf(sourceIds));
  for (const card of document.querySelectorAll(".help-card[data-source]")) {
    if (!known.has(card.dataset.source)) card.remove();
  }
}

function initHelpCards() {
  for (const el of document.querySelectorAll("[data-doc]")) {
    el.addEventListener("click", () => openExternal(docsURL(el.dataset.doc)));
  }
}

// ---- Diagnostics -------------------------------------------------------------------------------
function initDiagnostics() {
  const toggle = $("debug-logging");
  velto.app
    .GetDebugLogging()
    .then((on) => {
      toggle.checked = Boolean(on);
    })
    .catch(() => {});
  toggle.addEventListener("change", async () => {
    if (toggle.checked) {
      try {
        await velto.app.SetDebugLogging(true);
      } catch (_) {
        toggle.checked = false;
      }
      return;
    }
    const agreed = await confirmAction(
      "Turn debug logging off?",
      "This deletes both log files. Neither the app nor the plugin writes anything " + "until you switch it back on.",
      "Turn off",
      { tone: "danger" }
    );
    if (!agreed) {
      toggle.checked = true;
      return;
    }
    try {
      await velto.app.SetDebugLogging(false);
    } catch (_) {
      toggle.checked = true;
    }
  });

  const link = $("log-file-link");
  velto.app
    .LogFilePath()
    .then((path) => {
      if (path) link.textContent = path;
    })
    .catch(() => {});
  link.addEventListener("click", (ev) => {
    ev.preventDefault();
    velto.app.RevealLogFile().catch(() => {});
  });
  $("help-about").addEventListener("click", () => openAbout());
  $("diag-update-link").addEventListener("click", (ev) => {
    ev.preventDefault();
    if (aboutState.update) openExternal(aboutState.update.url);
  });
}

// ---- About -------------------------------------------------------------------------------------
function paintAboutInfo(info) {
  aboutState.info = info;
  const versionText = "Version " + info.version + " (" + info.machine + ")";
  $("about-version").textContent = versionText;
  $("about-released").hidden = !info.released;
  $("about-released-date").textContent = info.released || "";
  $("about-whatsnew").hidden = !info.changelog;
  $("about-licences").hidden = !info.notice;
  $("about-legal").textContent = info.copyright || "";
  $("diag-version").textContent = info.version + " (" + info.machine + ")";
  $("diag-released").hidden = !info.released;
  $("diag-released-date").textContent = info.released || "";
}

// The result of a check that answered, into the dialog and Diagnostics.
function paintUpdate(result) {
  aboutState.update = result;
  const available = Boolean(result && result.available && result.url);
  $("about-update-text").textContent = available ? "Version " + result.latest + " is available" : "You are up to date";
  $("about-update").classList.toggle("available", available);
  $("about-update-get").hidden = !available;
  $("diag-update").hidden = !available;
  if (available) $("diag-update-text").textContent = "Version " + result.latest + " is available";
  return available;
}

function paintUpdateFailed() {
  $("about-update-text").textContent = "Could not reach the update server.";
  $("about-update").classList.remove("available");
  $("about-update-get").hidden = true;
}

function showAboutMain() {
  $("about-main").hidden = false;
  $("about-text-view").hidden = true;
}

function showAboutText(text) {
  $("about-text").textContent = text;
  $("about-main").hidden = true;
  $("about-text-view").hidden = false;
  $("about-back").focus();
}

async function openAbout() {
  const dialog = $("about-dialog");
  showAboutMain();
  $("about-update-text").textContent = "Checking for updates…";
  $("about-update").classList.remove("available");
  $("about-update-get").hidden = true;
  if (!dialog.open) dialog.showModal();
  $("about-copy").focus();
  try {
    paintUpdate(await velto.app.CheckForUpdate());
  } catch (_) {
    paintUpdateFailed();
  }
}

function initAbout() {
  const dialog = $("about-dialog");
  $("about-copy").innerHTML = ICONS.copy;
  $("about-copy").addEventListener("click", () => {
    velto.copyText($("about-version").textContent).catch(() => {});
  });
  $("about-update-get").addEventListener("click", () => {
    if (aboutState.update) openExternal(aboutState.update.url);
  });
  $("about-whatsnew").addEventListener("click", () => showAboutText(aboutState.info ? aboutState.info.changelog : ""));
  $("about-licences").addEventListener("click", () => showAboutText(aboutState.info ? aboutState.info.notice : ""));
  $("about-back").addEventListener("click", () => {
    showAboutMain();
    $("about-copy").focus();
  });
  for (const a of document.querySelectorAll("[data-config-url]")) {
    a.addEventListener("click", (ev) => {
      ev.preventDefault();
      openExternal(PAGE_CONFIG[a.dataset.configUrl]);
    });
  }
  // Escape (the dialog's cancel) and a click on the backdrop itself close it.
  dialog.addEventListener("click", (ev) => {
    if (ev.target === dialog) dialog.close();
  });
  velto.on("about:open", () => {
    openAbout();
  });

  // The one update check of this launch, chained after the About data and skipped when that fails.
  velto.app
    .AboutInfo()
    .then((info) => {
      paintAboutInfo(info || {});
      return velto.app.CheckForUpdate().then(
        (result) => {
          if (paintUpdate(result)) askAboutUpdate(result);
        },
        () => paintUpdateFailed()
      );
    })
    .catch(() => {});
}

async function askAboutUpdate(result) {
  const info = aboutState.info || {};
  let text = "You are running " + result.current + " (" + (info.machine || "") + ").";
  if (result.released) text += " The new build was released on " + result.released + ".";
  text += " It downloads as a package you install once.";
  const agreed = await confirmAction("Version " + result.latest + " is available", text, "Get it", {
    cancelLabel: "Not now",
  });
  if (agreed) openExternal(result.url);
}

onPageReady(() => {
  initHelpCards();
  initDiagnostics();
});
