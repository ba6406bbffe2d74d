// The title bar and the page's start-up: once every script has loaded, the shared controls are
// wired, each script's start-up hook runs, the remembered tab opens, the footer starts and About
// is filled (with the one update check of this launch).
"use strict";

// The window controls a decoration layout such as "appmenu:minimize,maximize,close" asks for:
// the names before the colon sit at the title bar's start, the ones after it at its end, each
// side in the layout's order; a layout without a colon puts everything at the start. Other names
// ("appmenu", "icon", "spacer") take no place here, and neither does "maximize": the window has
// a fixed size, and the desktop's own title bars leave maximise out for such windows.
function parseDecorationLayout(layout) {
  const known = ["close", "minimize"];
  const [start, end = ""] = String(layout || "").split(":");
  const names = (side) =>
    side
      .split(",")
      .map((n) => n.trim())
      .filter((n) => known.includes(n));
  return { start: names(start), end: names(end) };
}

function placeWindowControls(layoutText) {
  const layout = parseDecorationLayout(layoutText);
  const buttons = {};
  for (const b of document.querySelectorAll(".window-button")) {
    buttons[b.dataset.control] = b;
    b.hidden = true;
  }
  for (const side of ["start", "end"]) {
    const box = $("window-controls-" + side);
    for (const name of layout[side]) {
      box.appendChild(buttons[name]);
      buttons[name].hidden = false;
    }
  }
}

// ---- The main menu -----------------------------------------------------------------------------
function menuItems() {
  return [...$("app-menu").querySelectorAll('[role="menuitem"]')];
}

function openMenu() {
  $("app-menu").hidden = false;
  $("app-menu-button").setAttribute("aria-expanded", "true");
  menuItems()[0].focus();
}

function closeMenu(refocus) {
  if ($("app-menu").hidden) return;
  $("app-menu").hidden = true;
  $("app-menu-button").setAttribute("aria-expanded", "false");
  if (refocus) $("app-menu-button").focus();
}

function quitApp() {
  velto.quit().catch(() => {});
}

function initMenu() {
  const menu = $("app-menu");
  const button = $("app-menu-button");
  button.innerHTML = ICONS.menu;
  button.addEventListener("click", () => (menu.hidden ? openMenu() : closeMenu(true)));
  const actions = {
    "menu-about": () => openAbout(),
    "menu-updates": () => openAbout(),
    "menu-quit": quitApp,
  };
  for (const [id, run] of Object.entries(actions)) {
    $(id).addEventListener("click", () => {
      closeMenu(false);
      run();
    });
  }
  menu.addEventListener("keydown", (ev) => {
    const items = menuItems();
    const at = items.indexOf(document.activeElement);
    let next = -1;
    if (ev.key === "ArrowDown") next = (at + 1) % items.length;
    else if (ev.key === "ArrowUp") next = (at + items.length - 1) % items.length;
    else if (ev.key === "Home") next = 0;
    else if (ev.key === "End") next = items.length - 1;
    else if (ev.key === "Escape") {
      ev.preventDefault();
      closeMenu(true);
      return;
    } else if (ev.key === "Tab") {
      closeMenu(false);
      return;
    }
    if (next < 0) return;
    ev.preventDefault();
    items[next].focus();
  });
  // A press anywhere else closes it, as a desktop menu does.
  document.addEventListener(
    "mousedown",
    (ev) => {
      if (!menu.hidden && !menu.contains(ev.target) && !button.contains(ev.target)) closeMenu(false);
    },
    true
  );
  // The desktop's keys for About and Quit. Inside the window the application's own shortcuts
  // take them before the page sees them; in a browser the page answers them itself.
  document.addEventListener("keydown", (ev) => {
    const plain = !ev.altKey && !ev.metaKey && !ev.shiftKey;
    if (ev.key === "F1" && plain && !ev.ctrlKey) {
      ev.preventDefault();
      closeMenu(false);
      openAbout();
    } else if (plain && ev.ctrlKey && (ev.key === "q" || ev.key === "Q")) {
      ev.preventDefault();
      quitApp();
    }
  });
}

function initTitleBar() {
  $("window-close").addEventListener("click", quitApp);
  $("window-minimise").addEventListener("click", () => velto.minimise().catch(() => {}));
  for (const b of document.querySelectorAll(".window-button")) b.innerHTML = ICONS["window-" + b.dataset.control];
  velto
    .decorationLayout()
    .then(placeWindowControls)
    .catch(() => {});
  initMenu();
  Promise.all([velto.app.AppVersion(), velto.app.AppMachine()])
    .then(([version, machine]) => {
      $("app-title").textContent = "Velto Desktop (v" + version + " · " + machine + ")";
      performance.mark("velto:title");
    })
    .catch(() => {});
}

function bootPage() {
  initTitleBar();
  wireRestartButtons(document);
  wireSteppers(document);
  wirePasswordToggles(document);
  for (const hook of pageReadyHooks) {
    try {
      hook();
    } catch (err) {
      console.error("velto: start-up hook failed", err);
    }
  }
  initTabs();
  if (typeof startFooter === "function") startFooter();
  if (typeof initAbout === "function") initAbout();
  // Every control is wired from here on (the load benchmark reads this mark).
  performance.mark("velto:interactive");
}

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", bootPage);
else bootPage();
