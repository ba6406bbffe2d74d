// The Ingest form's quality controls: stream key, video bitrate, the audio switch and its bitrate
// stops, the remembered quality disclosure with its one-line summary, and their lock while live.
"use strict";

const INGEST_AUDIO_STOPS = [64, 96, 128, 192, 256, 320, 384, 448, 510];
const INGEST_DISCLOSURE_KEY = "velto_ingest_settings_open";
const INGEST_DEFAULT_VIDEO_KBPS = 8000;
const INGEST_DEFAULT_AUDIO_KBPS = 128;

// Set by the user's typing and cleared by a save: a redraw of the panel (another source chosen, a
// session ending) must not replace what the user entered but has not saved yet. The settings are
// the same for every source, so there is nothing source-specific to show instead.
let ingestFormEdited = false;

// The index of the stop nearest to kbps; a tie goes to the lower stop, 0 means the default.
function ingestNearestAudioStop(kbps) {
  if (!kbps) return INGEST_AUDIO_STOPS.indexOf(INGEST_DEFAULT_AUDIO_KBPS);
  let best = 0;
  for (let i = 1; i < INGEST_AUDIO_STOPS.length; i++) {
    if (Math.abs(INGEST_AUDIO_STOPS[i] - kbps) < Math.abs(INGEST_AUDIO_STOPS[best] - kbps)) best = i;
  }
  return best;
}

function ingestAudioKbps() {
  const i = parseInt($("ingest-audio-bitrate").value, 10);
  return INGEST_AUDIO_STOPS[Number.isFinite(i) ? Math.min(Math.max(i, 0), INGEST_AUDIO_STOPS.length - 1) : 2];
}

function ingestBitrateLabel(kbps) {
  return (kbps % 1000 === 0 ? String(kbps / 1000) : (kbps / 1000).toFixed(1)) + " Mbit/s";
}

function ingestShowSettings(s) {
  if (ingestFormEdited) return;
  $("ingest-key").value = s.streamKey || "";
  $("ingest-bitrate").value = String(s.videoKbps || INGEST_DEFAULT_VIDEO_KBPS);
  $("ingest-audio").checked = s.audioEnabled !== false;
  $("ingest-audio-bitrate").value = String(ingestNearestAudioStop(s.audioKbps || 0));
  ingestShowQuality();
}

function ingestShowQuality() {
  const video = parseInt($("ingest-bitrate").value, 10);
  $("ingest-bitrate-value").textContent = ingestBitrateLabel(video);
  $("ingest-audio-bitrate-value").textContent = `${ingestAudioKbps()} kbps`;
  $("ingest-audio-row").hidden = !$("ingest-audio").checked;
  ingestShowSummary();
}

function ingestShowSummary() {
  const parts = [
    $("ingest-bitrate-value").textContent,
    $("ingest-offset-value").textContent + " offset",
    $("ingest-audio").checked ? "stereo " + $("ingest-audio-bitrate-value").textContent : "no audio",
  ];
  $("ingest-disclosure-summary").textContent = parts.join(", ");
}

function ingestUpdateStartButton() {
  $("ingest-start").disabled = $("ingest-key").value.trim() === "";
}

function ingestLockQuality(live) {
  for (const id of ["ingest-key", "ingest-audio", "ingest-bitrate", "ingest-audio-bitrate"]) $(id).disabled = live;
  for (const id of ["ingest-bitrate-row", "ingest-audio-row", "ingest-audio-switch-row"]) {
    $(id).classList.toggle("locked", live);
  }
}

function ingestDisclosureOpen() {
  try {
    return localStorage.getItem(INGEST_DISCLOSURE_KEY) === "1";
  } catch {
    return false;
  }
}

function ingestShowDisclosure(open) {
  const button = $("ingest-disclosure");
  button.setAttribute("aria-expanded", String(open));
  $("ingest-disclosure-label").textContent = open
    ? "Hide quality & timing settings"
    : "Open for quality & timing settings";
  $("ingest-disclosure-summary").hidden = open;
  $("ingest-quality").hidden = !open;
}

onPageReady(() => {
  const edited = () => {
    ingestFormEdited = true;
  };
  $("ingest-key").addEventListener("input", () => {
    edited();
    ingestUpdateStartButton();
  });
  for (const id of ["ingest-bitrate", "ingest-audio-bitrate", "ingest-audio"]) {
    $(id).addEventListener("input", () => {
      edited();
      ingestShowQuality();
    });
  }
  $("ingest-audio").addEventListener("change", ingestShowQuality);
  $("ingest-disclosure").addEventListener("click", () => {
    const open = $("ingest-disclosure").getAttribute("aria-expanded") !== "true";
    try {
      localStorage.setItem(INGEST_DISCLOSURE_KEY, open ? "1" : "0");
    } catch {
      // Storage off: the choice lasts until the page reloads.
    }
    ingestShowDisclosure(open);
  });
  ingestShowDisclosure(ingestDisclosureOpen());
  ingestShowQuality();
  ingestUpdateStartButton();
});
