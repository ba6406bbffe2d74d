// The Download tab: starting a transfer into a chosen folder, following its progress events, and
// pausing, resuming or cancelling it.
"use strict";

// Whether the transfer is paused; written only by dlSetPaused, which also sets the pause button,
// so its label and this state never disagree.
let dlPaused = false;
// Counts the transfers that ended ("finished" or "cancelled" records): a short transfer can end
// before the answer to its start arrives, and must not be shown as running after that.
let dlEnded = 0;

function dlSetPaused(paused) {
  dlPaused = paused;
  const button = $("dl-pause");
  button.textContent = paused ? "Resume" : "Pause";
  button.disabled = false;
}

// Remaining time: "—" for 0 or less; "1h 5m", "4m 7s" or "12s".
function dlRemaining(seconds) {
  const s = Math.floor(Number(seconds) || 0);
  if (s <= 0) return "—";
  if (s >= 3600) return Math.floor(s / 3600) + "h " + Math.floor((s % 3600) / 60) + "m";
  if (s >= 60) return Math.floor(s / 60) + "m " + (s % 60) + "s";
  return s + "s";
}

// The bytes on disk last shown. A "paused" record counts only the completed files, but the
// current file's partial stays on disk and the resumed run continues from it, so the figures
// hold what they showed instead of dropping back.
let dlShownDone = 0;

// The figures of a transfer that has not reported yet.
function dlClearFigures() {
  dlShownDone = 0;
  $("dl-progress").textContent = "0%";
  $("dl-transferred").textContent = "—";
  $("dl-speed").textContent = "—";
  $("dl-eta").textContent = "—";
  $("dl-bar-fill").style.width = "0%";
  $("dl-bar").setAttribute("aria-valuenow", "0");
  $("dl-file").textContent = "";
}

// The core runs one transfer at a time, so "Download" is off while one lasts: a second click
// would only ask for a folder and then be refused.
function dlBeginTransfer() {
  dlState.transferring = true;
  $("dl-start").disabled = true;
  $("dl-cancel").disabled = false;
  $("dl-transfer").hidden = false;
  dlSetPaused(false);
}

function dlEndTransfer() {
  dlState.transferring = false;
  dlPaused = false;
  const pause = $("dl-pause");
  pause.textContent = "Pause";
  pause.disabled = true;
  $("dl-cancel").disabled = true;
  $("dl-transfer").hidden = true;
  dlClearFigures();
  if (dlState.manifest) dlDrawSummary();
}

async function dlStart() {
  const button = $("dl-start");
  if (button.disabled) return;
  button.disabled = true;
  try {
    let folder;
    try {
      folder = await velto.app.PickDownloadDir();
    } catch (err) {
      dlFailDialog("This download cannot start", errorText(err));
      return;
    }
    if (!folder) return;
    const ended = dlEnded;
    try {
      await velto.app.StartDownload(folder, [...dlState.picks]);
    } catch (err) {
      dlFailDialog("This download cannot start", errorText(err));
      return;
    }
    if (!dlState.transferring && dlEnded === ended) dlBeginTransfer();
  } finally {
    // Back to what the picks allow.
    if (dlState.manifest) dlDrawSummary();
    else button.disabled = true;
  }
}

async function dlTogglePause() {
  const button = $("dl-pause");
  button.disabled = true;
  try {
    if (dlPaused) await velto.app.ResumeDownload();
    else await velto.app.PauseDownload();
  } catch (err) {
    dlFailDialog(dlPaused ? "This download cannot continue" : "This download cannot be paused", errorText(err));
  } finally {
    // The label follows the events; the button is usable again while the transfer lasts.
    if (dlState.transferring) button.disabled = false;
  }
}

async function dlCancel() {
  const agreed = await confirmAction(
    "Stop this download?",
    "What has arrived stays on disk. Starting again continues where this left off.",
    "Stop download",
    { tone: "danger" }
  );
  if (!agreed) return;
  const wasPaused = dlPaused;
  try {
    await velto.app.CancelDownload();
  } catch (err) {
    dlFailDialog("This download cannot be stopped", errorText(err));
    return;
  }
  // A paused transfer has no run that could send a last event.
  if (wasPaused) dlEndTransfer();
}

function dlOnProgress(p) {
  if (!p) return;
  if (p.state === "finished" || p.state === "cancelled") {
    dlEnded++;
    dlEndTransfer();
    if (p.state === "finished") {
      const index = Number(p.index) || 0;
      const total = Number(p.total) || 0;
      let text = index + " " + (index === 1 ? "file" : "files") + " · " + dlSize(p.doneAll) + " saved";
      if (index < total) text += ", " + (total - index) + " failed";
      confirmAction("Download complete", text + ".", "Done", { cancelLabel: "" });
    }
    return;
  }
  // Events of a transfer the page did not start (another page of the same core) show it too.
  if (!dlState.transferring) dlBeginTransfer();
  if (p.state === "paused") dlSetPaused(true);
  else if (p.state === "running") dlSetPaused(false);

  const ofAll = Number(p.ofAll) || 0;
  let doneAll = Number(p.doneAll) || 0;
  if (p.state === "paused") doneAll = Math.max(doneAll, dlShownDone);
  dlShownDone = doneAll;
  const percent = ofAll > 0 ? Math.round((doneAll / ofAll) * 100) : 0;
  $("dl-progress").textContent = percent + "%";
  $("dl-bar-fill").style.width = percent + "%";
  $("dl-bar").setAttribute("aria-valuenow", String(percent));
  $("dl-transferred").textContent = dlSize(doneAll) + " of " + dlSize(ofAll);
  const speed = Number(p.speed) || 0;
  $("dl-speed").textContent = dlPaused || speed <= 0 ? "—" : dlSize(speed) + "/s";
  $("dl-eta").textContent = dlPaused ? "—" : dlRemaining(p.eta);
  $("dl-file").textContent =
    p.state === "failed"
      ? p.name + ": " + (p.message || "")
      : (dlPaused ? "Paused · " : "") + p.index + "/" + p.total + " · " + p.name;
}

onPageReady(() => {
  $("dl-start").addEventListener("click", dlStart);
  $("dl-pause").addEventListener("click", dlTogglePause);
  $("dl-cancel").addEventListener("click", dlCancel);
  velto.on("download:progress", dlOnProgress);
});
