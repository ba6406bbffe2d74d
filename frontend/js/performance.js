// The Performance panel: how the stream adapts to the network (three presets or fine-tuned floor
// and start) and the encoder preset. It takes hold at the next session start.
"use strict";

const PERF_PRESETS = {
  adaptive: { congestionControl: "gcc", minBitratePct: 20, startBitratePct: 100 },
  constant: { congestionControl: "disabled", minBitratePct: 100, startBitratePct: 100 },
  robust: { congestionControl: "gcc", minBitratePct: 25, startBitratePct: 75 },
};
const PERF_ENCODERS = [
  ["veryfast", "Best quality"],
  ["superfast", "Balanced"],
  ["ultrafast", "Fastest"],
];

let perfCongestion = "gcc";

function perfShow() {
  const floor = parseInt($("perf-floor").value, 10);
  const start = parseInt($("perf-start").value, 10);
  $("perf-floor-value").textContent = `${floor}%`;
  $("perf-start-value").textContent = `${start}%`;
  const adaptive = perfCongestion === "gcc";
  for (const id of ["perf-floor", "perf-start"]) {
    $(id).disabled = !adaptive;
    $(id).closest(".range-row").classList.toggle("off", !adaptive);
  }
  for (const [name, p] of Object.entries(PERF_PRESETS)) {
    const match =
      p.congestionControl === perfCongestion && p.minBitratePct === floor && p.startBitratePct === start;
    const button = $(`perf-preset-${name}`);
    button.classList.toggle("selected", match);
    button.setAttribute("aria-pressed", String(match));
  }
}

function perfLoadValues(s) {
  perfCongestion = s.congestionControl || "gcc";
  $("perf-floor").value = String(s.minBitratePct || 20);
  $("perf-start").value = String(s.startBitratePct || 100);
  perfShow();
}

async function loadPerformance() {
  let s;
  try {
    s = await velto.app.GetPerformanceSettings();
  } catch {
    perfLoadValues(PERF_PRESETS.adaptive);
    return;
  }
  s = s || {};
  perfLoadValues(s);
  if (s.encoderPreset && PERF_ENCODERS.some(([v]) => v === s.encoderPreset)) {
    $("perf-encoder").value = s.encoderPreset;
  }
}

async function savePerformance() {
  const floor = parseInt($("perf-floor").value, 10);
  const start = parseInt($("perf-start").value, 10);
  try {
    await velto.app.SavePerformanceSettings({
      congestionControl: perfCongestion,
      minBitratePct: Number.isFinite(floor) ? floor : 20,
      startBitratePct: Number.isFinite(start) ? start : 100,
      encoderPreset: $("perf-encoder").value,
    });
  } catch {
    return; // the fields keep what the user entered
  }
  flashSaved("perf-saved");
}

onPageReady(() => {
  $("perf-encoder").replaceChildren(
    ...PERF_ENCODERS.map(([v, t]) => {
      const o = document.createElement("option");
      o.value = v;
      o.textContent = t;
      return o;
    })
  );
  for (const name of Object.keys(PERF_PRESETS)) {
    $(`perf-preset-${name}`).addEventListener("click", () => perfLoadValues(PERF_PRESETS[name]));
  }
  for (const id of ["perf-floor", "perf-start"]) $(id).addEventListener("input", perfShow);
  $("perf-save").addEventListener("click", savePerformance);
  perfShow();
  loadPerformance();
});
