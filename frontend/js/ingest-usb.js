// The USB capture input of the Ingest tab: the line naming the device in use, and the "USB capture"
// dialog that edits the stored input settings (device, mode, sound input). Devices come and go
// while the program runs: the dialog's lists follow them while it is open. The dialog is filled
// from the stored settings each time it opens, so Cancel changes nothing.
"use strict";

const USB_DEVICES_EVERY_MS = 2000;

let usbStored = null; // the stored input settings last read
let usbDevices = [];
let usbInputs = [];
let usbDialogPoller = 0;

async function usbLoad() {
  let stored = null;
  try {
    stored = await velto.app.GetUsbInputSettings();
  } catch {
    // A damaged file: nothing known.
  }
  let devices = [];
  try {
    devices = listOf(await velto.app.ListUsbDevices());
  } catch {
    devices = [];
  }
  let inputs = [];
  try {
    inputs = listOf(await velto.app.ListUsbAudioInputs());
  } catch {
    inputs = [];
  }
  usbStored = stored || {};
  usbDevices = devices;
  usbInputs = inputs;
}

// The device the settings pick: the stored one, or the first when none is stored.
function usbChosenDevice(stored) {
  if (!stored.device) return usbDevices[0] || null;
  return usbDevices.find((d) => d.id === stored.device) || null;
}

function usbModeText(m) {
  return `${m.label} (${m.format})`;
}

async function fillUsbBlock() {
  await usbLoad();
  const line = $("usb-using");
  const device = usbChosenDevice(usbStored);
  if (!device) {
    line.textContent = usbDevices.length || usbStored.device ? "The chosen device is not connected." : "No USB capture device is connected.";
    line.hidden = false;
    return;
  }
  const mode = (device.modes || []).find((m) => m.key === usbStored.mode) || (device.modes || [])[0];
  line.textContent = "Using " + device.name + (mode ? " at " + usbModeText(mode) : "") + ".";
  line.hidden = false;
}

function usbOption(value, text) {
  const o = document.createElement("option");
  o.value = value;
  o.textContent = text;
  return o;
}

function usbFillDevices(chosen) {
  const select = $("usb-device");
  const options = usbDevices.length
    ? [usbOption("", "First device found"), ...usbDevices.map((d) => usbOption(d.id, d.name))]
    : [usbOption("", "No capture device found")];
  // A stored device that is unplugged now stays choosable, so that a save keeps it.
  if (chosen && !usbDevices.some((d) => d.id === chosen)) options.push(usbOption(chosen, "Not connected: " + chosen));
  select.replaceChildren(...options);
  select.value = chosen || "";
}

function usbFillModes(deviceId, chosen) {
  const select = $("usb-mode");
  const device = deviceId ? usbDevices.find((d) => d.id === deviceId) : usbDevices[0];
  const options = [usbOption("", "Best mode")];
  for (const m of (device && device.modes) || []) options.push(usbOption(m.key, usbModeText(m)));
  if (chosen && !options.some((o) => o.value === chosen)) options.push(usbOption(chosen, chosen));
  select.replaceChildren(...options);
  select.value = chosen || "";
}

function usbFillInputs(chosen) {
  const select = $("usb-audio");
  const options = [usbOption("auto", "The device's own input"), usbOption("none", "No sound")];
  for (const i of usbInputs) options.push(usbOption(i.id, i.name));
  if (chosen && !options.some((o) => o.value === chosen)) options.push(usbOption(chosen, "Not available: " + chosen));
  select.replaceChildren(...options);
  select.value = chosen || "auto";
}

// While the dialog is open, devices plugged in or out appear and leave; the choices made stay.
async function usbRefreshDialog() {
  if (!$("usb-dialog").open) return;
  const before = JSON.stringify([usbDevices, usbInputs]);
  await usbLoad();
  if (!$("usb-dialog").open || JSON.stringify([usbDevices, usbInputs]) === before) return;
  const device = $("usb-device").value;
  const mode = $("usb-mode").value;
  const audio = $("usb-audio").value;
  usbFillDevices(device);
  usbFillModes(device, mode);
  usbFillInputs(audio);
}

async function openUsbDialog() {
  await usbLoad();
  const s = usbStored || {};
  usbFillDevices(s.device || "");
  usbFillModes(s.device || "", s.mode || "");
  usbFillInputs(s.audio || "auto");
  $("usb-dialog-error").textContent = "";
  $("usb-dialog").showModal();
  clearInterval(usbDialogPoller);
  usbDialogPoller = setInterval(usbRefreshDialog, USB_DEVICES_EVERY_MS);
}

function closeUsbDialog() {
  clearInterval(usbDialogPoller);
  usbDialogPoller = 0;
  if ($("usb-dialog").open) $("usb-dialog").close();
}

async function saveUsbDialog() {
  const settings = { device: $("usb-device").value, mode: $("usb-mode").value, audio: $("usb-audio").value };
  const save = $("usb-save");
  save.disabled = true;
  try {
    await velto.app.SaveUsbInputSettings(settings);
    $("ingest-form-error").textContent = "";
    closeUsbDialog();
  } catch (err) {
    // The dialog stays open with the choices made, so a refused save loses nothing.
    const text = "Capture input: " + errorText(err);
    $("ingest-form-error").textContent = text;
    $("usb-dialog-error").textContent = text;
  } finally {
    save.disabled = false;
  }
  fillUsbBlock();
}

onPageReady(() => {
  $("usb-options").addEventListener("click", openUsbDialog);
  $("usb-cancel").addEventListener("click", closeUsbDialog);
  $("usb-save").addEventListener("click", saveUsbDialog);
  $("usb-device").addEventListener("change", () => usbFillModes($("usb-device").value, ""));
  $("usb-dialog").addEventListener("close", () => clearInterval(usbDialogPoller));
  // A click on the backdrop itself closes, as the page's other dialogs do.
  $("usb-dialog").addEventListener("click", (ev) => {
    if (ev.target === $("usb-dialog")) closeUsbDialog();
  });
});
