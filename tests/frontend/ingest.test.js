// The Ingest tab against the real core: the source grid with its remembered kind and keyboard
// walk, the start refusals, the quality form, and a live session fed by the plug-in stand-in to the
// test WHIP endpoint (preview, detected format, locks, A/V offset, a vanished host, stop).
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { startStack } = require("./fixture");

const KEY = "live_page_key";
const NOT_CONNECTED =
  "plugin not connected. Activate Velto Transmit in Premiere → Preferences → Playback → Mercury Transmit.";
const NO_CARD = "No card found. Cards are detected at launch, so restart with one connected.";

let stack;
let page;

before(async () => {
  stack = await startStack("ingest", { endpointArgs: ["--token", KEY] });
  page = stack.page;
});

after(async () => {
  if (stack) await stack.stop();
});

const text = (sel) => page.locator(sel).textContent();
const visible = (sel) => page.locator(sel).isVisible();
const cardIds = () => page.$$eval("#source-grid .source-card", (cards) => cards.map((c) => c.dataset.sourceId));

// Waits until fn() (run in the test) resolves truthy; the last value is in the failure message.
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

async function openQuality() {
  if ((await page.locator("#ingest-disclosure").getAttribute("aria-expanded")) !== "true") {
    await page.click("#ingest-disclosure");
  }
}

async function enterIngest() {
  await page.click("#tab-settings");
  await page.click("#tab-ingest");
}

test("source grid: a shut card half gives way to the plug-ins; cards are chosen by click and keyboard", async () => {
  const sources = await stack.call("ListSources");
  const plugins = sources.filter((s) => s.requiresPlugin).map((s) => s.id);
  const devices = sources.filter((s) => !s.requiresPlugin);
  // This machine has no capture card: the device half is empty or reads "no-device" throughout.
  assert.ok(devices.every((d) => d.readiness === "no-device"), JSON.stringify(devices));

  await page.evaluate(() => localStorage.setItem("velto_source_kind", "device"));
  await stack.open();
  await page.waitForSelector("#source-grid .source-card");
  assert.deepEqual(await cardIds(), plugins);
  const device = page.locator("#source-kind-device");
  assert.equal(await device.getAttribute("aria-disabled"), "true");
  assert.equal(await device.getAttribute("title"), NO_CARD);
  assert.equal(await device.locator(".kind-count").textContent(), String(devices.length));
  assert.equal(await page.locator("#source-kind-plugin").getAttribute("aria-pressed"), "true");
  assert.equal(await text("#source-kind-note"), NO_CARD);
  // A shut kind ignores clicks and the remembered choice stays.
  await device.click({ force: true });
  assert.equal(await page.evaluate(() => localStorage.getItem("velto_source_kind")), "device");
  assert.deepEqual(await cardIds(), plugins);
  // Help keeps only the source cards of registered sources.
  const helpSources = await page.$$eval(".help-card[data-source]", (cards) => cards.map((c) => c.dataset.source));
  assert.deepEqual(helpSources, sources.map((s) => s.id).filter((id) => id === "resolve" || id === "sdi"));

  // Keyboard: the checked card is the one tab stop; arrows walk round the cards; Space chooses.
  const premiere = page.locator('[data-source-id="premiere"]');
  assert.equal(await premiere.getAttribute("aria-checked"), "true");
  assert.equal(await premiere.getAttribute("tabindex"), "0");
  assert.equal(await page.locator('[data-source-id="aftereffects"]').getAttribute("tabindex"), "-1");
  await premiere.focus();
  await page.keyboard.press("ArrowLeft"); // from the first back round to the last
  assert.equal(await page.evaluate(() => document.activeElement.dataset.sourceId), plugins[plugins.length - 1]);
  await page.keyboard.press("Home");
  await page.keyboard.press("ArrowRight");
  assert.equal(await page.evaluate(() => document.activeElement.dataset.sourceId), "aftereffects");
  await page.keyboard.press("Space");
  await eventually(async () => (await text("#source-panel-title")) === "Adobe After Effects", "panel title");
  assert.equal((await stack.call("ListSources")).find((s) => s.active).id, "aftereffects");
  assert.equal(await page.evaluate(() => document.activeElement.dataset.sourceId), "aftereffects");

  await page.click('[data-source-id="premiere"]');
  await eventually(async () => (await text("#source-panel-title")) === "Adobe Premiere Pro", "panel title");
  await page.click("#source-kind-plugin");
  assert.equal(await page.evaluate(() => localStorage.getItem("velto_source_kind")), "plugin");
  await stack.shot("ingest-sources");
});

test("quality form: stored values shown by its rules, the disclosure remembered, the summary follows", async () => {
  const cases = [
    // stored audio, stored video → shown audio, shown video
    [100, 0, "96 kbps", "8 Mbit/s"],
    [112, 12500, "96 kbps", "12.5 Mbit/s"],
    [0, 3000, "128 kbps", "3 Mbit/s"],
    [600, 20000, "510 kbps", "20 Mbit/s"],
  ];
  for (const [audioKbps, videoKbps, audio, video] of cases) {
    assert.equal(await stack.call("SaveIngestSettings", { streamKey: "", audioKbps, videoKbps, audioEnabled: true }), null);
    await enterIngest();
    await eventually(
      async () => (await text("#ingest-audio-bitrate-value")) === audio && (await text("#ingest-bitrate-value")) === video,
      `shown for ${audioKbps} and ${videoKbps} kbit/s`
    );
  }

  assert.equal(await page.locator("#ingest-disclosure").getAttribute("aria-expanded"), "false");
  assert.equal(await text("#ingest-disclosure-summary"), "20 Mbit/s, 0 ms offset, stereo 510 kbps");
  await page.click("#ingest-disclosure");
  assert.equal(await text("#ingest-disclosure-label"), "Hide quality & timing settings");
  // The open settings reach below the window's edge; Start stays in sight without scrolling.
  const inSight = await page.evaluate(() => {
    const section = document.getElementById("section-ingest").getBoundingClientRect();
    const start = document.getElementById("ingest-start").getBoundingClientRect();
    return start.top >= section.top && start.bottom <= section.bottom;
  });
  assert.ok(inSight, "Start Streaming within the tab's visible area");
  await page.locator("#ingest-audio").uncheck({ force: true });
  assert.ok(!(await visible("#ingest-audio-row")));
  await page.click("#ingest-bitrate-row [data-step='-1']");
  assert.equal(await text("#ingest-bitrate-value"), "19.5 Mbit/s");
  await stack.open();
  assert.equal(await page.locator("#ingest-disclosure").getAttribute("aria-expanded"), "true");
  // Inside the source panel, which the reloaded page shows once the core has answered.
  await eventually(() => visible("#ingest-quality"), "the quality settings shown again");
  await page.click("#ingest-disclosure");
  assert.equal(await text("#ingest-disclosure-label"), "Open for quality & timing settings");
  assert.equal(await page.evaluate(() => localStorage.getItem("velto_ingest_settings_open")), "0");
});

test("offset: a pending value goes to the source it was made for; a refused write says so and shows the stored one", async () => {
  await enterIngest();
  await openQuality();
  await eventually(async () => (await text("#source-panel-title")) === "Adobe Premiere Pro", "Premiere shown");
  const before = await stack.call("IngestVideoOffset", "premiere");
  // The slider moved and another source chosen in one go, well within the 200 ms the write waits.
  await page.evaluate(() => {
    const slider = document.getElementById("ingest-offset");
    slider.value = "350";
    slider.dispatchEvent(new Event("input", { bubbles: true }));
    document.querySelector('[data-source-id="aftereffects"]').click();
  });
  await eventually(async () => (await text("#source-panel-title")) === "Adobe After Effects", "After Effects shown");
  await eventually(async () => (await stack.call("IngestVideoOffset", "premiere")) === 350, "Premiere's offset written");
  assert.notEqual(before, 350);
  assert.equal(await stack.call("IngestVideoOffset", "aftereffects"), 0);
  assert.equal(await text("#ingest-offset-value"), "0 ms");

  // A settings file that cannot be written: the error line names it and the stored value returns.
  const file = path.join(stack.dirs.home, ".velto-monitor/ingest-settings.json");
  const kept = fs.readFileSync(file);
  fs.rmSync(file);
  fs.mkdirSync(file);
  try {
    await page.locator("#ingest-offset").focus();
    await page.keyboard.press("ArrowRight");
    assert.equal(await text("#ingest-offset-value"), "50 ms");
    await eventually(async () => (await text("#ingest-form-error")).startsWith("Offset not saved: "), "the refusal");
    await eventually(async () => (await text("#ingest-offset-value")) === "0 ms", "the stored value back");
  } finally {
    fs.rmdirSync(file);
    fs.writeFileSync(file, kept);
  }
  await page.click('[data-source-id="premiere"]');
  await eventually(async () => (await text("#ingest-offset-value")) === "350 ms", "Premiere's offset shown");
  assert.equal(await stack.call("SetIngestVideoOffset", "premiere", 0), null);
});

test("start refusals: a blank key keeps Start off; without a plug-in the start fails in the host's words", async () => {
  await enterIngest();
  const start = page.locator("#ingest-start");
  await page.fill("#ingest-key", "");
  assert.ok(await start.isDisabled());
  await page.fill("#ingest-key", "  \t ");
  assert.ok(await start.isDisabled());
  await page.fill("#ingest-key", KEY);
  assert.ok(await start.isEnabled());
  await start.click();
  await eventually(async () => (await text("#ingest-form-error")) === "Start failed: " + NOT_CONNECTED, "form error");
  // The form was stored first: the key reached the keyring, the offsets are untouched.
  const stored = await stack.call("GetIngestSettings");
  assert.equal(stored.streamKey, KEY);
  assert.equal((await stack.call("GetIngestStatus")).state, "idle");
  await stack.shot("ingest-refused");
});

test("a session: preview, detected format, start, locks, offset once per drag, vanished host, stop", async () => {
  await enterIngest();
  const standIn = stack.transmit([
    "--size", "640x360", "--fps", "30", "--audio", "--wait", "30",
    "--launch", "videotestsrc is-live=true pattern=smpte",
  ]);
  await page.waitForFunction(() => {
    const img = document.getElementById("ingest-preview");
    return !img.hidden && img.complete && img.naturalWidth > 0;
  }, null, { timeout: 60000 });
  await eventually(async () => (await text("#ingest-detected")) === "Detected source: 640×360 @ 30 fps", "format");
  assert.ok(!(await visible("#ingest-preview-reason")));
  await stack.shot("ingest-preview");

  // Count the offset writes the page makes.
  await page.evaluate(() => {
    window.offsetWrites = [];
    const call = window.velto.call;
    window.velto.call = (op, ...args) => {
      if (op === "SetIngestVideoOffset") window.offsetWrites.push(args);
      return call(op, ...args);
    };
  });

  await page.fill("#ingest-key", KEY);
  await page.click("#ingest-start");
  await page.locator("#ingest-stop").waitFor({ state: "visible", timeout: 30000 });
  await eventually(async () => {
    const st = await stack.call("GetIngestStatus");
    return st.state === "streaming" && st.videoKbps > 0;
  }, "streaming");
  assert.ok(!(await visible("#ingest-start")));
  for (const id of ["ingest-key", "ingest-bitrate", "ingest-audio", "ingest-audio-bitrate"]) {
    assert.ok(await page.locator("#" + id).isDisabled(), id + " locked while live");
  }
  assert.ok(await page.locator('[data-source-id="aftereffects"]').isDisabled());
  assert.ok(await page.locator('[data-source-id="premiere"]').isEnabled());

  // The offset stays usable: a drag's three movements make one write, 200 ms after the last. The
  // movements come in one go, as a drag's do; key presses each take a round trip to the browser,
  // which on a loaded machine can outlast the 200 ms and so make writes of their own.
  await openQuality();
  const offset = page.locator("#ingest-offset");
  assert.ok(await offset.isEnabled());
  await offset.evaluate((el) => {
    for (const ms of [50, 100, 150]) {
      el.value = String(ms);
      el.dispatchEvent(new Event("input", { bubbles: true }));
    }
  });
  assert.equal(await text("#ingest-offset-value"), "150 ms");
  await eventually(() => page.evaluate(() => window.offsetWrites.length > 0), "offset write");
  await page.waitForTimeout(500);
  assert.deepEqual(await page.evaluate(() => window.offsetWrites), [["premiere", 150]]);
  assert.equal(await stack.call("IngestVideoOffset", "premiere"), 150);
  const file = JSON.parse(fs.readFileSync(path.join(stack.dirs.home, ".velto-monitor/ingest-settings.json"), "utf8"));
  assert.equal(file.videoOffsetMs.premiere, 150);
  assert.equal(file.streamKey, "", "the key lives in the keyring, not in the file");
  await stack.shot("ingest-live");
  await page.waitForTimeout(3000); // pictures on their way to the endpoint

  // The host goes away: the session runs on black frames and says so.
  await standIn.stop();
  await page.locator("#ingest-disconnected").waitFor({ state: "visible", timeout: 30000 });
  assert.equal(
    await text("#ingest-disconnected"),
    "⚠ Source disconnected. The stream is still running with black frames. Click Stop to end the stream."
  );
  await stack.shot("ingest-disconnected");

  await page.click("#ingest-stop");
  await page.locator("#ingest-start").waitFor({ state: "visible", timeout: 30000 });
  assert.equal((await stack.call("GetIngestStatus")).state, "idle");
  assert.ok(await page.locator("#ingest-key").isEnabled());
  assert.ok(!(await visible("#ingest-disconnected")));
  await eventually(() => page.locator('[data-source-id="aftereffects"]').isEnabled(), "cards free again");

  // What reached the endpoint: the stand-in's picture under this key, and the session's end.
  await stack.endpoint.stop();
  const counters = JSON.parse(stack.endpoint.err.slice(stack.endpoint.err.lastIndexOf("{")));
  assert.ok(counters.videoFrames > 0 && counters.width === 640, JSON.stringify(counters));
  assert.equal(counters.deletes, 1);
});

test("SDI input without a card: the panel's hints, and a refused save keeps the dialog and its choices", async () => {
  const sdi = (await stack.call("ListSources")).find((s) => s.id === "sdi");
  assert.ok(sdi, "the SDI source is registered");
  assert.equal(sdi.readiness, "no-device");
  assert.equal(await page.locator("#source-kind-device .kind-count").textContent(), "3", "the SDI input, the screen and USB capture");
  assert.equal(await stack.call("SwitchSource", "sdi"), null);
  try {
    await enterIngest();
    await eventually(async () => (await text("#source-panel-title")) === "SDI IN", "the SDI panel");
    assert.ok(await visible("#sdi-block"));
    assert.ok(!(await visible("#sdi-using")), "no card, no sentence");
    const reason = page.locator("#ingest-preview-reason");
    await eventually(
      async () =>
        (await reason.textContent()) ===
        "Pick the source resolution under Options. Until then the card stays closed and the stream sends nothing.",
      "the alarm under the preview"
    );
    assert.match(await reason.getAttribute("class"), /\balarm\b/);

    await page.click("#sdi-options");
    await page.locator("#sdi-dialog").waitFor({ state: "visible" });
    const options = (sel) => page.$$eval(sel + " option", (os) => os.map((o) => o.textContent));
    assert.deepEqual(await options("#sdi-device"), ["No capture input found"]);
    assert.deepEqual(await options("#sdi-mode"), ["Please select"]);
    assert.match(await page.locator("#sdi-mode").getAttribute("class"), /\balarm\b/);
    assert.equal(await page.locator("#sdi-channels").inputValue(), "2");
    await page.selectOption("#sdi-connection", "hdmi");
    await page.click("#sdi-save");
    const refused = "Capture input: capture settings: pick the source resolution";
    await eventually(async () => (await text("#sdi-dialog-error")).startsWith(refused), "the refusal in the dialog");
    assert.ok(await visible("#sdi-dialog"), "a refused save leaves the dialog open");
    assert.equal(await page.locator("#sdi-connection").inputValue(), "hdmi", "with the user's choices");
    assert.ok((await text("#ingest-form-error")).startsWith(refused));
    assert.equal((await stack.call("GetDeckLinkInputSettings")).connection, "auto", "nothing stored");
    await stack.shot("ingest-sdi-refused");

    // Escape cancels; the next opening shows the stored settings again.
    await page.keyboard.press("Escape");
    assert.ok(!(await visible("#sdi-dialog")));
    await page.click("#sdi-options");
    await page.locator("#sdi-dialog").waitFor({ state: "visible" });
    assert.equal(await page.locator("#sdi-connection").inputValue(), "auto");
    assert.equal(await text("#sdi-dialog-error"), "");
    await page.click("#sdi-to-color");
    assert.ok(!(await visible("#sdi-dialog")));
    assert.ok(await visible("#settings-panel-color"));
  } finally {
    // A failure above must not leave the modal over the next test's clicks.
    await page.evaluate(() => document.getElementById("sdi-dialog").open && document.getElementById("sdi-dialog").close());
    assert.equal(await stack.call("SwitchSource", "premiere"), null);
  }
});

test("USB capture without a device: the panel says so and the dialog offers the sound inputs", async () => {
  const usb = (await stack.call("ListSources")).find((s) => s.id === "usb");
  assert.ok(usb, "the USB source is registered");
  assert.equal(usb.readiness, "no-device");
  assert.equal(await stack.call("SwitchSource", "usb"), null);
  try {
    await enterIngest();
    await eventually(async () => (await text("#source-panel-title")) === "USB Capture", "the USB panel");
    assert.ok(await visible("#usb-block"));
    assert.ok(!(await visible("#sdi-block")));
    await eventually(async () => (await text("#usb-using")) === "No USB capture device is connected.", "the sentence");
    await page.click("#usb-options");
    await page.locator("#usb-dialog").waitFor({ state: "visible" });
    const options = (sel) => page.$$eval(sel + " option", (os) => os.map((o) => o.textContent));
    assert.deepEqual(await options("#usb-device"), ["No capture device found"]);
    assert.deepEqual(await options("#usb-mode"), ["Best mode"]);
    assert.deepEqual((await options("#usb-audio")).slice(0, 2), ["The device's own input", "No sound"]);
    await stack.shot("ingest-usb-dialog");
    // A device that is not connected is refused with the core's words, and the dialog stays.
    await page.evaluate(() => {
      const o = document.createElement("option");
      o.value = "pci-0000:00:14.0-usb-0:9:1.0";
      o.textContent = "gone";
      document.getElementById("usb-device").append(o);
      document.getElementById("usb-device").value = o.value;
    });
    await page.click("#usb-save");
    await eventually(
      async () =>
        (await text("#usb-dialog-error")) ===
        'Capture input: capture settings: no capture device "pci-0000:00:14.0-usb-0:9:1.0" is connected',
      "the refusal in the dialog"
    );
    assert.ok(await visible("#usb-dialog"));
    await page.click("#usb-cancel");
    assert.ok(!(await visible("#usb-dialog")));
    assert.equal((await stack.call("GetUsbInputSettings")).device, "", "nothing stored");
  } finally {
    await page.evaluate(() => document.getElementById("usb-dialog").open && document.getElementById("usb-dialog").close());
    assert.equal(await stack.call("SwitchSource", "premiere"), null);
  }
});

test("keyboard: every control of the tab is labelled and reachable with Tab", async () => {
  await enterIngest();
  await openQuality();
  const unlabelled = await page.$$eval("#section-ingest input, #section-ingest select, #sdi-dialog select, #sdi-dialog input, #usb-dialog select", (els) =>
    els.filter((el) => !(el.labels && el.labels.length) && !el.getAttribute("aria-label")).map((el) => el.id)
  );
  assert.deepEqual(unlabelled, []);

  await page.locator("#source-kind-plugin").focus();
  const reached = [];
  for (let i = 0; i < 30; i++) {
    await page.keyboard.press("Tab");
    const id = await page.evaluate(() => {
      const el = document.activeElement;
      return el.id || el.dataset.sourceId || el.getAttribute("aria-label") || el.textContent;
    });
    if (reached.includes(id)) break;
    reached.push(id);
  }
  const order = ["source-kind-device", "premiere", "ingest-key", "ingest-disclosure", "ingest-bitrate", "ingest-offset",
    "ingest-offset-reset", "ingest-audio", "ingest-start"];
  const positions = order.map((id) => reached.indexOf(id));
  assert.ok(positions.every((p) => p >= 0), `not reached: ${order.filter((_, i) => positions[i] < 0)} in ${reached}`);
  assert.deepEqual([...positions].sort((a, b) => a - b), positions, `order ${reached}`);
});
