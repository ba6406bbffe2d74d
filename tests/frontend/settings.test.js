// The Settings tab against the real core: the plug-in installation into a private host folder,
// the safety limits, the performance presets and the colour correction, checked through the files
// the core stores, its answers and the picture it makes of the plug-in stand-in's frames.
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { startStack } = require("./fixture");

const KEY = "live_settings_key";

let stack;
let page;

before(async () => {
  stack = await startStack("settings", {
    endpointArgs: ["--token", KEY],
    // A Premiere Pro and an After Effects host in the private applications folder.
    beforeLoad: ({ dirs }) => {
      const premiere = path.join(dirs.apps, "Adobe Premiere Pro 2025/Contents");
      fs.mkdirSync(premiere, { recursive: true });
      fs.writeFileSync(
        path.join(premiere, "Application.xml"),
        '<?xml version="1.0"?><Application><Plugins APIVersion="8.0"/></Application>'
      );
      fs.mkdirSync(path.join(dirs.apps, "Adobe After Effects 2025"), { recursive: true });
    },
  });
  page = stack.page;
});

after(async () => {
  if (stack) await stack.stop();
});

const text = (sel) => page.locator(sel).textContent();
const visible = (sel) => page.locator(sel).isVisible();
const stored = (name) => JSON.parse(fs.readFileSync(path.join(stack.dirs.home, ".velto-monitor", name), "utf8"));

async function eventually(fn, what, timeoutMs = 30000) {
  const until = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await fn();
    if (last) return last;
    if (Date.now() > until) assert.fail(`${what}: still ${JSON.stringify(last)}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

async function openSubtab(name) {
  await page.click("#tab-settings");
  await page.click("#settings-tab-" + name);
}

async function pluginRow() {
  await page.waitForSelector("#plugin-list .plugin-row");
  return page.$$eval("#plugin-list .plugin-row", (rows) =>
    rows.map((r) => ({
      name: r.querySelector("h3").textContent,
      status: r.querySelector(".plugin-status").textContent,
      buttons: [...r.querySelectorAll("button")].map((b) => b.textContent),
    }))
  );
}

test("plug-ins: one row for both Adobe hosts; install, uninstall, a failure in the row, no host", async () => {
  // The list drawn at load and again on entering the tab ends with one row per group.
  await openSubtab("plugins");
  await eventually(async () => (await pluginRow())[0].buttons.length === 1, "the row's button");
  assert.deepEqual(await pluginRow(), [
    { name: "Adobe Premiere & After Effects", status: "not installed", buttons: ["Install"] },
  ]);
  assert.equal(await page.locator(".plugin-guide").textContent(), "Read the guide");

  const bundle = path.join(stack.dirs.data, "Adobe/Common/Plug-ins/8.0/MediaCore/veltoTransmit.bundle");
  await page.click("#plugin-list button");
  await eventually(async () => (await pluginRow())[0].status === "✓ installed", "installed");
  assert.deepEqual((await pluginRow())[0].buttons, ["Uninstall"]);
  assert.ok(fs.existsSync(path.join(bundle, "Contents")), "the bundle on disk");
  assert.equal((await stack.call("ListSources")).find((s) => s.id === "premiere").readiness, "ready");
  await stack.shot("settings-plugins-installed");

  await page.click("#plugin-list button");
  await eventually(async () => (await pluginRow())[0].status === "not installed", "removed");
  assert.ok(!fs.existsSync(bundle));

  // A plug-in folder that cannot be made: the row says why and the button comes back.
  fs.rmSync(path.join(stack.dirs.data, "Adobe/Common/Plug-ins/8.0"), { recursive: true, force: true });
  fs.writeFileSync(path.join(stack.dirs.data, "Adobe/Common/Plug-ins/8.0"), "not a folder");
  await page.click("#plugin-list button");
  await eventually(async () => (await pluginRow())[0].status.startsWith("Operation failed: "), "failure shown");
  const button = page.locator("#plugin-list button");
  assert.equal(await button.textContent(), "Install");
  assert.ok(await button.isEnabled());
  await stack.shot("settings-plugins-failed");

  for (const host of fs.readdirSync(stack.dirs.apps)) fs.rmSync(path.join(stack.dirs.apps, host), { recursive: true });
  await page.click("#tab-help");
  await openSubtab("plugins");
  await eventually(async () => (await pluginRow())[0].status === "Host application not detected", "no host");
  assert.deepEqual((await pluginRow())[0].buttons, []);
});

test("safety: stored zeros show the switches off at their initial values; saving stores what is on", async () => {
  await openSubtab("safety");
  assert.ok(!(await page.locator("#safety-hours-on").isChecked()));
  assert.ok(await page.locator("#safety-hours").isDisabled());
  assert.equal(await text("#safety-hours-value"), "8 h");
  assert.equal(await text("#safety-gone-value"), "10 min");
  // The steppers of a disabled slider do nothing.
  await page.click("#settings-panel-safety [aria-label='Longer run time']");
  assert.equal(await text("#safety-hours-value"), "8 h");

  await page.locator("#safety-hours-on").check({ force: true });
  assert.ok(await page.locator("#safety-hours").isEnabled());
  await page.click("#safety-save");
  await eventually(async () => (await text("#safety-saved")) === "Saved ✓", "Saved ✓");
  assert.deepEqual(stored("app-settings.json"), { autoStopHours: 8, autoStopSourceGoneMin: 0 });
  await eventually(async () => !(await visible("#safety-saved")), "Saved ✓ goes after two seconds", 5000);

  // Stored limits come back as switches on with their values.
  assert.equal(await stack.call("SaveAppSettings", { autoStopHours: 3, autoStopSourceGoneMin: 25 }), null);
  await stack.open();
  await openSubtab("safety");
  await eventually(async () => (await text("#safety-gone-value")) === "25 min", "stored minutes");
  assert.ok(await page.locator("#safety-gone-on").isChecked());
  assert.equal(await text("#safety-hours-value"), "3 h");
  await page.locator("#safety-gone-on").uncheck({ force: true });
  await page.click("#safety-save");
  await eventually(async () => (await text("#safety-saved")) === "Saved ✓", "Saved ✓");
  assert.deepEqual(stored("app-settings.json"), { autoStopHours: 3, autoStopSourceGoneMin: 0 });
  await stack.shot("settings-safety");
});

test("performance: presets load their values, the matching one is lit, fixed bitrate locks the sliders", async () => {
  const lit = () =>
    page.$$eval(".preset", (ps) => ps.filter((p) => p.getAttribute("aria-pressed") === "true").map((p) => p.id));
  await openSubtab("performance");
  assert.deepEqual(await lit(), ["perf-preset-adaptive"]);

  await page.click("#perf-preset-constant");
  assert.deepEqual(await lit(), ["perf-preset-constant"]);
  assert.ok(await page.locator("#perf-floor").isDisabled());
  assert.ok(await page.locator("#perf-start").isDisabled());
  await page.click("#perf-save");
  await eventually(async () => (await text("#perf-saved")) === "Saved ✓", "Saved ✓");
  assert.deepEqual(stored("performance-settings.json"), {
    congestionControl: "disabled",
    minBitratePct: 100,
    startBitratePct: 100,
    encoderPreset: "veryfast",
  });

  // Loaded from the core: the stored values light "Constant" and keep the sliders locked.
  await stack.open();
  await openSubtab("performance");
  await eventually(async () => (await lit()).join() === "perf-preset-constant", "Constant lit after load");
  assert.ok(await page.locator("#perf-floor").isDisabled());

  await page.selectOption("#perf-encoder", "ultrafast");
  await page.click("#perf-preset-adaptive");
  assert.equal(await page.locator("#perf-encoder").inputValue(), "ultrafast", "a preset keeps the encoder");
  await page.fill("#perf-floor", "25");
  assert.deepEqual(await lit(), []);
  await page.fill("#perf-start", "75");
  assert.deepEqual(await lit(), ["perf-preset-robust"]);
  assert.equal(await text("#perf-floor-value"), "25%");
  await page.click("#perf-save");
  await eventually(() => stored("performance-settings.json").encoderPreset === "ultrafast", "saved again");
  assert.deepEqual(stored("performance-settings.json"), {
    congestionControl: "gcc",
    minBitratePct: 25,
    startBitratePct: 75,
    encoderPreset: "ultrafast",
  });
  await stack.shot("settings-performance");
});

// The mean of red, green and blue over the core's preview picture, per column band.
function previewBands(bands) {
  return page.evaluate(async (n) => {
    const url = await window.velto.call("GetLatestPreviewFrame");
    if (!url) return null;
    const img = new Image();
    img.src = url;
    await img.decode();
    const c = document.createElement("canvas");
    c.width = img.naturalWidth;
    c.height = img.naturalHeight;
    const g = c.getContext("2d");
    g.drawImage(img, 0, 0);
    const data = g.getImageData(0, 0, c.width, c.height).data;
    const sums = new Array(n).fill(0);
    const counts = new Array(n).fill(0);
    for (let i = 0; i < data.length; i += 4) {
      const x = (i / 4) % c.width;
      const b = Math.min(n - 1, Math.floor((x * n) / c.width));
      sums[b] += (data[i] + data[i + 1] + data[i + 2]) / 3;
      counts[b]++;
    }
    return sums.map((s, i) => Math.round(s / counts[i]));
  }, bands);
}

async function previewLevel() {
  const bands = await previewBands(1);
  return bands ? bands[0] : null;
}

test("colour: changes reach the picture live, Reset goes neutral, Save stores; wedges follow the session", async () => {
  // A mid-grey picture from the host.
  stack.transmit([
    "--size", "320x180", "--fps", "25", "--wait", "30",
    "--launch", "videotestsrc is-live=true pattern=solid-color foreground-color=0xff808080",
  ]);
  await openSubtab("color");
  const neutral = await eventually(previewLevel, "a preview of the stand-in", 60000);
  assert.ok(Math.abs(neutral - 128) < 12, `neutral grey reads ${neutral}`);

  await page.fill("#color-gain", "0.5");
  assert.equal(await text("#color-gain-value"), "0.50");
  await eventually(async () => (await previewLevel()) < neutral - 30, "gain 0.5 darkens the picture");
  await page.locator("#color-bypass").check({ force: true });
  await eventually(async () => Math.abs((await previewLevel()) - neutral) < 6, "bypass sends it ungraded");
  await page.locator("#color-bypass").uncheck({ force: true });
  await eventually(async () => (await previewLevel()) < neutral - 30, "graded again without bypass");
  await page.click("#color-reset");
  assert.equal(await text("#color-gain-value"), "1.00");
  await eventually(async () => Math.abs((await previewLevel()) - neutral) < 6, "Reset applies neutral");
  assert.ok(!fs.existsSync(path.join(stack.dirs.home, ".velto-monitor/color-settings.json")), "Reset saves nothing");

  await page.fill("#color-lift", "0.1");
  await page.selectOption("#color-range", "legal");
  await page.click("#color-save");
  await eventually(async () => (await text("#color-saved")) === "Saved ✓", "Saved ✓");
  assert.deepEqual(stored("color-settings.json"), { sourceRange: "legal", lift: 0.1, gamma: 1, gain: 1, bypass: false });
  await stack.shot("settings-color");

  // Without a session the wedges are off limits.
  for (const id of ["#color-wedge-11", "#color-wedge-21"]) {
    assert.ok(await page.locator(id).isDisabled());
    assert.equal(await page.locator(id).getAttribute("title"), "Start an ingest first");
  }
  assert.equal(await stack.call("SaveIngestSettings", { streamKey: KEY, audioEnabled: false }), null);
  assert.equal(await stack.call("StartIngest"), null);
  await eventually(() => page.locator("#color-wedge-21").isEnabled(), "wedges once a session runs", 10000);
  // A session without sound reports no audio bitrate, so the footer has none to show.
  const footerAudio = '[data-row="ingest"] [data-field="audio"] .footer-value';
  await eventually(() => visible('[data-row="ingest"]'), "the footer's Ingest row", 10000);
  assert.equal((await stack.call("GetIngestStatus")).audioKbps ?? 0, 0);
  assert.equal(await text(footerAudio), "—");

  await page.click("#color-wedge-21");
  await eventually(async () => (await stack.call("GetTestPattern")) === 21, "21 steps armed");
  assert.equal(await page.locator("#color-wedge-21").getAttribute("aria-pressed"), "true");
  assert.equal(await page.locator("#color-wedge-11").getAttribute("aria-pressed"), "false");
  assert.ok(await visible("#color-pattern-on"));
  assert.equal(await text("#color-pattern-on"), "Test pattern is on the stream");
  // The picture is the grey wedge now: dark on one side, light on the other.
  const bands = await eventually(async () => {
    const b = await previewBands(4);
    return b && Math.abs(b[3] - b[0]) > 100 ? b : null;
  }, "a wedge in the picture");
  assert.ok(bands, JSON.stringify(bands));
  await stack.shot("settings-color-wedge");

  await page.click("#color-wedge-21");
  await eventually(async () => (await stack.call("GetTestPattern")) === 0, "pattern off");
  assert.ok(!(await visible("#color-pattern-on")));

  assert.equal(await stack.call("StopIngest"), null);
  await eventually(() => page.locator("#color-wedge-11").isDisabled(), "wedges off after the stop", 10000);
});

test("keyboard: the sub-tabs walk with arrows, every input of the tab is labelled", async () => {
  await openSubtab("plugins");
  await page.locator("#settings-tab-plugins").focus();
  await page.keyboard.press("ArrowRight");
  assert.equal(await page.evaluate(() => document.activeElement.id), "settings-tab-safety");
  assert.ok(await visible("#settings-panel-safety"));
  await page.keyboard.press("End");
  assert.ok(await visible("#settings-panel-color"));
  await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.activeElement.id), "color-range");
  const unlabelled = await page.$$eval("#section-settings input, #section-settings select", (els) =>
    els.filter((el) => !(el.labels && el.labels.length) && !el.getAttribute("aria-label")).map((el) => el.id)
  );
  assert.deepEqual(unlabelled, []);
});

test("stream key: a notice names the file that holds the key when the keyring did not take it", async () => {
  await openSubtab("plugins");
  await eventually(async () => (await stack.call("StreamKeyNotice")) === "", "the key in the keyring");
  assert.equal(await visible("#settings-key-note"), false);

  // A key saved while no keyring answered stays in the settings file, readable only by the user.
  const file = path.join(stack.dirs.home, ".velto-monitor", "ingest-settings.json");
  const before = fs.existsSync(file) ? fs.readFileSync(file, "utf8") : null;
  fs.writeFileSync(file, JSON.stringify({ streamKey: "live_in_file", audioEnabled: true }));
  await page.click("#tab-ingest");
  await openSubtab("plugins");
  const notice = `⚠ No keyring is available, so the stream key is kept in ${file} (readable only by you).`;
  await eventually(async () => (await visible("#settings-key-note")) && (await text("#settings-key-note")) === notice,
    "the notice");
  if (before === null) fs.rmSync(file);
  else fs.writeFileSync(file, before);
});
