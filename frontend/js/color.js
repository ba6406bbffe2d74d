// The Color panel: the colour correction of the ingest picture, applied live (coalesced) while the
// user moves the controls and stored only on Save, and the grey test wedges of a running session.
"use strict";

const COLOR_NEUTRAL = { sourceRange: "full", lift: 0, gamma: 1, gain: 1, bypass: false };
const COLOR_SLIDERS = [
  { key: "lift", id: "color-lift", neutral: 0 },
  { key: "gamma", id: "color-gamma", neutral: 1 },
  { key: "gain", id: "color-gain", neutral: 1 },
];
const COLOR_LIVE_DELAY_MS = 30;
const COLOR_WEDGE_POLL_MS = 2000;
const COLOR_WEDGES = [
  { id: "color-wedge-11", steps: 11 },
  { id: "color-wedge-21", steps: 21 },
];

let colorLiveTimer = 0;
let colorArmed = 0;
let colorWedgeBusy = false;
let colorWedgeTimer = 0;

function colorRead() {
  const out = { sourceRange: $("color-range").value, bypass: $("color-bypass").checked };
  for (const s of COLOR_SLIDERS) {
    const v = parseFloat($(s.id).value);
    out[s.key] = Number.isFinite(v) ? v : s.neutral;
  }
  return out;
}

function colorShow() {
  for (const s of COLOR_SLIDERS) $(`${s.id}-value`).textContent = parseFloat($(s.id).value).toFixed(2);
  $("color-sliders").classList.toggle("bypassed", $("color-bypass").checked);
}

// Every change goes out live 30 ms after the last one, with all five values.
function colorChanged() {
  colorShow();
  clearTimeout(colorLiveTimer);
  colorLiveTimer = setTimeout(() => {
    velto.app.ApplyColorLive(colorRead()).catch(() => {});
  }, COLOR_LIVE_DELAY_MS);
}

function colorLoadValues(c) {
  $("color-range").value = c.sourceRange === "legal" ? "legal" : "full";
  $("color-bypass").checked = Boolean(c.bypass);
  for (const s of COLOR_SLIDERS) {
    const v = Number(c[s.key]);
    $(s.id).value = String(Number.isFinite(v) ? v : s.neutral);
  }
  colorChanged();
}

async function loadColor() {
  try {
    const c = await velto.app.GetColorSettings();
    if (c) colorLoadValues(c);
  } catch {
    // The neutral values stay.
  }
}

async function saveColor() {
  try {
    await velto.app.SaveColorSettings(colorRead());
  } catch {
    return; // the fields keep what the user entered
  }
  flashSaved("color-saved");
}

function colorShowArmed(steps) {
  colorArmed = Number(steps) || 0;
  for (const w of COLOR_WEDGES) $(w.id).setAttribute("aria-pressed", String(w.steps === colorArmed));
  $("color-pattern-on").hidden = colorArmed <= 0;
}

async function colorWedgeClick(steps) {
  try {
    colorShowArmed(await velto.app.SetTestPattern(colorArmed === steps ? 0 : steps));
  } catch {
    // The buttons keep showing the last answer.
  }
}

async function colorPollWedges() {
  if (colorWedgeBusy) return;
  colorWedgeBusy = true;
  try {
    const [st, armed] = await Promise.all([velto.app.GetIngestStatus(), velto.app.GetTestPattern()]);
    const live = Boolean(st && st.state && st.state !== "idle");
    for (const w of COLOR_WEDGES) {
      $(w.id).disabled = !live;
      if (live) $(w.id).removeAttribute("title");
      else $(w.id).title = "Start an ingest first";
    }
    colorShowArmed(armed);
  } catch {
    // The last display stays.
  } finally {
    colorWedgeBusy = false;
  }
}

onPageReady(() => {
  $("color-range").addEventListener("change", colorChanged);
  $("color-bypass").addEventListener("change", colorChanged);
  for (const s of COLOR_SLIDERS) {
    $(s.id).addEventListener("input", colorChanged);
    $(`${s.id}-reset`).addEventListener("click", () => {
      $(s.id).value = String(s.neutral);
      colorChanged();
    });
  }
  $("color-reset").addEventListener("click", () => colorLoadValues(COLOR_NEUTRAL));
  $("color-save").addEventListener("click", saveColor);
  for (const w of COLOR_WEDGES) $(w.id).addEventListener("click", () => colorWedgeClick(w.steps));
  colorShow();
  loadColor();
  // The wedges follow the session only while they can be seen.
  onTabChanged((name) => {
    clearInterval(colorWedgeTimer);
    colorWedgeTimer = 0;
    if (name !== "settings") return;
    colorPollWedges();
    colorWedgeTimer = setInterval(colorPollWedges, COLOR_WEDGE_POLL_MS);
  });
});
