// The Ingest tab's source grid: the two source kinds (plug-in hosts and capture sources), one card
// per source of the shown kind, and the Help cards of sources this build does not register.
// `refreshSourceGrid` redraws it; draws may overlap, and only the newest one paints.
"use strict";

const SOURCE_KIND_KEY = "velto_source_kind";
const SOURCE_KINDS = ["plugin", "device"];
const SOURCE_SHUT_REASONS = {
  plugin: "No plugin source in this build.",
  device: "No card found. Cards are detected at launch, so restart with one connected.",
};

let sourceGridDraw = 0;

function sourceKindOf(item) {
  return item.requiresPlugin ? "plugin" : "device";
}

function sourceRememberedKind() {
  try {
    const v = localStorage.getItem(SOURCE_KIND_KEY);
    return SOURCE_KINDS.includes(v) ? v : "";
  } catch {
    return "";
  }
}

function sourceRememberKind(kind) {
  try {
    localStorage.setItem(SOURCE_KIND_KEY, kind);
  } catch {
    // Storage off: the choice lasts until the page reloads.
  }
}

// The badge of a readiness value; null for values without one.
function sourceBadge(item) {
  switch (item.readiness) {
    case "ready":
      if (item.requiresPlugin) return { text: "✓ Plugin ready", tone: "ready" };
      if (item.id === "screen") return { text: "✓ Desktop found", tone: "ready" };
      return { text: item.id === "usb" ? "✓ Device found" : "✓ Card found", tone: "ready" };
    case "not-installed":
      return { text: "not installed", tone: "missing" };
    case "app-not-found":
      return { text: "app not found", tone: "missing" };
    case "no-device":
      if (item.id === "screen") return { text: "no desktop found", tone: "missing" };
      return { text: item.id === "usb" ? "no device found" : "no card found", tone: "missing" };
    case "check-failed":
      return { text: "check failed", tone: "failed" };
    default:
      return null;
  }
}

async function refreshSourceGrid() {
  const draw = ++sourceGridDraw;
  let list;
  try {
    list = listOf(await velto.app.ListSources());
  } catch {
    return;
  }
  if (draw !== sourceGridDraw) return;
  pruneHelpCards(list.map((s) => s.id));

  let live = false;
  try {
    const st = await velto.app.GetIngestStatus();
    live = Boolean(st && st.state && st.state !== "idle");
  } catch {
    // A failing status reads as no session.
  }
  if (draw !== sourceGridDraw) return;

  const byKind = { plugin: [], device: [] };
  for (const item of list) byKind[sourceKindOf(item)].push(item);
  const shut = {};
  for (const kind of SOURCE_KINDS) {
    shut[kind] = byKind[kind].length === 0 || byKind[kind].every((s) => s.readiness === "no-device");
  }
  const active = list.find((s) => s.active) || null;

  let kind = sourceRememberedKind() || (active ? sourceKindOf(active) : "plugin");
  const other = kind === "plugin" ? "device" : "plugin";
  if (shut[kind] && !shut[other]) kind = other; // shown, not remembered

  for (const k of SOURCE_KINDS) {
    const button = $(k === "plugin" ? "source-kind-plugin" : "source-kind-device");
    button.setAttribute("aria-pressed", String(k === kind));
    button.classList.toggle("selected", k === kind);
    // Shut kinds keep their hover title, so they are marked rather than disabled.
    button.setAttribute("aria-disabled", String(shut[k]));
    button.classList.toggle("shut", shut[k]);
    if (shut[k]) button.title = SOURCE_SHUT_REASONS[k];
    else button.removeAttribute("title");
    button.querySelector(".kind-count").textContent = String(byKind[k].length);
  }
  const firstShut = SOURCE_KINDS.find((k) => shut[k]);
  const note = $("source-kind-note");
  note.textContent = firstShut ? SOURCE_SHUT_REASONS[firstShut] : "";
  note.hidden = !firstShut;

  sourcePaintCards(byKind[kind], live);
  $("source-grid-error").hidden = !$("source-grid-error").textContent;

  if (active) fillSourcePanel(active);
  else showEmptySourcePanel();
}

function sourcePaintCards(items, live) {
  const grid = $("source-grid");
  const focused = document.activeElement && grid.contains(document.activeElement)
    ? document.activeElement.dataset.sourceId
    : null;
  const cards = items.map((item) => {
    const card = document.createElement("button");
    card.type = "button";
    card.className = "source-card";
    card.dataset.sourceId = item.id;
    card.setAttribute("role", "radio");
    card.setAttribute("aria-checked", String(Boolean(item.active)));
    card.classList.toggle("active", Boolean(item.active));
    card.disabled = live && !item.active;

    const vendor = document.createElement("span");
    vendor.className = "source-vendor";
    vendor.textContent = item.vendor;
    const name = document.createElement("span");
    name.className = "source-name";
    name.textContent = item.displayName;
    card.append(vendor, name);
    const badge = sourceBadge(item);
    if (badge) {
      const b = document.createElement("span");
      b.className = `source-badge ${badge.tone}`;
      b.textContent = badge.text;
      card.append(b);
    }
    card.addEventListener("click", () => sourceChoose(item.id));
    card.addEventListener("keydown", sourceCardKey);
    return card;
  });
  const tabStop = cards.find((c) => c.getAttribute("aria-checked") === "true") || cards.find((c) => !c.disabled);
  for (const c of cards) c.tabIndex = c === tabStop ? 0 : -1;
  grid.replaceChildren(...cards);
  if (focused) {
    const again = cards.find((c) => c.dataset.sourceId === focused && !c.disabled);
    if (again) again.focus();
  }
}

// Arrow keys walk the enabled cards round the grid; Home and End jump to its ends.
function sourceCardKey(ev) {
  const cards = [...$("source-grid").querySelectorAll(".source-card")].filter((c) => !c.disabled);
  const at = cards.indexOf(ev.currentTarget);
  if (at < 0 || cards.length === 0) return;
  let to;
  switch (ev.key) {
    case "ArrowRight":
    case "ArrowDown":
      to = (at + 1) % cards.length;
      break;
    case "ArrowLeft":
    case "ArrowUp":
      to = (at - 1 + cards.length) % cards.length;
      break;
    case "Home":
      to = 0;
      break;
    case "End":
      to = cards.length - 1;
      break;
    default:
      return;
  }
  ev.preventDefault();
  for (const c of cards) c.tabIndex = -1;
  cards[to].tabIndex = 0;
  cards[to].focus();
}

async function sourceChoose(id) {
  const line = $("source-grid-error");
  line.textContent = "";
  line.hidden = true;
  try {
    await velto.app.SwitchSource(id);
  } catch (err) {
    line.textContent = "Cannot select source: " + errorText(err);
    line.hidden = false;
  }
  refreshSourceGrid();
}

function sourceKindClick(kind) {
  const button = $(kind === "plugin" ? "source-kind-plugin" : "source-kind-device");
  if (button.getAttribute("aria-disabled") === "true") return;
  sourceRememberKind(kind);
  refreshSourceGrid();
}

// Runs fn with the new tab's name on every tab change.
function onTabChanged(fn) {
  document.addEventListener("velto:tab-changed", (ev) => fn(ev.detail));
}

onPageReady(() => {
  $("source-kind-plugin").addEventListener("click", () => sourceKindClick("plugin"));
  $("source-kind-device").addEventListener("click", () => sourceKindClick("device"));
  refreshSourceGrid();
});
