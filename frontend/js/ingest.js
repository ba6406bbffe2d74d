// The Ingest tab's source panel: filled for the active source, start and stop, and the three
// pollers (status, detected format, preview) that run only while the Ingest tab is shown.
"use strict";

const INGEST_STATUS_EVERY_MS = 500;
const INGEST_FORMAT_EVERY_MS = 2000;
// Not 1000: a picture that changes once a second must not be sampled in step with it.
const INGEST_PREVIEW_EVERY_MS = 900;
// Capture devices come and go while the program runs: the grid follows their readiness.
const INGEST_SOURCES_EVERY_MS = 3000;

let ingestLastState = "idle";
let ingestShownSource = "";
let ingestFill = 0;
let ingestPollers = [];
let ingestDetectedLabel = "";
let ingestReadinessSeen = "";

function ingestIsLive(state) {
  return Boolean(state) && state !== "idle";
}

function ingestTabShown() {
  const section = $("section-ingest");
  return Boolean(section) && !section.hidden;
}

function showEmptySourcePanel() {
  ingestFill++;
  ingestShownSource = "";
  stopIngestPollers();
  $("source-panel").hidden = true;
  $("source-panel-empty").hidden = false;
}

async function fillSourcePanel(item) {
  const fill = ++ingestFill;
  $("source-panel-empty").hidden = true;
  $("source-panel").hidden = false;
  $("sdi-block").hidden = item.id !== "sdi";
  $("screen-block").hidden = item.id !== "screen";
  $("usb-block").hidden = item.id !== "usb";
  $("source-panel-title").textContent = item.displayName;
  ingestShownSource = item.id;

  let stored = null;
  try {
    stored = await velto.app.GetIngestSettings();
  } catch {
    // The fields keep what they show.
  }
  if (fill !== ingestFill) return;
  if (stored) ingestShowSettings(stored);
  await ingestLoadOffset(item.id);
  if (fill !== ingestFill) return;
  ingestUpdateStartButton();
  if (item.id === "sdi") fillSdiBlock();
  if (item.id === "screen") fillScreenBlock();
  if (item.id === "usb") fillUsbBlock();
  if (ingestTabShown()) startIngestPollers();
}

// One poller: runs at once and then every `every` ms, never while its previous call is open.
function ingestPoller(every, fn) {
  let busy = false;
  const tick = async () => {
    if (busy) return;
    busy = true;
    try {
      await fn();
    } finally {
      busy = false;
    }
  };
  tick();
  return setInterval(tick, every);
}

function startIngestPollers() {
  stopIngestPollers();
  ingestPollers = [
    ingestPoller(INGEST_STATUS_EVERY_MS, ingestPollStatus),
    ingestPoller(INGEST_FORMAT_EVERY_MS, ingestPollFormat),
    ingestPoller(INGEST_PREVIEW_EVERY_MS, ingestPollPreview),
    ingestPoller(INGEST_SOURCES_EVERY_MS, ingestPollSources),
  ];
}

function stopIngestPollers() {
  for (const id of ingestPollers) clearInterval(id);
  ingestPollers = [];
}

async function ingestPollStatus() {
  let st;
  try {
    st = await velto.app.GetIngestStatus();
  } catch {
    return; // the last display stays
  }
  if (!st) return;
  const state = st.state || "idle";
  const live = ingestIsLive(state);
  if (state !== ingestLastState) {
    ingestLastState = state;
    ingestLockQuality(live);
    $("sdi-options").disabled = live;
    $("screen-options").disabled = live;
    $("usb-options").disabled = live;
    refreshSourceGrid();
  }
  $("ingest-status-error").textContent = st.lastError || "";
  $("ingest-start").hidden = live;
  $("ingest-stop").hidden = !live;
  $("ingest-disconnected").hidden = !(live && !st.sourceConnected);
  $("ingest-ended-text").textContent = st.endedReason || "";
  $("ingest-ended").hidden = !st.endedReason;
}

async function ingestPollSources() {
  let list;
  try {
    list = listOf(await velto.app.ListSources());
  } catch {
    return;
  }
  const seen = list.map((s) => s.id + ":" + s.readiness).join(",");
  if (seen === ingestReadinessSeen) return;
  const first = ingestReadinessSeen === "";
  ingestReadinessSeen = seen;
  if (first) return; // the grid was just drawn from the same list
  refreshSourceGrid();
  if (ingestShownSource === "usb") fillUsbBlock();
}

async function ingestPollFormat() {
  let f;
  try {
    f = await velto.app.GetDetectedSourceFormat();
  } catch {
    return;
  }
  const line = $("ingest-detected");
  if (f && f.width > 0) {
    ingestDetectedLabel = `${f.width}×${f.height}` + (f.fpsLabel ? ` ${f.fpsLabel}` : "");
    line.textContent = `Detected source: ${f.width}×${f.height} @ ${f.fpsLabel || "auto"} fps`;
    line.hidden = false;
  } else {
    ingestDetectedLabel = "";
    line.hidden = true;
  }
}

async function ingestPollPreview() {
  let frame;
  try {
    frame = await velto.app.GetLatestPreviewFrame();
  } catch {
    return;
  }
  if (ingestPollers.length === 0) return; // the tab was left meanwhile
  const img = $("ingest-preview");
  const reason = $("ingest-preview-reason");
  if (typeof frame === "string" && frame.length > 50) {
    if (img.getAttribute("src") !== frame) img.src = frame;
    img.hidden = false;
    reason.hidden = true;
    return;
  }
  ingestClearPreview();
  const alarm = ingestShownSource === "sdi" && sdiModeUnset();
  reason.classList.toggle("alarm", alarm);
  reason.textContent = alarm
    ? "Pick the source resolution under Options. Until then the card stays closed and the stream sends nothing."
    : "No preview yet. Start playback on your source.";
  reason.hidden = false;
}

function ingestClearPreview() {
  const img = $("ingest-preview");
  img.removeAttribute("src");
  img.hidden = true;
}

function ingestReadForm() {
  const video = parseInt($("ingest-bitrate").value, 10);
  return {
    streamKey: $("ingest-key").value.trim(),
    videoKbps: Number.isFinite(video) ? video : 8000,
    audioKbps: ingestAudioKbps(),
    audioEnabled: $("ingest-audio").checked,
  };
}

async function ingestStart() {
  const form = ingestReadForm();
  const error = $("ingest-form-error");
  error.textContent = "";
  const button = $("ingest-start");
  button.disabled = true; // one start per click
  try {
    await velto.app.SaveIngestSettings(form);
    ingestFormEdited = false;
    await velto.app.StartIngest();
  } catch (err) {
    error.textContent = "Start failed: " + errorText(err);
  } finally {
    ingestUpdateStartButton();
  }
  if (ingestTabShown()) ingestPollStatus();
}

async function ingestStop() {
  const error = $("ingest-form-error");
  error.textContent = "";
  try {
    await velto.app.StopIngest();
  } catch (err) {
    error.textContent = "Stop failed: " + errorText(err);
  }
  if (ingestTabShown()) ingestPollStatus();
}

function ingestTabChanged(name) {
  if (name === "ingest") {
    refreshSourceGrid();
  } else {
    stopIngestPollers();
    ingestClearPreview();
  }
}

onPageReady(() => {
  $("ingest-start").addEventListener("click", ingestStart);
  $("ingest-stop").addEventListener("click", ingestStop);
  onTabChanged(ingestTabChanged);
});
