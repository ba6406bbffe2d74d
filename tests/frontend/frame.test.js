// The page's frame against the real core: title, tabs and their remembered choice, the footer's
// figures, the confirm dialog's queue, steppers and password reveal, Diagnostics, About with the
// change log and the update question, the main menu and its keys, and the words of this platform.
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { startStack, until } = require("./fixture");

let stack;
let page;

before(async () => {
  stack = await startStack("frame");
  page = stack.page;
});

after(async () => {
  if (stack) await stack.stop();
});

const visible = (sel) => page.locator(sel).isVisible();
const text = (sel) => page.locator(sel).textContent();

async function storedTabOpens(stored) {
  await page.evaluate((v) => localStorage.setItem("velto_active_tab", v), stored);
  await stack.open();
  return page.evaluate(() => document.querySelector('.tab[aria-selected="true"]').dataset.tab);
}

test("the title carries version and architecture; the app button names the monitoring app", async () => {
  assert.equal(await text("#app-title"), `Velto Desktop (v1.0.3 · ${os.machine()})`);
  assert.match(await text("#monitor-app-button"), / · Download App$/);
  assert.equal(
    await stack.opened(() => page.click("#monitor-app-button")),
    await page.evaluate(() => window.veltoConfig.monitorAppURL)
  );
});

test("tabs: the remembered choice opens, anything else opens Ingest, each change is announced", async () => {
  const cases = [
    ["download", "download"],
    ["settings", "settings"],
    ["help", "help"],
    ["playout", "ingest"],
    ["", "ingest"],
  ];
  for (const [stored, opened] of cases) {
    assert.equal(await storedTabOpens(stored), opened, `stored ${JSON.stringify(stored)}`);
    assert.ok(await visible("#section-" + opened));
  }

  await page.evaluate(() => {
    window.tabEvents = [];
    document.addEventListener("velto:tab-changed", (ev) => window.tabEvents.push(ev.detail));
  });
  for (const tab of ["download", "settings", "help", "ingest"]) {
    await page.click("#tab-" + tab);
    for (const other of ["ingest", "download", "settings", "help"]) {
      assert.equal(await visible("#section-" + other), other === tab, `${other} while ${tab} is active`);
      assert.equal(await page.getAttribute("#tab-" + other, "aria-selected"), String(other === tab));
    }
    await stack.shot("tab-" + tab);
  }
  assert.deepEqual(await page.evaluate(() => window.tabEvents), ["download", "settings", "help", "ingest"]);
  await page.click("#tab-help");
  await stack.open();
  assert.equal(await page.evaluate(() => localStorage.getItem("velto_active_tab")), "help");
  assert.ok(await visible("#section-help"));
});

test("footer: the System row shows the core's figures; the Ingest row stays hidden while idle", async () => {
  await page.waitForFunction(() => /%$/.test(document.querySelector('[data-row="system"] [data-field="cpu"] .footer-value').textContent));
  const field = (row, id) => text(`[data-row="${row}"] [data-field="${id}"] .footer-value`);
  assert.match(await field("system", "cpu"), /^\d+%$/);
  assert.match(await field("system", "appCpu"), /^\d+%$/);
  assert.match(await field("system", "ram"), /^\d+\.\d\/\d+ GB$/);
  assert.match(await field("system", "appRam"), /^[1-9]\d* MB$/);
  assert.equal(await text('[data-row="system"] .footer-end'), "Close App");
  assert.equal(await page.getAttribute('[data-row="system"] .footer-end', "title"), "Quit Velto Desktop");
  // Several polls later the idle core still has no Ingest row.
  await page.waitForTimeout(1600);
  assert.equal(await visible('[data-row="ingest"]'), false);
});

test("footer: the Ingest row comes with a session and goes with it", async () => {
  const standIn = stack.transmit([
    "--size", "640x360", "--fps", "30", "--audio", "--wait", "30", "--launch", "videotestsrc is-live=true",
  ]);
  try {
    await until(async () => (await stack.call("GetDetectedSourceFormat")).width === 640, "the stand-in's pictures", 60000);
    await stack.call("SaveIngestSettings", { streamKey: "footer_key", videoKbps: 2000, audioKbps: 128, audioEnabled: true });
    await stack.call("StartIngest");
    const row = '[data-row="ingest"]';
    await page.waitForSelector(row, { state: "visible", timeout: 30000 });
    const field = (id) => text(`${row} [data-field="${id}"] .footer-value`);
    await until(async () => (await field("res")) === "640×360" && (await field("video")) !== "—", "the session's figures");
    assert.equal(await field("fps"), "30");
    assert.match(await field("video"), /^(\d+ kbit\/s|\d+\.\d Mbit\/s)$/);
    assert.match(await field("audio"), /^\d+ kbps$/);
    assert.match(await field("dropped"), /^[\d,]+$/);
    await until(() => page.locator(`${row} .status-dot.streaming`).isVisible(), "the streaming dot");
    await stack.shot("footer-streaming");
    await stack.call("StopIngest");
    await page.waitForSelector(row, { state: "hidden", timeout: 10000 });
    assert.ok(await visible('[data-row="system"]'));
  } finally {
    await standIn.stop();
  }
});

test("footer: formatting of the figures", async () => {
  const mapped = await page.evaluate(() => {
    const [system, ingest] = FOOTER_ROWS;
    const sys = (s) => {
      const m = system.map(s);
      return [m.cpu.text, m.cpu.tone, m.appCpu.text, m.appCpu.tone || "", m.ram.text, m.appRam.text];
    };
    const ing = (s) => {
      const m = ingest.map(s);
      if (!m) return null;
      return [m.dot, m.res.text, m.fps.text, m.video.text, m.audio.text, m.level.width, m.dropped.text, m.dropped.tone];
    };
    return {
      systems: [
        sys({ cpuPercent: 59.4, appCpuPercent: 130.6, appMemMB: 211.5, memUsedMB: 8294.4, memTotalMB: 16000 }),
        sys({ cpuPercent: 59.6, appCpuPercent: 90, appMemMB: 0.4, memUsedMB: 0, memTotalMB: 0 }),
        sys({ cpuPercent: 85, appCpuPercent: 99, appMemMB: 1, memUsedMB: 1536, memTotalMB: 32768 }),
      ],
      ingests: [
        ing({ state: "idle", width: 1920 }),
        ing({ state: "" }),
        ing({
          state: "streaming", width: 3840, height: 2160, scaled: true, fpsLabel: "29.97", videoKbps: 12345,
          audioKbps: 128, audioPeakL: 0.25, audioPeakR: 0.5, framesDropped: 1234567,
        }),
        ing({ state: "reconnecting", width: 0, videoKbps: 999, audioKbps: 0, audioPeakL: 1.7, framesDropped: 0 }),
        ing({ state: "error", width: 1280, height: 720, videoKbps: 1000, audioKbps: 64 }),
      ],
    };
  });
  assert.deepEqual(mapped.systems, [
    ["59%", "", "131%", "", "8.1/16 GB", "212 MB"],
    ["60%", "warn", "90%", "", "0.0/0 GB", "0 MB"],
    ["85%", "bad", "99%", "", "1.5/32 GB", "1 MB"],
  ]);
  assert.deepEqual(mapped.ingests, [
    null,
    null,
    ["streaming", "3840×2160 (downscaling)", "29.97", "12.3 Mbit/s", "128 kbps", 50, "1,234,567", "warn"],
    ["", "—", "—", "999 kbit/s", "—", 100, "0", ""],
    ["error", "1280×720", "—", "1.0 Mbit/s", "64 kbps", 0, "0", ""],
  ]);
});

test("confirm: questions asked back to back are shown one after the other", async () => {
  await page.evaluate(() => {
    window.answers = [];
    confirmAction("First?", "one", "Yes").then((a) => window.answers.push(["first", a]));
    confirmAction("Second?", "two", "Go", { tone: "danger", cancelLabel: "" }).then((a) => window.answers.push(["second", a]));
  });
  assert.equal(await text("#confirm-title"), "First?");
  assert.equal(await page.evaluate(() => document.activeElement.id), "confirm-ok");
  await page.click("#confirm-cancel");
  await page.waitForFunction(() => document.getElementById("confirm-title").textContent === "Second?");
  assert.deepEqual(await page.evaluate(() => window.answers), [["first", false]]);
  assert.equal(await visible("#confirm-cancel"), false, "an empty cancel label makes a notice");
  assert.equal(await page.getAttribute("#confirm-title", "class"), "modal-title danger");
  assert.equal(await text("#confirm-ok"), "Go");
  // A click inside the dialog answers nothing; OK answers this question only.
  await page.click("#confirm-text");
  assert.deepEqual(await page.evaluate(() => window.answers), [["first", false]]);
  await page.click("#confirm-ok");
  await page.waitForFunction(() => window.answers.length === 2);
  assert.deepEqual(await page.evaluate(() => window.answers), [["first", false], ["second", true]]);
  assert.equal(await page.locator("#confirm-dialog").isVisible(), false);

  // Escape and a click on the backdrop both answer false; the cancel button is back.
  for (const dismiss of ["escape", "backdrop"]) {
    const answer = page.evaluate(() => confirmAction("Sure?", "", "OK"));
    await page.waitForSelector("#confirm-dialog[open]");
    assert.equal(await visible("#confirm-cancel"), true);
    if (dismiss === "escape") await page.keyboard.press("Escape");
    else await page.mouse.click(5, 5);
    assert.equal(await answer, false, dismiss);
  }
});

test("steppers and password reveal wire every control on the page", async () => {
  await page.evaluate(() => {
    const box = document.createElement("div");
    box.id = "fixture";
    box.innerHTML = `
      <div><button id="r-fine-1" data-step="-1">−</button><input type="range" id="r-fine" min="0.5" max="2" step="0.01" value="1.98"><button id="r-fine+1" data-step="1">+</button></div>
      <div><button id="r-plain-1" data-step="-1">−</button><input type="range" id="r-plain" min="0" max="10" value="10"><button id="r-plain+1" data-step="1">+</button></div>
      <div><button id="r-off-1" data-step="-1">−</button><input type="range" id="r-off" min="0" max="10" value="5" disabled><button id="r-off+1" data-step="1">+</button></div>
      <label for="pw">Secret</label><input type="password" id="pw" value="hunter2">`;
    document.querySelector("#section-" + activeTab + " .panel").appendChild(box);
    window.inputs = [];
    for (const r of box.querySelectorAll("input[type=range]")) r.addEventListener("input", () => window.inputs.push(r.id + "=" + r.value));
    wireSteppers(box);
    wireSteppers(box); // a second wiring adds no second handler
    wirePasswordToggles(box);
  });
  const step = (id, dir) => page.click(`[id="${id}${dir}"]`);
  await step("r-fine", "+1");
  await step("r-fine", "+1"); // clamped to 2
  await step("r-fine", "-1");
  await step("r-plain", "+1"); // at its maximum: unchanged, but the slider's handler still runs
  await step("r-plain", "-1");
  await step("r-off", "+1");
  assert.deepEqual(await page.evaluate(() => window.inputs), [
    "r-fine=1.99", "r-fine=2", "r-fine=1.99", "r-plain=10", "r-plain=9",
  ]);

  const toggle = page.locator("#fixture .password-toggle");
  assert.equal(await toggle.getAttribute("title"), "Show");
  assert.equal(await toggle.getAttribute("aria-pressed"), "false");
  await toggle.click();
  assert.equal(await page.getAttribute("#pw", "type"), "text");
  assert.equal(await toggle.getAttribute("title"), "Hide");
  assert.equal(await toggle.getAttribute("aria-pressed"), "true");
  assert.equal(await page.evaluate(() => document.activeElement.id), "pw");
  await toggle.click();
  assert.equal(await page.getAttribute("#pw", "type"), "password");
  await page.evaluate(() => document.getElementById("fixture").remove());
});

test("Help: documentation cards open the documentation site", async () => {
  await page.click("#tab-help");
  const docs = await page.evaluate(() => window.veltoConfig.docsURL.replace(/\/+$/, ""));
  const cards = [
    ["Adobe Premiere Pro", "/en/desktop/premiere"],
    ["Plugin Sources", "/en/desktop/plugin-sources"],
    ["Color", "/en/desktop/color"],
    ["Open the full documentation", "/en/desktop/index"],
  ];
  for (const [name, route] of cards) {
    assert.equal(await stack.opened(() => page.getByRole("button", { name, exact: true }).click()), docs + route, name);
  }
});

test("Diagnostics: the log switch, its question, the log path and the version line", async () => {
  await page.click("#tab-help");
  const logs = path.join(stack.dirs.home, ".velto-monitor", "logs");
  assert.equal(await text("#log-file-link"), path.join(logs, "monitor.log"));
  assert.equal(await text("#diag-version"), `1.0.3 (${os.machine()})`);
  assert.equal(await text("#diag-released-date"), "2026-09-14");
  const sw = page.locator("#debug-logging");
  assert.equal(await sw.isChecked(), false);

  await page.locator(".switch:has(#debug-logging)").click();
  await until(async () => (await stack.call("GetDebugLogging")) === true, "debug logging on");
  assert.equal(await sw.isChecked(), true);
  const logFile = path.join(logs, "monitor.log");
  await until(() => fs.existsSync(logFile) && fs.statSync(logFile).size > 0, "the log's first line");

  // Off asks first; cancelling keeps the switch and the logging on.
  await page.locator(".switch:has(#debug-logging)").click();
  await page.waitForSelector("#confirm-dialog[open]");
  assert.equal(await text("#confirm-title"), "Turn debug logging off?");
  assert.equal(
    await text("#confirm-text"),
    "This deletes both log files. Neither the app nor the plugin writes anything until you switch it back on."
  );
  assert.equal(await text("#confirm-ok"), "Turn off");
  await page.click("#confirm-cancel");
  assert.equal(await sw.isChecked(), true);
  assert.equal(await stack.call("GetDebugLogging"), true);

  await page.locator(".switch:has(#debug-logging)").click();
  await page.click("#confirm-ok");
  await until(async () => (await stack.call("GetDebugLogging")) === false, "debug logging off");
  assert.equal(await sw.isChecked(), false);
  assert.equal(fs.statSync(logFile).size, 0, "switching off empties the log");
  await stack.shot("help-diagnostics");
});

test("restart: the question names what a restart does; cancelling keeps the app running", async () => {
  await page.click("#tab-help");
  await page.getByRole("button", { name: "Restart to find it" }).click();
  await page.waitForSelector("#confirm-dialog[open]");
  assert.equal(await text("#confirm-title"), "Restart the app?");
  assert.equal(
    await text("#confirm-text"),
    "The app closes and opens again. That is the only way to find a card you connected after launch."
  );
  assert.equal(await text("#confirm-ok"), "Restart");
  await page.click("#confirm-cancel");
  assert.equal(await stack.call("AppVersion"), "1.0.3");
});

test("About: the change log, the licences, and every answer of the update check", async () => {
  const openAbout = () => page.evaluate(() => window.velto._deliver("about:open", []));
  // No manifest on the update host: a failed check is one sentence, and no question at load.
  await openAbout();
  await page.waitForSelector("#about-dialog[open]");
  await page.waitForFunction(() => document.getElementById("about-update-text").textContent !== "Checking for updates…");
  assert.equal(await text("#about-update-text"), "Could not reach the update server.");
  assert.equal(await visible("#about-update-get"), false);
  assert.equal(await text("#about-version"), `Version 1.0.3 (${os.machine()})`);
  assert.equal(await text("#about-released"), "Released 2026-09-14");
  await stack.shot("about");

  await page.click("#about-whatsnew");
  assert.match(await text("#about-text"), /What changed in each release, newest first\./);
  await page.click("#about-back");
  assert.ok(await visible("#about-main"));
  if (await visible("#about-licences")) {
    await page.click("#about-licences");
    assert.match(await text("#about-text"), /==== Inter \(the page's typeface\) ====/);
    await stack.shot("about-licences");
    await page.click("#about-back");
    assert.ok((await text("#about-legal")).startsWith("velto monitor 1.0.3"));
  }
  await page.keyboard.press("Escape");
  assert.equal(await visible("#about-dialog"), false);

  // Up to date.
  await stack.platform.send({ latest: { version: "1.0.3", released: "2026-09-14", x86_64: stack.platform.url + "/app/a.deb", arm64: stack.platform.url + "/app/b.deb" } });
  await openAbout();
  await page.waitForFunction(() => document.getElementById("about-update-text").textContent === "You are up to date");
  await page.mouse.click(5, 5); // the backdrop closes it
  assert.equal(await visible("#about-dialog"), false);

  // A newer build: asked once at load, painted into About and Diagnostics.
  const deb = stack.platform.url + "/app/velto-monitor_1.0.4_amd64.deb";
  await stack.platform.send({ latest: { version: "1.0.4", released: "2026-10-01", x86_64: deb, arm64: deb } });
  await stack.open();
  await page.waitForSelector("#confirm-dialog[open]");
  assert.equal(await text("#confirm-title"), "Version 1.0.4 is available");
  assert.equal(
    await text("#confirm-text"),
    `You are running 1.0.3 (${os.machine()}). The new build was released on 2026-10-01. It downloads as a package you install once.`
  );
  assert.equal(await text("#confirm-ok"), "Get it");
  assert.equal(await text("#confirm-cancel"), "Not now");
  await stack.shot("update-question");
  await page.click("#confirm-cancel");
  await page.click("#tab-help");
  assert.equal(await text("#diag-update-text"), "Version 1.0.4 is available");
  assert.equal(await stack.opened(() => page.click("#diag-update-link")), deb);

  await openAbout();
  await page.waitForFunction(() => document.getElementById("about-update-text").textContent === "Version 1.0.4 is available");
  assert.ok(await visible("#about-update-get"));
  await stack.shot("about-update");
  await page.keyboard.press("Escape");
});

// The update host's manifest: this build (up to date) or a newer one.
function manifest(version) {
  const url = stack.platform.url + `/app/velto-monitor_${version}_amd64.deb`;
  return stack.platform.send({ latest: { version, released: "2026-10-01", x86_64: url, arm64: url } });
}

async function aboutAnswers(open, answer) {
  await open();
  await page.waitForSelector("#about-dialog[open]");
  await page.waitForFunction((t) => document.getElementById("about-update-text").textContent === t, answer);
  await page.keyboard.press("Escape");
  assert.equal(await visible("#about-dialog"), false);
}

test("main menu: About, Check for Updates and Quit with their keys; F1 and the Help tab's About", async () => {
  await manifest("1.0.3");
  await stack.open();
  const button = page.locator("#app-menu-button");
  assert.equal(await button.getAttribute("aria-expanded"), "false");
  assert.equal(await visible("#app-menu"), false);
  await button.click();
  assert.equal(await button.getAttribute("aria-expanded"), "true");
  assert.deepEqual(
    await page.locator('#app-menu [role="menuitem"]').evaluateAll((els) =>
      els.map((e) => [e.firstChild.textContent, e.querySelector("kbd") ? e.querySelector("kbd").textContent : ""])
    ),
    [
      ["About velto monitor", "F1"],
      ["Check for Updates…", ""],
      ["Quit", "Ctrl+Q"],
    ]
  );
  assert.ok(await page.getByRole("menuitem", { name: "About velto monitor", exact: true }).isVisible());
  // The first item has the focus; arrows walk the items; Escape closes and gives the focus back.
  assert.equal(await page.evaluate(() => document.activeElement.id), "menu-about");
  await page.keyboard.press("ArrowDown");
  assert.equal(await page.evaluate(() => document.activeElement.id), "menu-updates");
  await page.keyboard.press("ArrowUp");
  await page.keyboard.press("ArrowUp");
  assert.equal(await page.evaluate(() => document.activeElement.id), "menu-quit");
  await stack.shot("menu");
  await page.keyboard.press("Escape");
  assert.equal(await visible("#app-menu"), false);
  assert.equal(await page.evaluate(() => document.activeElement.id), "app-menu-button");
  // A press anywhere else closes it.
  await button.click();
  await page.click("#tab-download");
  assert.equal(await visible("#app-menu"), false);
  assert.equal(await button.getAttribute("aria-expanded"), "false");

  // Each way to About opens it, and the update check answers there.
  await aboutAnswers(async () => {
    await button.click();
    await page.click("#menu-about");
    assert.equal(await visible("#app-menu"), false);
  }, "You are up to date");
  await manifest("1.0.4");
  await aboutAnswers(async () => {
    await button.click();
    await page.getByRole("menuitem", { name: "Check for Updates…" }).click();
  }, "Version 1.0.4 is available");
  await aboutAnswers(() => page.keyboard.press("F1"), "Version 1.0.4 is available");
  await page.click("#tab-help");
  await aboutAnswers(() => page.getByRole("button", { name: "About", exact: true }).click(), "Version 1.0.4 is available");

  // Ctrl+Q asks the application to quit (answered here without ending it; the last test quits).
  await page.evaluate(() => {
    window.quits = 0;
    window.realQuit = velto.quit;
    velto.quit = () => {
      window.quits += 1;
      return Promise.resolve(null);
    };
  });
  await page.keyboard.press("Control+q");
  assert.equal(await page.evaluate(() => window.quits), 1);
  await page.evaluate(() => {
    velto.quit = window.realQuit;
  });
  await manifest("1.0.3");
});

test("no visible text on any tab or dialog names another platform", async () => {
  // Whole words, so that "machine" or "macro" pass.
  const foreign = /\bmac(s|os)?\b|\bapple\b|disk image|\bintel\b/i;
  const found = [];
  const look = async (where) => {
    const shown = await page.evaluate(() => document.body.innerText);
    const m = shown.match(foreign);
    if (m) found.push(`${where}: "${m[0]}"`);
  };
  // The question a newer build asks at load.
  await manifest("1.0.4");
  await stack.open();
  await page.waitForSelector("#confirm-dialog[open]");
  await look("the update question");
  await page.click("#confirm-cancel");
  await manifest("1.0.3");
  for (const tab of ["ingest", "download", "settings", "help"]) {
    await page.click("#tab-" + tab);
    await page.waitForTimeout(500); // the tab's answers from the core
    await look(tab);
  }
  await page.click("#tab-settings");
  for (const sub of ["plugins", "safety", "performance", "color"]) {
    await page.click("#settings-tab-" + sub);
    if (sub === "plugins") await page.waitForFunction(() => !/Loading sources/.test(document.getElementById("plugin-list").textContent));
    await look("settings: " + sub);
  }
  await page.click("#tab-help");
  await page.getByRole("button", { name: "Restart to find it" }).click();
  await page.waitForSelector("#confirm-dialog[open]");
  await look("the restart question");
  await page.click("#confirm-cancel");

  await page.click("#app-menu-button");
  await look("the main menu");
  await page.click("#menu-about");
  await page.waitForFunction(() => document.getElementById("about-update-text").textContent === "You are up to date");
  await look("About");
  await page.click("#about-whatsnew");
  await look("About: What's new");
  // (The licences pane is the Debian packages' own copyright files, which name their authors.)
  await page.click("#about-back");
  await page.keyboard.press("Escape");

  assert.equal(await stack.call("SwitchSource", "sdi"), null);
  try {
    await page.click("#tab-settings");
    await page.click("#tab-ingest");
    await page.locator("#sdi-options").waitFor({ state: "visible" });
    await page.click("#sdi-options");
    await page.locator("#sdi-dialog").waitFor({ state: "visible" });
    await look("the SDI input dialog");
    await page.click("#sdi-cancel");
  } finally {
    await stack.call("SwitchSource", "premiere");
  }
  assert.deepEqual(found, []);
});

test("keyboard: Tab walks the controls in reading order; every control has a name", async () => {
  // Up to date, so no update question takes the focus at load.
  await stack.platform.send({ latest: { version: "1.0.3", released: "2026-09-14", x86_64: stack.platform.url + "/app/a.deb", arm64: stack.platform.url + "/app/b.deb" } });
  await page.evaluate(() => localStorage.setItem("velto_active_tab", "download"));
  await stack.open();
  await page.waitForFunction(() => document.getElementById("about-update-text").textContent === "You are up to date");
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  const order = [];
  for (let i = 0; i < 12; i++) {
    await page.keyboard.press("Tab");
    order.push(await page.evaluate(() => document.activeElement.id || document.activeElement.textContent.trim()));
  }
  // In a browser the window controls are GNOME's default: the menu, then close, at the end.
  assert.deepEqual(order.slice(0, 10), [
    "app-menu-button",
    "window-close",
    "tab-ingest",
    "tab-download",
    "tab-settings",
    "tab-help",
    "monitor-app-button",
    "dl-link",
    "dl-open",
    "Close App",
  ]);
  // Arrow keys move between tabs and open them.
  await page.focus("#tab-download");
  await page.keyboard.press("ArrowRight");
  assert.equal(await page.evaluate(() => document.activeElement.id), "tab-settings");
  assert.ok(await visible("#section-settings"));

  // A name a screen reader announces, for every visible control of every tab.
  for (const tab of ["ingest", "download", "settings", "help"]) {
    await page.click("#tab-" + tab);
    const unnamed = await page.evaluate(() => {
      const named = (el) => {
        if (el.getAttribute("aria-label") || el.getAttribute("aria-labelledby")) return true;
        if (el.labels && el.labels.length && [...el.labels].some((l) => l.textContent.trim())) return true;
        if (!["INPUT", "SELECT", "TEXTAREA"].includes(el.tagName) && el.textContent.trim()) return true;
        return Boolean(el.getAttribute("title"));
      };
      return [...document.querySelectorAll("button, input, select, textarea, a[href]")]
        .filter((el) => el.getClientRects().length > 0 && !el.closest("dialog:not([open])"))
        .filter((el) => !named(el))
        .map((el) => el.outerHTML.slice(0, 120));
    });
    assert.deepEqual(unnamed, [], `controls without a name on ${tab}`);
  }
});

test("Quit in the main menu ends the application at once, without a question", async () => {
  await page.click("#app-menu-button");
  await page.click("#menu-quit");
  const { code } = await stack.core.exited;
  assert.equal(code, 0);
  assert.equal(await page.locator("#confirm-dialog").getAttribute("open"), null);
  // With the application gone the page's next calls cannot connect; that is expected here.
  await page.goto("about:blank");
  stack.pageErrors = stack.pageErrors.filter((e) => !/WebSocket connection .* failed/.test(e));
});
