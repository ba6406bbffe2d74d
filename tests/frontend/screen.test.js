// The screen source's card and dialog against the real core on a private X display: a test
// application's window and the display's screen listed with their pictures, a refused choice (the
// picked window closed meanwhile) that keeps the dialog, a stored choice, and the keyboard.
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { startStack, Proc } = require("./fixture");

const TITLE = "Page Test Viewer";
const GONE = "The window or screen you picked is no longer there. Pick another one.";

let stack;
let page;
let win;

before(async () => {
  assert.ok(process.env.DISPLAY, "runs under tests/tools/with-display.sh");
  stack = await startStack("screen", { env: { DISPLAY: process.env.DISPLAY } });
  page = stack.page;
  win = new Proc("screen-test-window", process.env.VELTO_SCREEN_TEST_WINDOW_BIN,
    ["--title", TITLE, "--size", "640x360"], stack.env, { stdin: "pipe" });
  stack.procs.push(win);
  assert.match(await win.line(30000), /^window 0x/);
});

after(async () => {
  if (stack) await stack.stop();
});

const text = (sel) => page.locator(sel).textContent();
const visible = (sel) => page.locator(sel).isVisible();
const targetCard = (title) => page.locator("#screen-targets .screen-target", { hasText: title });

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

test("the screen card, its dialog with pictures, a refusal that keeps the dialog, a stored choice", async () => {
  const screen = (await stack.call("ListSources")).find((s) => s.id === "screen");
  assert.equal(screen.readiness, "ready");
  assert.equal(await stack.call("SwitchSource", "screen"), null);
  await page.click("#tab-settings");
  await page.click("#tab-ingest");
  await eventually(async () => (await text("#source-panel-title")) === "Screen & Window", "the screen panel");
  assert.equal((await text("#source-kind-device")).replace(/\s+\d+$/, ""), "Capture Sources");
  const card = page.locator('[data-source-id="screen"]');
  assert.match(await card.textContent(), /Desktop found/);
  await eventually(async () => (await text("#screen-using")) === "Choose a window or a screen to capture.", "the hint");

  await page.click("#screen-options");
  await page.locator("#screen-dialog").waitFor({ state: "visible" });
  await targetCard(TITLE).waitFor();
  const monitor = page.locator('#screen-targets .screen-target:has(input[value^="monitor:"])');
  assert.equal(await monitor.count(), 1, JSON.stringify(await stack.call("ListScreenTargets")));
  assert.match(await monitor.textContent(), /1920×1080/);
  assert.match(await targetCard(TITLE).textContent(), /ScreenTestWindow · 640×360/);
  // Each target shows what it holds now.
  await eventually(
    () => page.$$eval("#screen-targets img", (imgs) => imgs.every((i) => i.complete && i.naturalWidth > 0)),
    "every picture"
  );
  await stack.shot("screen-dialog");

  // The window goes while the dialog is open: its choice is refused, the dialog stays with it.
  await targetCard(TITLE).click();
  await page.selectOption("#screen-fps", "60");
  win.child.stdin.write("close\n");
  assert.equal(await win.line(), "closed");
  await page.click("#screen-save");
  await eventually(async () => (await text("#screen-dialog-error")) === GONE, "the refusal in the dialog");
  assert.ok(await visible("#screen-dialog"), "a refused save leaves the dialog open");
  assert.equal(await page.locator("#screen-fps").inputValue(), "60", "with the user's choices");
  assert.equal((await stack.call("GetScreenInputSettings")).target, "", "nothing stored");
  await stack.shot("screen-refused");

  // The screen, which tells no process: its own sound gives way to everything the computer plays.
  await monitor.click();
  assert.equal(await page.locator("#screen-sound").inputValue(), "system");
  assert.ok(!(await visible("#screen-sound-app")));
  await page.selectOption("#screen-sound", "none"); // no sound server runs here
  await page.click("#screen-save");
  await eventually(async () => !(await visible("#screen-dialog")) || (await text("#screen-dialog-error")), "saved");
  assert.equal(await text("#screen-dialog-error"), "");
  const stored = await stack.call("GetScreenInputSettings");
  assert.ok(stored.target.startsWith("monitor:"), JSON.stringify(stored));
  assert.equal(stored.sound, "none");
  assert.equal(stored.fps, 60);
  await eventually(async () => (await text("#screen-using")).startsWith("Capturing Screen "), "the line");
  await eventually(() => page.locator("#ingest-preview").isVisible(), "the capture's preview");
  await stack.shot("screen-stored");
});

test("keyboard: the dialog's targets are one radio group with names, every control is reachable", async () => {
  await page.click("#screen-options");
  await page.locator("#screen-dialog").waitFor({ state: "visible" });
  const radios = page.locator('#screen-targets input[type="radio"]');
  assert.ok((await radios.count()) >= 1);
  for (const name of await radios.evaluateAll((rs) => rs.map((r) => r.getAttribute("aria-label")))) {
    assert.ok(name && name.length > 3, "every target has a name");
  }
  assert.equal(await page.locator("#screen-targets").getAttribute("role"), "radiogroup");
  await radios.first().focus();
  const reached = new Set();
  for (let i = 0; i < 12; i++) {
    reached.add(await page.evaluate(() => document.activeElement.id || document.activeElement.name));
    await page.keyboard.press("Tab");
  }
  for (const id of ["screen-target", "screen-sound", "screen-fps", "screen-pointer", "screen-cancel", "screen-save"]) {
    assert.ok(reached.has(id), `${id} reached: ${[...reached]}`);
  }
  await page.keyboard.press("Escape");
  assert.ok(!(await visible("#screen-dialog")));
});
