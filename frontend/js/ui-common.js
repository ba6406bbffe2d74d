// What every tab shares: the element lookup, the build's page settings, the one confirm dialog,
// range steppers, password reveal, the restart-for-new-hardware buttons, the icon set and the
// page's start-up hooks. All scripts of the page share one global scope, loaded in a fixed order;
// this one comes first.
"use strict";

function $(id) {
  return document.getElementById(id);
}

// The build's settings (documentation site, links out), served by the shell as /velto/config.js.
const PAGE_CONFIG = window.veltoConfig || {};

// An address on the documentation site.
function docsURL(path) {
  return String(PAGE_CONFIG.docsURL || "").replace(/\/+$/, "") + path;
}

// Opens an address in the system browser (a new browser window outside the desktop shell).
function openExternal(url) {
  if (!url) return;
  velto.openURL(url).catch(() => {});
}

// A list that may arrive as null from the core.
function listOf(value) {
  return Array.isArray(value) ? value : [];
}

// The text of a failed call.
function errorText(err) {
  if (err && typeof err.message === "string") return err.message;
  return String(err);
}

// Start-up work of the scripts, run in script order once the page has loaded (app.js).
const pageReadyHooks = [];
function onPageReady(fn) {
  pageReadyHooks.push(fn);
}

const ICONS = {
  eye:
    '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="M2 12s3.6-7 10-7 10 7 10 7-3.6 7-10 7S2 12 2 12z"/><circle cx="12" cy="12" r="3"/></svg>',
  eyeOff:
    '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="M10.6 5.1A10.8 10.8 0 0 1 12 5c6.4 0 10 7 10 7a17.6 17.6 0 0 1-2.7 3.6M6.6 6.6A17.3 17.3 0 0 0 2 12s3.6 7 10 7a9.7 9.7 0 0 0 5.4-1.6"/><path d="M9.9 9.9a3 3 0 0 0 4.2 4.2"/><path d="M3 3l18 18"/></svg>',
  folder:
    '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="M3 6.5A1.5 1.5 0 0 1 4.5 5h4.3l2 2.2h8.7A1.5 1.5 0 0 1 21 8.7v9.8a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 18.5z"/></svg>',
  lock:
    '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><rect x="5" y="11" width="14" height="10" rx="2"/><path d="M8 11V7a4 4 0 0 1 8 0v4"/></svg>',
  copy:
    '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><rect x="9" y="9" width="12" height="12" rx="2"/><path d="M5 15H4a2 2 0 0 1-2-2V4a2 2 0 0 1 2-2h9a2 2 0 0 1 2 2v1"/></svg>',
  // The desktop's symbolic icons of the title bar, drawn on a 16-pixel grid.
  menu:
    '<svg viewBox="0 0 16 16" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" aria-hidden="true"><path d="M2.5 4h11M2.5 8h11M2.5 12h11"/></svg>',
  "window-close":
    '<svg viewBox="0 0 16 16" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" aria-hidden="true"><path d="M4.5 4.5l7 7M11.5 4.5l-7 7"/></svg>',
  "window-minimize":
    '<svg viewBox="0 0 16 16" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" aria-hidden="true"><path d="M4.5 11h7"/></svg>',
};

// ---- Confirm dialog ----------------------------------------------------------------------------
// One modal for the whole page. Questions queue: each waits until the one before is answered, so
// one click can never answer two questions.
let confirmQueue = Promise.resolve();

function confirmAction(title, text, okLabel, options) {
  const opts = options || {};
  const asked = confirmQueue.then(() => showConfirm(title, text, okLabel, opts));
  confirmQueue = asked.catch(() => false);
  return asked;
}

function showConfirm(title, text, okLabel, opts) {
  const dialog = $("confirm-dialog");
  const titleEl = $("confirm-title");
  const ok = $("confirm-ok");
  const cancel = $("confirm-cancel");
  titleEl.textContent = title;
  titleEl.classList.toggle("danger", opts.tone === "danger");
  $("confirm-text").textContent = text;
  ok.textContent = okLabel || "OK";
  const cancelLabel = opts.cancelLabel === undefined ? "Cancel" : opts.cancelLabel;
  cancel.textContent = cancelLabel;
  cancel.hidden = cancelLabel === "";
  return new Promise((resolve) => {
    const finish = (answer) => {
      ok.removeEventListener("click", onOk);
      cancel.removeEventListener("click", onCancel);
      dialog.removeEventListener("cancel", onEscape);
      dialog.removeEventListener("click", onBackdrop);
      if (dialog.open) dialog.close();
      resolve(answer);
    };
    const onOk = () => finish(true);
    const onCancel = () => finish(false);
    const onEscape = (ev) => {
      ev.preventDefault();
      finish(false);
    };
    // The dialog element itself is only the target of a click on its backdrop: its box fills it.
    const onBackdrop = (ev) => {
      if (ev.target === dialog) finish(false);
    };
    ok.addEventListener("click", onOk);
    cancel.addEventListener("click", onCancel);
    dialog.addEventListener("cancel", onEscape);
    dialog.addEventListener("click", onBackdrop);
    dialog.showModal();
    ok.focus();
  });
}

// ---- Range steppers ----------------------------------------------------------------------------
// Every range slider sits between a "−" and a "+" button carrying data-step="-1" or "1". A click
// moves the slider by its step, clamped, and fires its input event so its own handler does the rest.
function wireSteppers(root) {
  for (const button of (root || document).querySelectorAll("button[data-step]")) {
    if (button.dataset.stepWired) continue;
    button.dataset.stepWired = "1";
    button.addEventListener("click", () => {
      const slider = button.parentElement && button.parentElement.querySelector('input[type="range"]');
      if (!slider || slider.disabled) return;
      stepSlider(slider, Number(button.dataset.step) < 0 ? -1 : 1);
    });
  }
}

function stepSlider(slider, direction) {
  const stepAttr = parseFloat(slider.step);
  const step = Number.isFinite(stepAttr) && stepAttr > 0 ? stepAttr : 1;
  const min = parseFloat(slider.min);
  const max = parseFloat(slider.max);
  let value = parseFloat(slider.value) + step * direction;
  if (Number.isFinite(min)) value = Math.max(min, value);
  if (Number.isFinite(max)) value = Math.min(max, value);
  slider.value = step < 1 ? value.toFixed(2) : String(Math.round(value * 1e6) / 1e6);
  slider.dispatchEvent(new Event("input", { bubbles: true }));
}

// ---- Password reveal ---------------------------------------------------------------------------
// Every password field gets a toggle that shows or hides its text; the choice is never stored.
function wirePasswordToggles(root) {
  for (const input of (root || document).querySelectorAll('input[type="password"]')) {
    if (input.dataset.revealWired) continue;
    input.dataset.revealWired = "1";
    const wrap = document.createElement("span");
    wrap.className = "password-wrap";
    input.parentNode.insertBefore(wrap, input);
    wrap.appendChild(input);
    const toggle = document.createElement("button");
    toggle.type = "button";
    toggle.className = "icon-button password-toggle";
    wrap.appendChild(toggle);
    const paint = () => {
      const shown = input.type === "text";
      toggle.innerHTML = shown ? ICONS.eyeOff : ICONS.eye;
      toggle.title = shown ? "Hide" : "Show";
      toggle.setAttribute("aria-label", shown ? "Hide" : "Show");
      toggle.setAttribute("aria-pressed", shown ? "true" : "false");
    };
    toggle.addEventListener("click", () => {
      input.type = input.type === "password" ? "text" : "password";
      paint();
      input.focus();
    });
    paint();
  }
}

// ---- Restart for new hardware ------------------------------------------------------------------
function wireRestartButtons(root) {
  for (const button of (root || document).querySelectorAll("[data-restart]")) {
    if (button.dataset.restartWired) continue;
    button.dataset.restartWired = "1";
    button.addEventListener("click", askRestart);
  }
}

async function askRestart() {
  let live = false;
  try {
    const status = await velto.app.GetIngestStatus();
    live = Boolean(status && status.state && status.state !== "idle");
  } catch (_) {
    live = false;
  }
  const text = live
    ? "Restarting stops the running ingest. Premiere and After Effects find the app again by themselves."
    : "The app closes and opens again. That is the only way to find a card you connected after launch.";
  if (!(await confirmAction("Restart the app?", text, "Restart"))) return;
  velto.app.RestartForNewHardware().catch(() => {});
}
