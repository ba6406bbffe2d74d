// The screen source's part of the Ingest tab: the line naming what it captures, and the dialog that
// picks a window or screen (each with a small picture of it now), the sound, the pointer and the
// frame rate. A refused save keeps the dialog open with the user's choices.
"use strict";

let screenStored = null;
let screenTargets = [];

async function screenLoad() {
  try {
    screenStored = await velto.app.GetScreenInputSettings();
  } catch {
    screenStored = null;
  }
}

async function screenLoadTargets() {
  try {
    screenTargets = listOf(await velto.app.ListScreenTargets());
  } catch {
    screenTargets = [];
  }
}

function screenTargetLabel(t) {
  if (t.kind === "portal") return t.title;
  if (t.kind === "monitor") return "Screen " + t.title;
  return t.title || t.app || "Untitled window";
}

async function fillScreenBlock() {
  await screenLoad();
  const line = $("screen-using");
  const id = screenStored && screenStored.target;
  if (!id) {
    line.textContent = "Choose a window or a screen to capture.";
    return;
  }
  await screenLoadTargets();
  const t = screenTargets.find((x) => x.id === id);
  line.textContent = t
    ? "Capturing " + screenTargetLabel(t) + "."
    : "The window or screen you picked is no longer there. Choose another one.";
}

function screenOption(value, text) {
  const o = document.createElement("option");
  o.value = value;
  o.textContent = text;
  return o;
}

function screenChosenTarget() {
  const checked = document.querySelector('#screen-targets input[name="screen-target"]:checked');
  return checked ? screenTargets.find((t) => t.id === checked.value) || null : null;
}

function screenShowChoices() {
  const t = screenChosenTarget();
  $("screen-sound-app-field").hidden = $("screen-sound").value !== "app";
  $("screen-pick-again").hidden = !(t && t.kind === "portal");
}

// A target without a known process cannot send its own sound unless an application is picked.
function screenTargetChanged() {
  const t = screenChosenTarget();
  if (t && !t.pid && $("screen-sound").value === "app" && $("screen-sound-app").value === "0") {
    $("screen-sound").value = "system";
  }
  screenShowChoices();
}

function screenTargetCard(t, chosen) {
  const label = document.createElement("label");
  label.className = "screen-target";
  const input = document.createElement("input");
  input.type = "radio";
  input.name = "screen-target";
  input.value = t.id;
  input.checked = t.id === chosen;
  input.addEventListener("change", screenTargetChanged);
  const img = document.createElement("img");
  img.className = "screen-thumb";
  img.alt = "";
  const title = document.createElement("span");
  title.className = "screen-target-title";
  title.textContent = screenTargetLabel(t);
  const meta = document.createElement("span");
  meta.className = "screen-target-meta";
  meta.textContent =
    t.kind === "portal" ? "The desktop asks which one" : [t.app, t.width + "×" + t.height].filter(Boolean).join(" · ");
  input.setAttribute("aria-label", title.textContent + ", " + meta.textContent);
  label.append(input, img, title, meta);
  if (t.kind !== "portal") {
    velto.app
      .GetScreenTargetPreview(t.id)
      .then((src) => {
        if (typeof src === "string") img.src = src;
      })
      .catch(() => {
        // No picture: the card keeps its black box.
      });
  }
  return label;
}

async function openScreenDialog() {
  await Promise.all([screenLoad(), screenLoadTargets()]);
  let apps = [];
  try {
    apps = listOf(await velto.app.ListSoundApps());
  } catch {
    // No sound server: only the window's own process is offered.
  }
  const s = screenStored || {};
  const list = $("screen-targets");
  list.replaceChildren(...screenTargets.map((t) => screenTargetCard(t, s.target)));
  $("screen-targets-empty").hidden = screenTargets.length > 0;
  if (!list.querySelector("input:checked")) {
    const first = list.querySelector("input");
    if (first) first.checked = true;
  }
  const app = $("screen-sound-app");
  const options = [screenOption("0", "The window's application")];
  for (const a of apps) options.push(screenOption(String(a.pid), (a.name || "Application") + " (" + a.pid + ")"));
  if (s.soundPid && !apps.some((a) => a.pid === s.soundPid)) {
    options.push(screenOption(String(s.soundPid), "Process " + s.soundPid + " (not playing now)"));
  }
  app.replaceChildren(...options);
  app.value = String(s.soundPid || 0);
  $("screen-sound").value = s.sound || "app";
  $("screen-fps").value = String(s.fps === 60 ? 60 : 30);
  $("screen-pointer").checked = s.pointer !== false;
  $("screen-dialog-error").textContent = "";
  if (!s.target) screenTargetChanged();
  screenShowChoices();
  $("screen-dialog").showModal();
}

function closeScreenDialog() {
  if ($("screen-dialog").open) $("screen-dialog").close();
}

async function saveScreenDialog() {
  const t = screenChosenTarget();
  const settings = {
    target: t ? t.id : "",
    sound: $("screen-sound").value,
    soundPid: $("screen-sound").value === "app" ? Number($("screen-sound-app").value) || 0 : 0,
    pointer: $("screen-pointer").checked,
    fps: Number($("screen-fps").value),
  };
  const save = $("screen-save");
  save.disabled = true;
  $("screen-dialog-error").textContent = "";
  try {
    await velto.app.SaveScreenInputSettings(settings);
    $("ingest-form-error").textContent = "";
    closeScreenDialog();
  } catch (err) {
    const text = errorText(err);
    $("ingest-form-error").textContent = text;
    $("screen-dialog-error").textContent = text;
  } finally {
    save.disabled = false;
  }
  fillScreenBlock();
}

async function screenPickAgain() {
  try {
    await velto.app.PickScreenAgain();
    $("screen-dialog-error").textContent = "";
  } catch (err) {
    $("screen-dialog-error").textContent = errorText(err);
  }
}

onPageReady(() => {
  $("screen-options").addEventListener("click", openScreenDialog);
  $("screen-cancel").addEventListener("click", closeScreenDialog);
  $("screen-save").addEventListener("click", saveScreenDialog);
  $("screen-pick-again").addEventListener("click", screenPickAgain);
  $("screen-sound").addEventListener("change", screenShowChoices);
  // A click on the backdrop itself closes, as the page's other dialogs do.
  $("screen-dialog").addEventListener("click", (ev) => {
    if (ev.target === $("screen-dialog")) closeScreenDialog();
  });
});
