// The Settings tab: its sub-tabs, the host plug-in installation list and the safety limits.
// Everything shown is read from the core; the limits take hold at the next session start.
"use strict";

const SETTINGS_SUBTABS = ["plugins", "safety", "performance", "color"];
const PLUGIN_GROUP_NAMES = { "adobe-mediacore": "Adobe Premiere & After Effects" };
const PLUGIN_GROUP_GUIDES = { "adobe-mediacore": "/en/desktop/premiere", resolve: "/en/desktop/resolve" };
const PLUGIN_GROUP_TEXTS = {
  "adobe-mediacore":
    "A native Mercury Transmit plugin, so both hosts hand it the program output with sound and scrubbing.",
  resolve: "A native OpenFX plugin that forwards the image untouched, so it taps the node graph at any point you place it.",
};
const SAVED_SHOWN_MS = 2000;

let pluginListDraw = 0;

function setSettingsSubtab(name) {
  if (!SETTINGS_SUBTABS.includes(name)) return;
  for (const n of SETTINGS_SUBTABS) {
    const tab = $(`settings-tab-${n}`);
    tab.setAttribute("aria-selected", String(n === name));
    tab.tabIndex = n === name ? 0 : -1;
    $(`settings-panel-${n}`).hidden = n !== name;
  }
}

// Shows "Saved ✓" beside a save button for two seconds.
function flashSaved(id) {
  const note = $(id);
  clearTimeout(note.savedTimer);
  note.textContent = "Saved ✓";
  note.hidden = false;
  note.savedTimer = setTimeout(() => {
    note.hidden = true;
    note.textContent = "";
  }, SAVED_SHOWN_MS);
}

// Arrow keys move between the sub-tabs, as in a tab list.
function settingsSubtabKey(ev) {
  const at = SETTINGS_SUBTABS.indexOf(ev.currentTarget.dataset.subtab);
  let to;
  if (ev.key === "ArrowRight") to = (at + 1) % SETTINGS_SUBTABS.length;
  else if (ev.key === "ArrowLeft") to = (at - 1 + SETTINGS_SUBTABS.length) % SETTINGS_SUBTABS.length;
  else if (ev.key === "Home") to = 0;
  else if (ev.key === "End") to = SETTINGS_SUBTABS.length - 1;
  else return;
  ev.preventDefault();
  setSettingsSubtab(SETTINGS_SUBTABS[to]);
  $(`settings-tab-${SETTINGS_SUBTABS[to]}`).focus();
}

// --- Plugin Sources ---

function pluginListMessage(text) {
  const p = document.createElement("p");
  p.className = "plugin-list-message";
  p.textContent = text;
  return p;
}

async function drawPluginList() {
  const draw = ++pluginListDraw;
  const list = $("plugin-list");
  let sources;
  try {
    sources = listOf(await velto.app.ListSources());
  } catch {
    if (draw === pluginListDraw) list.replaceChildren(pluginListMessage("Backend not ready."));
    return;
  }
  const groups = new Map();
  for (const s of sources) {
    if (!s.requiresPlugin) continue;
    const key = s.pluginGroup || s.id;
    if (!groups.has(key)) groups.set(key, []);
    groups.get(key).push(s);
  }
  if (groups.size === 0) {
    if (draw === pluginListDraw) list.replaceChildren(pluginListMessage("No sources."));
    return;
  }
  const rows = await Promise.all([...groups].map(([key, members]) => pluginRow(key, members)));
  if (draw === pluginListDraw) list.replaceChildren(...rows);
}

function pluginGroupName(key, members) {
  if (PLUGIN_GROUP_NAMES[key]) return PLUGIN_GROUP_NAMES[key];
  if (members.length === 1) return members[0].displayName;
  return members[0].vendor;
}

async function pluginRow(key, members) {
  const row = document.createElement("div");
  row.className = "plugin-row";
  row.dataset.group = key;

  const text = document.createElement("div");
  text.className = "plugin-row-text";
  const name = document.createElement("h3");
  name.textContent = pluginGroupName(key, members);
  const desc = document.createElement("p");
  desc.className = "plugin-row-desc";
  desc.textContent = PLUGIN_GROUP_TEXTS[key] || "";
  if (PLUGIN_GROUP_GUIDES[key]) {
    const guide = document.createElement("a");
    guide.href = "#";
    guide.className = "plugin-guide";
    guide.textContent = "Read the guide";
    guide.addEventListener("click", (ev) => {
      ev.preventDefault();
      openExternal(docsURL(PLUGIN_GROUP_GUIDES[key]));
    });
    if (desc.textContent) desc.append(" ");
    desc.append(guide);
  }
  text.append(name, desc);

  const status = document.createElement("span");
  status.className = "plugin-status";
  status.setAttribute("role", "status");
  const side = document.createElement("div");
  side.className = "plugin-row-side";
  side.append(status);
  row.append(text, side);

  let found = null;
  let failed = false;
  for (const s of members) {
    try {
      const installs = listOf(await velto.app.DetectSourceInstallations(s.id));
      if (!found && installs.length) found = { id: s.id, installation: installs[0] };
    } catch {
      failed = true;
    }
  }
  if (!found) {
    status.textContent = failed ? "Check failed" : "Host application not detected";
    status.className = "plugin-status " + (failed ? "failed" : "missing");
    return row;
  }
  let installed = false;
  try {
    installed = Boolean(await velto.app.IsSourcePluginInstalled(found.id, found.installation));
  } catch {
    installed = false;
  }
  status.textContent = installed ? "✓ installed" : "not installed";
  status.className = "plugin-status " + (installed ? "ready" : "missing");

  const button = document.createElement("button");
  button.type = "button";
  button.className = installed ? "btn" : "btn primary";
  button.textContent = installed ? "Uninstall" : "Install";
  button.setAttribute("aria-label", `${button.textContent} ${name.textContent}`);
  button.addEventListener("click", async () => {
    const label = button.textContent;
    button.disabled = true;
    button.textContent = installed ? "Uninstalling…" : "Installing…";
    try {
      if (installed) await velto.app.UninstallSourcePlugin(found.id, found.installation);
      else await velto.app.InstallSourcePlugin(found.id, found.installation);
    } catch (err) {
      button.disabled = false;
      button.textContent = label;
      status.textContent = "Operation failed: " + errorText(err);
      status.className = "plugin-status failed";
      return;
    }
    await drawPluginList();
    // The installation changes the source cards' readiness too.
    refreshSourceGrid();
  });
  side.append(button);
  return row;
}

// --- Safety ---

const SAFETY_LIMITS = [
  { key: "autoStopHours", toggle: "safety-hours-on", slider: "safety-hours", value: "safety-hours-value", unit: " h" },
  {
    key: "autoStopSourceGoneMin",
    toggle: "safety-gone-on",
    slider: "safety-gone",
    value: "safety-gone-value",
    unit: " min",
  },
];

function safetyShow() {
  for (const l of SAFETY_LIMITS) {
    const on = $(l.toggle).checked;
    $(l.slider).disabled = !on;
    $(l.slider).closest(".range-row").classList.toggle("off", !on);
    $(l.value).textContent = $(l.slider).value + l.unit;
  }
}

async function loadSafety() {
  let s;
  try {
    s = await velto.app.GetAppSettings();
  } catch {
    return;
  }
  for (const l of SAFETY_LIMITS) {
    const v = Number(s && s[l.key]) || 0;
    $(l.toggle).checked = v > 0;
    if (v > 0) $(l.slider).value = String(v);
  }
  safetyShow();
}

async function saveSafety() {
  const out = {};
  for (const l of SAFETY_LIMITS) out[l.key] = $(l.toggle).checked ? parseInt($(l.slider).value, 10) || 0 : 0;
  try {
    await velto.app.SaveAppSettings(out);
  } catch {
    return; // the fields keep what the user entered
  }
  flashSaved("safety-saved");
}

// Where the stream key is kept, when that is a file rather than the keyring.
function showKeyNotice() {
  velto.app
    .StreamKeyNotice()
    .then((text) => {
      $("settings-key-note").textContent = text ? "⚠ " + text : "";
      $("settings-key-note").hidden = !text;
    })
    .catch(() => {});
}

onPageReady(() => {
  for (const n of SETTINGS_SUBTABS) {
    const tab = $(`settings-tab-${n}`);
    tab.addEventListener("click", () => setSettingsSubtab(n));
    tab.addEventListener("keydown", settingsSubtabKey);
  }
  setSettingsSubtab("plugins");
  for (const l of SAFETY_LIMITS) {
    $(l.toggle).addEventListener("change", safetyShow);
    $(l.slider).addEventListener("input", safetyShow);
  }
  $("safety-save").addEventListener("click", saveSafety);
  onTabChanged((name) => {
    if (name !== "settings") return;
    drawPluginList();
    showKeyNotice();
  });
  safetyShow();
  drawPluginList();
  showKeyNotice();
  loadSafety();
});
