// The tab bar: four tabs with the remembered choice, and the monitoring application's download
// button. Every change fires the page event "velto:tab-changed" with the new tab's name.
"use strict";

const TAB_NAMES = ["ingest", "download", "settings", "help"];
const TAB_STORAGE_KEY = "velto_active_tab";
let activeTab = "";

function storedTab() {
  try {
    const stored = localStorage.getItem(TAB_STORAGE_KEY);
    return TAB_NAMES.includes(stored) ? stored : "ingest";
  } catch (_) {
    return "ingest";
  }
}

function setActiveTab(name) {
  if (!TAB_NAMES.includes(name)) return;
  activeTab = name;
  try {
    localStorage.setItem(TAB_STORAGE_KEY, name);
  } catch (_) {
    // Storage may be unavailable; the choice then lasts for this page only.
  }
  for (const tab of TAB_NAMES) {
    const selected = tab === name;
    const button = $("tab-" + tab);
    button.setAttribute("aria-selected", selected ? "true" : "false");
    button.classList.toggle("active", selected);
    $("section-" + tab).hidden = !selected;
  }
  document.dispatchEvent(new CustomEvent("velto:tab-changed", { detail: name }));
}

function initTabs() {
  const buttons = TAB_NAMES.map((tab) => $("tab-" + tab));
  buttons.forEach((button, i) => {
    button.addEventListener("click", () => setActiveTab(button.dataset.tab));
    // Arrow keys walk the tabs as well; every tab also stays in the Tab order.
    button.addEventListener("keydown", (ev) => {
      let next = -1;
      if (ev.key === "ArrowRight") next = (i + 1) % buttons.length;
      else if (ev.key === "ArrowLeft") next = (i + buttons.length - 1) % buttons.length;
      else if (ev.key === "Home") next = 0;
      else if (ev.key === "End") next = buttons.length - 1;
      if (next < 0) return;
      ev.preventDefault();
      buttons[next].focus();
      setActiveTab(buttons[next].dataset.tab);
    });
  });

  const appButton = $("monitor-app-button");
  const appName = PAGE_CONFIG.monitorAppName || "";
  appButton.textContent = appName + " · Download App";
  appButton.title = appName + " · Download App";
  appButton.addEventListener("click", () => openExternal(PAGE_CONFIG.monitorAppURL));

  setActiveTab(storedTab());
}
