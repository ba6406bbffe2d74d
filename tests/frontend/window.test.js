// The same page in the desktop window (GTK and WebKitGTK on a private X display): it loads and
// answers through the window's bridge, its window controls sit where the desktop's decoration
// layout puts them, a tab switch and a share opened through the platform work, the Help action's
// About and the main menu's About and Check for Updates reach it, the close button ends it, each
// state is captured from the screen, and every tab's layout matches the one Chromium draws at the
// same size. A small driver script added to a copy of the
// page steps through the states and waits at each until the test has taken its screenshot.
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const http = require("node:http");
const path = require("node:path");
const { startStack, until, Proc, privateDirs, BIN, OUT_ROOT } = require("./fixture");
const { measureLayout, layoutDifferences } = require("./layout");

const FRONTEND = process.env.VELTO_FRONTEND_DIR;
const TABS = ["ingest", "download", "settings", "help"];
const out = path.join(OUT_ROOT, "window");

// What the driver reports, and the go-ahead it waits for after each report.
class Reports {
  constructor() {
    this.items = [];
    this.waiters = [];
    this.held = [];
    this.server = http.createServer((req, res) => {
      res.setHeader("Access-Control-Allow-Origin", "*");
      if (req.method === "POST" && req.url === "/report") {
        let body = "";
        req.on("data", (d) => (body += d));
        req.on("end", () => {
          this.items.push(JSON.parse(body));
          res.end();
          for (const w of this.waiters.splice(0)) w();
        });
      } else if (req.url === "/continue") {
        this.held.push(res); // answered by proceed()
      } else {
        res.statusCode = 404;
        res.end();
      }
    });
  }
  listen() {
    return new Promise((resolve) => this.server.listen(0, "127.0.0.1", () => resolve(this.server.address().port)));
  }
  async next(kind, timeoutMs = 90000) {
    const end = Date.now() + timeoutMs;
    for (;;) {
      const i = this.items.findIndex((r) => r.kind === kind);
      if (i >= 0) return this.items.splice(i, 1)[0].value;
      if (Date.now() > end) throw new Error(`no "${kind}" report from the window's page`);
      await new Promise((r) => {
        this.waiters.push(r);
        setTimeout(r, 500);
      });
    }
  }
  proceed() {
    return until(() => this.held.length > 0, "the driver to wait").then(() => this.held.shift().end("go"));
  }
  close() {
    for (const res of this.held.splice(0)) res.end();
    this.server.close();
  }
}

// The driver: runs after the page's own scripts, in the window's page only.
function driver(port, shareLink, measure) {
  const base = "http://127.0.0.1:" + port;
  const report = (kind, value) =>
    fetch(base + "/report", { method: "POST", body: JSON.stringify({ kind, value }) });
  const proceed = () => fetch(base + "/continue").then((r) => r.text());
  const settle = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 300))));
  const until = async (pred) => {
    while (!pred()) await new Promise((r) => setTimeout(r, 100));
  };
  let aboutDone = false;
  velto.on("about:open", async () => {
    await until(() => document.getElementById("about-update-text").textContent !== "Checking for updates…");
    await settle();
    await report("about", { update: document.getElementById("about-update-text").textContent });
    await proceed();
    document.getElementById("about-dialog").close();
    await report("about-closed", null);
    aboutDone = true;
  });
  const box = (id) => {
    const el = document.getElementById(id);
    const r = el.getBoundingClientRect();
    return el.hidden ? null : [Math.round(r.x), Math.round(r.width)];
  };
  // One of the main menu's items, chosen as a user does; About answers with the update check.
  const fromMenu = async (id) => {
    document.getElementById("app-menu-button").click();
    await settle();
    await report("menu-open", { shown: !document.getElementById("app-menu").hidden });
    await proceed();
    document.getElementById(id).click();
    await until(() => document.getElementById("about-dialog").open);
    await until(() => document.getElementById("about-update-text").textContent !== "Checking for updates…");
    await settle();
    await report("menu-about", { update: document.getElementById("about-update-text").textContent });
    await proceed();
    document.getElementById("about-dialog").close();
  };
  (async () => {
    await until(() => /\(v\d/.test(document.getElementById("app-title").textContent));
    await document.fonts.ready;
    await until(() => !document.getElementById("window-minimise").hidden);
    await report("ready", {
      title: document.getElementById("app-title").textContent,
      inWindow: velto.inWindow,
      size: [window.innerWidth, window.innerHeight],
      controls: { close: box("window-close"), minimise: box("window-minimise"), menu: box("app-menu-button") },
    });
    await proceed();
    // A tab's answers from the core arrive after the switch (the Ingest tab's sources, say): its
    // layout is taken once the grid is drawn and two measurements a settle apart agree.
    const steady = async () => {
      let last = JSON.stringify(measure());
      for (let i = 0; i < 30; i++) {
        await settle();
        const now = JSON.stringify(measure());
        if (now === last) break;
        last = now;
      }
      return JSON.parse(last);
    };
    for (const tab of ["ingest", "download", "settings", "help"]) {
      document.getElementById("tab-" + tab).click();
      if (tab === "ingest") await until(() => document.getElementById("source-grid").children.length > 0);
      await settle();
      await report("tab", { tab, layout: await steady(), stored: localStorage.getItem("velto_active_tab") });
      await proceed();
    }
    document.getElementById("tab-download").click();
    document.getElementById("dl-link").value = shareLink;
    document.getElementById("dl-open").click();
    await until(() => !document.getElementById("dl-files").hidden);
    await settle();
    await report("share", [...document.querySelectorAll("#dl-list .dl-label")].map((e) => e.textContent));
    await proceed();
    await until(() => aboutDone);
    await fromMenu("menu-about");
    await fromMenu("menu-updates");
    // The title bar's close ends the application.
    document.getElementById("window-close").click();
  })();
}

let reports;
let platform;
let windowProc;
let dirs;

// The window's place on the X screen: [x, y, width, height].
function windowBox() {
  const info = require("node:child_process").execFileSync("xwininfo", ["-name", "velto monitor"], { encoding: "utf8" });
  const field = (name) => Number(new RegExp(`${name}:\\s+(-?\\d+)`).exec(info)[1]);
  return [field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height")];
}

// The window's part of the X screen as a PNG.
let windowPlace = null;
function grab(name) {
  const file = path.join(out, `${name}.png`);
  const area = windowPlace
    ? [`startx=${windowPlace[0]}`, `starty=${windowPlace[1]}`, `endx=${windowPlace[0] + windowPlace[2] - 1}`, `endy=${windowPlace[1] + windowPlace[3] - 1}`]
    : [];
  return new Promise((resolve, reject) => {
    const p = spawn("gst-launch-1.0", ["-q", "ximagesrc", "num-buffers=1", "use-damage=false", ...area, "!", "videoconvert", "!", "pngenc", "!", "filesink", `location=${file}`], { stdio: "ignore" });
    p.on("exit", (code) => (code === 0 ? resolve(file) : reject(new Error(`screen grab failed (${code})`))));
  });
}

before(async () => {
  assert.ok(process.env.DISPLAY, "runs under tests/tools/with-display.sh");
  assert.ok(FRONTEND, "VELTO_FRONTEND_DIR is set by ctest");
  fs.mkdirSync(out, { recursive: true });
  dirs = privateDirs("window");
  reports = new Reports();
  const port = await reports.listen();

  const env = { ...process.env, HOME: dirs.home, XDG_CONFIG_HOME: dirs.config, XDG_DATA_HOME: dirs.data, XDG_CACHE_HOME: dirs.cache };
  // A desktop that puts the window controls at the left, close first (GTK reads this file when no
  // settings daemon runs).
  fs.mkdirSync(path.join(dirs.config, "gtk-4.0"), { recursive: true });
  fs.writeFileSync(path.join(dirs.config, "gtk-4.0", "settings.ini"), "[Settings]\ngtk-decoration-layout=close,minimize:appmenu\n");
  platform = new Proc("fake-platform", BIN.platform, ["--tls"], env, { stdin: "pipe" });
  const hello = JSON.parse(await platform.line());
  platform.child.stdin.write(JSON.stringify({ share: "w", pages: [{ root: "Reel", files: [{ id: "f1", name: "reel.mov", path: "", size: 10 }] }] }) + "\n");
  await platform.line();
  env.VELTO_API_URL = hello.url;
  env.VELTO_UPDATE_HOST = hello.url;
  env.SSL_CERT_FILE = hello.caFile;

  // The page's own files with the driver added after its scripts.
  const pageDir = path.join(dirs.root, "page");
  fs.cpSync(FRONTEND, pageDir, { recursive: true });
  const script = `(${driver.toString()})(${port}, ${JSON.stringify(hello.url + "/share/w")}, ${measureLayout.toString()});\n`;
  fs.writeFileSync(path.join(pageDir, "window-driver.js"), script);
  const index = path.join(pageDir, "index.html");
  fs.writeFileSync(index, fs.readFileSync(index, "utf8").replace("</body>", '<script src="window-driver.js"></script>\n</body>'));

  windowProc = new Proc("velto-monitor window", BIN.monitor, ["--page-dir", pageDir], env);
});

after(async () => {
  if (windowProc) await windowProc.stop();
  if (platform) {
    platform.child.stdin.end();
    await platform.stop();
  }
  if (reports) reports.close();
  if (dirs) fs.rmSync(dirs.root, { recursive: true, force: true });
});

test("the page in the desktop window: bridge, tabs, a share, About, and Chromium's layout", async () => {
  const ready = await reports.next("ready");
  assert.equal(ready.title, `Velto Desktop (v1.0.3 · ${require("node:os").machine()})`);
  assert.equal(ready.inWindow, true);
  // The controls where the desktop's layout puts them: close, then minimise, at the start; the
  // menu at the end.
  const { close, minimise, menu } = ready.controls;
  const middle = ready.size[0] / 2;
  assert.ok(close && minimise && menu, JSON.stringify(ready.controls));
  assert.ok(close[0] + close[1] < middle && minimise[0] + minimise[1] < middle, JSON.stringify(ready.controls));
  assert.ok(close[0] < minimise[0], "close comes first");
  assert.ok(menu[0] > middle, "the menu sits at the end");
  windowPlace = windowBox();
  assert.deepEqual(windowPlace.slice(2), ready.size);
  await grab("window");
  await reports.proceed();

  const layouts = {};
  for (const tab of TABS) {
    const r = await reports.next("tab");
    assert.equal(r.tab, tab);
    assert.equal(r.stored, tab, "the choice is remembered in the window too");
    layouts[tab] = r.layout;
    await grab("tab-" + tab);
    await reports.proceed();
  }
  assert.deepEqual(await reports.next("share"), ["reel.mov"]);
  await grab("download-share");
  await reports.proceed();

  // The Help menu's About, as the desktop activates it.
  const about = spawn("gdbus", ["call", "--session", "--dest", "io.velto.monitor", "--object-path", "/io/velto/monitor",
    "--method", "org.gtk.Actions.Activate", "about", "[]", "{}"], { stdio: "ignore" });
  assert.equal(await new Promise((r) => about.on("exit", r)), 0);
  assert.equal((await reports.next("about")).update, "Could not reach the update server.");
  await grab("about");
  await reports.proceed();
  await reports.next("about-closed");

  // The main menu's About and Check for Updates, chosen in the window; then the title bar's close.
  for (const item of ["about", "updates"]) {
    assert.equal((await reports.next("menu-open")).shown, true);
    await grab("menu-" + item);
    await reports.proceed();
    assert.equal((await reports.next("menu-about")).update, "Could not reach the update server.");
    await grab("menu-" + item + "-about");
    await reports.proceed();
  }
  assert.equal((await windowProc.exited).code, 0, "the close button ends the application");

  // The same page in Chromium at the window's size: the landmarks sit in the same places.
  // The core behind Chromium sees the same display as the window's: what it offers (the screen
  // source among the capture sources) and so the page's layout depend on it.
  const chromium = await startStack("window-chromium", {
    endpoint: false,
    env: { DISPLAY: process.env.DISPLAY },
    viewport: { width: ready.size[0], height: ready.size[1] },
  });
  try {
    await chromium.page.evaluate(() => document.fonts.ready);
    for (const tab of TABS) {
      await chromium.page.click("#tab-" + tab);
      // The tab's answers from the core may still be on their way: the last measurement of a
      // few seconds' waiting is the one compared.
      let differences = [];
      const end = Date.now() + 15000;
      do {
        await chromium.page.waitForTimeout(300);
        const layout = await chromium.page.evaluate(`(${measureLayout.toString()})()`);
        differences = layoutDifferences(layouts[tab], layout, 6);
      } while (differences.length > 0 && Date.now() < end);
      await chromium.shot("tab-" + tab);
      assert.deepEqual(differences, [], `${tab}: window vs Chromium`);
    }
  } finally {
    await chromium.stop();
  }
});
