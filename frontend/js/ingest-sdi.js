// The SDI input of the Ingest tab: the line naming the card in use, and the "SDI input" dialog
// that edits the stored input settings. The dialog is filled from the stored settings each time
// it opens, so Cancel changes nothing.
"use strict";

const SDI_CHOICES = {
  "sdi-connection": [
    ["auto", "Automatic"],
    ["sdi", "SDI"],
    ["hdmi", "HDMI"],
    ["optical-sdi", "Optical SDI"],
    ["component", "Component"],
    ["composite", "Composite"],
    ["svideo", "S-Video"],
  ],
  "sdi-audio-connection": [
    ["auto", "Automatic"],
    ["embedded", "Embedded in SDI or HDMI"],
    ["aes", "AES/EBU"],
    ["analog", "Analog"],
    ["analog-xlr", "Analog XLR"],
    ["analog-rca", "Analog RCA"],
  ],
  "sdi-pixel-format": [
    ["auto", "Automatic"],
    ["8bit-yuv", "8-bit YUV (4:2:2)"],
    ["10bit-yuv", "10-bit YUV (4:2:2)"],
    ["8bit-bgra", "8-bit BGRA (4:4:4)"],
    ["8bit-argb", "8-bit ARGB (4:4:4)"],
    ["10bit-rgb", "10-bit RGB (4:4:4)"],
  ],
  "sdi-color-space": [
    ["default", "As delivered"],
    ["bt601", "Rec. 601"],
    ["bt709", "Rec. 709"],
    ["bt2020", "Rec. 2020"],
  ],
  "sdi-channels": [
    ["2", "2 channels"],
    ["8", "8 channels"],
    ["16", "16 channels"],
    ["0", "No audio"],
  ],
};
const SDI_SETTING_OF = {
  "sdi-connection": "connection",
  "sdi-audio-connection": "audioConnection",
  "sdi-pixel-format": "pixelFormat",
  "sdi-color-space": "colorSpace",
  "sdi-channels": "channels",
};

let sdiStored = null; // the stored input settings last read
let sdiDevices = [];

function sdiModeUnset() {
  return !sdiStored || !sdiStored.mode || sdiStored.mode === "auto";
}

async function sdiLoad() {
  let stored = null;
  try {
    stored = await velto.app.GetDeckLinkInputSettings();
  } catch {
    // A damaged file: nothing known.
  }
  let devices = [];
  try {
    devices = listOf(await velto.app.ListCaptureDevices());
  } catch {
    devices = [];
  }
  sdiStored = stored;
  sdiDevices = devices;
}

function sdiModeLabel(device, mode) {
  const m = (device.modes || []).find((x) => x.mode === mode);
  return m ? m.label : mode;
}

async function fillSdiBlock() {
  await sdiLoad();
  const line = $("sdi-using");
  const device = sdiStored && sdiDevices.find((d) => d.number === sdiStored.deviceNumber);
  if (!device) {
    line.hidden = true;
    return;
  }
  line.textContent = sdiModeUnset()
    ? "Using " + device.name + ". Pick a resolution in Options."
    : "Using " + device.name + " at " + sdiModeLabel(device, sdiStored.mode) + ".";
  line.hidden = false;
}

function sdiOption(value, text) {
  const o = document.createElement("option");
  o.value = value;
  o.textContent = text;
  return o;
}

function sdiFillModes(deviceNumber, chosen) {
  const select = $("sdi-mode");
  const device = sdiDevices.find((d) => d.number === deviceNumber);
  const first = ingestDetectedLabel ? `Please select (${ingestDetectedLabel} on the input)` : "Please select";
  const options = [sdiOption("", first)];
  for (const m of (device && device.modes) || []) options.push(sdiOption(m.mode, m.label));
  select.replaceChildren(...options);
  select.value = chosen && chosen !== "auto" && options.some((o) => o.value === chosen) ? chosen : "";
  sdiMarkMode();
}

function sdiMarkMode() {
  const select = $("sdi-mode");
  const unset = select.value === "";
  select.classList.toggle("alarm", unset);
  select.setAttribute("aria-invalid", String(unset));
}

async function openSdiDialog() {
  await sdiLoad();
  try {
    await ingestPollFormat(); // "on the input" reads the current signal
  } catch {
    // The first mode entry then reads "Please select".
  }
  const s = sdiStored || {};
  const device = $("sdi-device");
  device.replaceChildren(
    ...(sdiDevices.length
      ? sdiDevices.map((d) => sdiOption(String(d.number), d.name))
      : [sdiOption("0", "No capture input found")])
  );
  device.value = String(s.deviceNumber || 0);
  if (device.selectedIndex < 0) device.selectedIndex = 0;
  for (const [id, choices] of Object.entries(SDI_CHOICES)) {
    const select = $(id);
    select.replaceChildren(...choices.map(([v, t]) => sdiOption(v, t)));
    const want = s[SDI_SETTING_OF[id]];
    select.value = want === undefined || want === "" ? choices[0][0] : String(want);
    if (select.selectedIndex < 0) select.selectedIndex = 0;
  }
  sdiFillModes(Number(device.value), s.mode);
  $("sdi-scale-to-hd").checked = Boolean(s.scaleToHd);
  $("sdi-dialog-error").textContent = "";
  $("sdi-dialog").showModal();
}

function closeSdiDialog() {
  if ($("sdi-dialog").open) $("sdi-dialog").close();
}

async function saveSdiDialog() {
  const settings = {
    deviceNumber: Number($("sdi-device").value) || 0,
    connection: $("sdi-connection").value,
    audioConnection: $("sdi-audio-connection").value,
    mode: $("sdi-mode").value,
    pixelFormat: $("sdi-pixel-format").value,
    colorSpace: $("sdi-color-space").value,
    channels: Number($("sdi-channels").value),
    scaleToHd: $("sdi-scale-to-hd").checked,
  };
  const save = $("sdi-save");
  save.disabled = true;
  try {
    await velto.app.SaveDeckLinkInputSettings(settings);
    $("ingest-form-error").textContent = "";
    closeSdiDialog();
  } catch (err) {
    // The dialog stays open with the choices made, so a refused save loses nothing.
    const text = "Capture input: " + errorText(err);
    $("ingest-form-error").textContent = text;
    $("sdi-dialog-error").textContent = text;
  } finally {
    save.disabled = false;
  }
  fillSdiBlock();
}

onPageReady(() => {
  $("sdi-options").addEventListener("click", openSdiDialog);
  $("sdi-cancel").addEventListener("click", closeSdiDialog);
  $("sdi-save").addEventListener("click", saveSdiDialog);
  $("sdi-device").addEventListener("change", () => sdiFillModes(Number($("sdi-device").value), ""));
  $("sdi-mode").addEventListener("change", sdiMarkMode);
  $("sdi-to-color").addEventListener("click", (ev) => {
    ev.preventDefault();
    closeSdiDialog();
    setActiveTab("settings");
    setSettingsSubtab("color");
  });
  // A click on the backdrop itself closes, as the page's other dialogs do.
  $("sdi-dialog").addEventListener("click", (ev) => {
    if (ev.target === $("sdi-dialog")) closeSdiDialog();
  });
});
