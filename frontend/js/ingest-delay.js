// The A/V offset of the shown source: shown at once while the slider moves, written 200 ms after
// the last movement for the source it was made for, writes strictly one after another. It stays
// usable during a session, which takes the new offset at once.
"use strict";

const INGEST_OFFSET_STEP_MS = 50;
const INGEST_OFFSET_SETTLE_MS = 200;

let ingestOffsetDefault = 0;
let ingestOffsetPending = null; // {source, value, timer}
let ingestOffsetWrites = Promise.resolve();

function ingestOffsetShow(ms) {
  $("ingest-offset").value = String(ms);
  $("ingest-offset-value").textContent = `${ms} ms`;
  ingestShowSummary();
}

function ingestOffsetSnap(raw) {
  const max = parseInt($("ingest-offset").max, 10) || 350;
  const v = Math.round((Number(raw) || 0) / INGEST_OFFSET_STEP_MS) * INGEST_OFFSET_STEP_MS;
  return Math.min(Math.max(v, 0), max);
}

// Shows the value and (re)arms the delayed write for the shown source.
function ingestOffsetMoved(raw) {
  const value = ingestOffsetSnap(raw);
  ingestOffsetShow(value);
  if (!ingestShownSource) return;
  if (ingestOffsetPending) clearTimeout(ingestOffsetPending.timer);
  const pending = { source: ingestShownSource, value, timer: 0 };
  pending.timer = setTimeout(() => ingestOffsetQueue(pending), INGEST_OFFSET_SETTLE_MS);
  ingestOffsetPending = pending;
}

function ingestOffsetQueue(pending) {
  if (ingestOffsetPending === pending) ingestOffsetPending = null;
  ingestOffsetWrites = ingestOffsetWrites.then(() => ingestOffsetWrite(pending.source, pending.value));
  return ingestOffsetWrites;
}

async function ingestOffsetWrite(source, value) {
  try {
    await velto.app.SetIngestVideoOffset(source, value);
  } catch (err) {
    $("ingest-form-error").textContent = "Offset not saved: " + errorText(err);
    if (source !== ingestShownSource) return;
    try {
      const stored = await velto.app.IngestVideoOffset(source);
      if (source === ingestShownSource && !ingestOffsetPending) ingestOffsetShow(ingestOffsetSnap(stored));
    } catch {
      // The shown value stays.
    }
  }
}

// Writes a waiting value now; resolves when every write so far has finished.
function ingestOffsetFlush() {
  if (ingestOffsetPending) {
    clearTimeout(ingestOffsetPending.timer);
    return ingestOffsetQueue(ingestOffsetPending);
  }
  return ingestOffsetWrites;
}

async function ingestLoadOffset(source) {
  await ingestOffsetFlush();
  try {
    ingestOffsetDefault = Number(await velto.app.IngestVideoOffsetDefault(source)) || 0;
    const stored = await velto.app.IngestVideoOffset(source);
    if (source === ingestShownSource) ingestOffsetShow(ingestOffsetSnap(stored));
  } catch {
    // The slider keeps its value.
  }
}

onPageReady(() => {
  $("ingest-offset").addEventListener("input", (ev) => ingestOffsetMoved(ev.target.value));
  $("ingest-offset-reset").addEventListener("click", () => ingestOffsetMoved(ingestOffsetDefault));
  ingestOffsetShow(0);
});
