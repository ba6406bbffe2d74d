// The footer: built once from a list of rows, each polled at its own interval by one 500 ms timer.
// A row is never polled while its previous call is open; a failed call or a mapping that answers
// nothing hides the row; only text that changed is written.
"use strict";

const FOOTER_TICK_MS = 500;
let footerTicks = 0;
let footerTimer = 0;

const footerNumber = new Intl.NumberFormat("en-US");

function footerVideoRate(kbps) {
  const v = Number(kbps) || 0;
  if (v <= 0) return "—";
  if (v >= 1000) return (v / 1000).toFixed(1) + " Mbit/s";
  return Math.round(v) + " kbit/s";
}

const FOOTER_ROWS = [
  {
    id: "system",
    label: "System",
    interval: 1500,
    call: () => velto.app.GetSystemStats(),
    fields: [
      { id: "cpu", name: "CPU" },
      { id: "appCpu", name: "App CPU" },
      { id: "ram", name: "RAM" },
      { id: "appRam", name: "App RAM" },
    ],
    end: () => {
      const button = document.createElement("button");
      button.type = "button";
      button.className = "btn small danger";
      button.textContent = "Close App";
      button.title = "Quit Velto Desktop";
      button.addEventListener("click", () => velto.quit().catch(() => {}));
      return button;
    },
    map: (s) => {
      if (!s) return null;
      const cpu = Math.round(Number(s.cpuPercent) || 0);
      return {
        cpu: { text: cpu + "%", tone: cpu >= 85 ? "bad" : cpu >= 60 ? "warn" : "" },
        appCpu: { text: Math.round(Number(s.appCpuPercent) || 0) + "%" },
        ram: {
          text:
            ((Number(s.memUsedMB) || 0) / 1024).toFixed(1) +
            "/" +
            Math.round((Number(s.memTotalMB) || 0) / 1024) +
            " GB",
        },
        appRam: { text: Math.round(Number(s.appMemMB) || 0) + " MB" },
      };
    },
  },
  {
    id: "ingest",
    label: "Ingest",
    interval: 1000,
    call: () => velto.app.GetIngestStatus(),
    dot: true,
    fields: [
      { id: "res", name: "Res" },
      { id: "fps", name: "FPS" },
      { id: "video", name: "Video" },
      { id: "audio", name: "Audio" },
      { id: "level", name: "Level", meter: true },
      { id: "dropped", name: "Dropped" },
    ],
    map: (st) => {
      if (!st || !st.state || st.state === "idle") return null;
      const peak = Math.max(Number(st.audioPeakL) || 0, Number(st.audioPeakR) || 0);
      const dropped = Number(st.framesDropped) || 0;
      const audio = Number(st.audioKbps) || 0;
      return {
        dot: st.state === "streaming" ? "streaming" : st.state === "error" ? "error" : "",
        res: { text: st.width ? st.width + "×" + st.height + (st.scaled ? " (downscaling)" : "") : "—" },
        fps: { text: st.fpsLabel || "—" },
        video: { text: footerVideoRate(st.videoKbps) },
        audio: { text: audio > 0 ? Math.round(audio) + " kbps" : "—" },
        level: { width: Math.min(100, peak * 100) },
        dropped: { text: footerNumber.format(dropped), tone: dropped > 0 ? "warn" : "" },
      };
    },
  },
];

function buildFooterRow(row) {
  const el = document.createElement("div");
  el.className = "footer-row";
  el.dataset.row = row.id;
  el.hidden = row.id !== "system";
  const label = document.createElement("span");
  label.className = "footer-label";
  if (row.dot) {
    row.dotEl = document.createElement("span");
    row.dotEl.className = "status-dot";
    row.dotEl.setAttribute("aria-hidden", "true");
    label.append(row.dotEl, " ");
    label.style.display = "inline-flex";
    label.style.alignItems = "center";
    label.style.gap = "6px";
  }
  label.append(row.label);
  el.appendChild(label);
  row.values = {};
  for (const field of row.fields) {
    const wrap = document.createElement("span");
    wrap.className = "footer-field";
    wrap.dataset.field = field.id;
    const name = document.createElement("span");
    name.className = "footer-name";
    name.textContent = field.name;
    wrap.appendChild(name);
    if (field.meter) {
      const meter = document.createElement("span");
      meter.className = "level-meter";
      const fill = document.createElement("span");
      fill.className = "level-fill";
      fill.style.display = "block";
      meter.appendChild(fill);
      wrap.appendChild(meter);
      row.values[field.id] = fill;
    } else {
      const value = document.createElement("span");
      value.className = "footer-value";
      value.textContent = "—";
      wrap.appendChild(value);
      row.values[field.id] = value;
    }
    el.appendChild(wrap);
  }
  if (row.end) {
    const end = row.end();
    end.classList.add("footer-end");
    el.appendChild(end);
  }
  row.el = el;
  row.busy = false;
  return el;
}

function paintFooterRow(row, mapped) {
  if (!mapped) {
    row.el.hidden = true;
    return;
  }
  row.el.hidden = false;
  if (row.dotEl) {
    const cls = "status-dot" + (mapped.dot ? " " + mapped.dot : "");
    if (row.dotEl.className !== cls) row.dotEl.className = cls;
  }
  for (const field of row.fields) {
    const v = mapped[field.id];
    const el = row.values[field.id];
    if (!v || !el) continue;
    if (field.meter) {
      const width = v.width.toFixed(1) + "%";
      if (el.style.width !== width) el.style.width = width;
      continue;
    }
    if (el.textContent !== v.text) el.textContent = v.text;
    const cls = "footer-value" + (v.tone ? " " + v.tone : "");
    if (el.className !== cls) el.className = cls;
  }
}

function pollFooterRow(row) {
  if (row.busy) return;
  row.busy = true;
  let call;
  try {
    call = Promise.resolve(row.call());
  } catch (err) {
    call = Promise.reject(err);
  }
  call
    .then(
      (answer) => paintFooterRow(row, row.map(answer)),
      () => paintFooterRow(row, null)
    )
    .finally(() => {
      row.busy = false;
    });
}

function footerTick() {
  for (const row of FOOTER_ROWS) {
    const every = Math.max(1, Math.round(row.interval / FOOTER_TICK_MS));
    if (footerTicks % every === 0) pollFooterRow(row);
  }
  footerTicks++;
}

function startFooter() {
  const footer = $("footer");
  for (const row of FOOTER_ROWS) footer.appendChild(buildFooterRow(row));
  footerTick();
  footerTimer = setInterval(footerTick, FOOTER_TICK_MS);
}
