// The page's end-to-end fixture. A test file `tests/frontend/<name>.test.js` (node:test) calls
// `const stack = await startStack("<name>", options)` in `before` and `await stack.stop()` in `after`;
// it gets `stack.page` (playwright-core Page on the page of `velto-monitor browser`), `stack.platform.send({...})`
// (commands of tools/fake_platform/main.cpp), `stack.dirs` (private home, downloads), `stack.transmit(args)`
// (the plug-in stand-in), `stack.call(op, ...args)` (an operation through the page) and `stack.shot(name)`.
// Register the file in tests/frontend/CMakeLists.txt (velto_page_test); its screenshots land in the build tree.
"use strict";

const assert = require("node:assert/strict");
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const readline = require("node:readline");
const { chromium } = require("playwright-core");

const BIN = {
  monitor: process.env.VELTO_MONITOR_BIN,
  platform: process.env.VELTO_FAKE_PLATFORM_BIN,
  endpoint: process.env.VELTO_WHIP_ENDPOINT_BIN,
  transmit: process.env.VELTO_TRANSMIT_BIN,
  chromium: process.env.VELTO_CHROMIUM || "/usr/bin/chromium",
};
const OUT_ROOT = process.env.VELTO_PAGE_TEST_OUT || path.join(os.tmpdir(), "velto-page-tests");

// A child process with its output lines; stderr is kept for failure messages.
class Proc {
  constructor(name, cmd, args, env, { stdin = "ignore" } = {}) {
    this.name = name;
    this.err = "";
    this.child = spawn(cmd, args, { env, stdio: [stdin, "pipe", "pipe"] });
    this.exited = new Promise((resolve) => this.child.once("exit", (code, signal) => resolve({ code, signal })));
    this.child.stderr.on("data", (d) => {
      this.err = (this.err + d.toString()).slice(-64 * 1024);
    });
    this.waiters = [];
    this.lines = [];
    readline.createInterface({ input: this.child.stdout }).on("line", (line) => {
      const w = this.waiters.shift();
      if (w) w(line);
      else this.lines.push(line);
    });
  }
  // The next line of standard output.
  line(timeoutMs = 30000) {
    if (this.lines.length) return Promise.resolve(this.lines.shift());
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`${this.name}: no output line; stderr:\n${this.err}`)), timeoutMs);
      this.waiters.push((l) => {
        clearTimeout(timer);
        resolve(l);
      });
      this.exited.then(({ code, signal }) => {
        clearTimeout(timer);
        reject(new Error(`${this.name} ended (${code ?? signal}); stderr:\n${this.err}`));
      });
    });
  }
  // Ends the process (SIGTERM, then SIGKILL after the grace time) and waits for it.
  async stop(graceMs = 15000) {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return this.exited;
    this.child.kill("SIGTERM");
    const timer = setTimeout(() => this.child.kill("SIGKILL"), graceMs);
    const result = await this.exited;
    clearTimeout(timer);
    return result;
  }
}

// Polls fn (sync or async) every 100 ms until it answers truthy; that answer, or a failure after timeoutMs.
async function until(fn, what = "the condition", timeoutMs = 20000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Browser mode's content security policy forbids eval in the page, and Playwright's waitForFunction
// runs its predicate through eval on every check after the first. On the stack's pages it checks
// from here instead (same arguments, resolves to the predicate's truthy answer): each check is one
// evaluation, which the policy does not govern, so the page runs under its real policy throughout.
function checkFromOutside(page) {
  page.waitForFunction = (fn, arg, options = {}) =>
    until(() => page.evaluate(fn, arg), "a condition in the page", options.timeout ?? 30000);
}

function privateDirs(name) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), `velto-page-${name}-`));
  const dirs = {
    root,
    home: path.join(root, "home"),
    config: path.join(root, "config"),
    data: path.join(root, "data"),
    cache: path.join(root, "cache"),
    run: path.join(root, "run"),
    apps: path.join(root, "apps"),
  };
  for (const d of Object.values(dirs)) fs.mkdirSync(d, { recursive: true });
  fs.chmodSync(dirs.run, 0o700);
  dirs.downloads = path.join(dirs.home, "Downloads");
  fs.mkdirSync(dirs.downloads);
  return dirs;
}

// options: { endpoint: true (the WHIP test endpoint; its args in endpointArgs), env: {...} extra
// variables for the core, viewport: {width, height}, pageDir: a page folder instead of the built-in
// page, ready: a page function that answers true once the page has started (default: the title
// carries the version), beforeLoad(stack), interceptOutside: false leaves addresses outside the core
// unanswered (no interception) }
async function startStack(name, options = {}) {
  for (const [k, v] of Object.entries(BIN)) assert.ok(v, `the ${k} program is not set (run through ctest)`);
  const dirs = privateDirs(name);
  const out = path.join(OUT_ROOT, name);
  fs.mkdirSync(out, { recursive: true });
  const stack = Object.assign(Object.create(stackMethods), {
    dirs,
    out,
    procs: [],
    pageErrors: [],
    ready: options.ready || (() => /\(v\d/.test(document.getElementById("app-title").textContent)),
  });

  const baseEnv = { ...process.env };
  for (const k of ["DISPLAY", "WAYLAND_DISPLAY"]) delete baseEnv[k];
  const env = {
    ...baseEnv,
    HOME: dirs.home,
    XDG_CONFIG_HOME: dirs.config,
    XDG_DATA_HOME: dirs.data,
    XDG_CACHE_HOME: dirs.cache,
    XDG_RUNTIME_DIR: dirs.run,
    VELTO_APPLICATIONS_DIR: dirs.apps,
  };

  try {
    // The platform (HTTPS: the update check speaks only that) with its certificate trusted.
    const platform = new Proc("fake-platform", BIN.platform, ["--tls"], env, { stdin: "pipe" });
    stack.procs.push(platform);
    const hello = JSON.parse(await platform.line());
    stack.platform = {
      url: hello.url,
      host: new URL(hello.url).host,
      proc: platform,
      async send(command) {
        platform.child.stdin.write(JSON.stringify(command) + "\n");
        const answer = JSON.parse(await platform.line());
        assert.ok(!answer.error, `fake-platform: ${answer.error}`);
        return answer;
      },
    };
    env.VELTO_API_URL = hello.url;
    env.VELTO_UPDATE_HOST = hello.url;
    env.SSL_CERT_FILE = hello.caFile;

    if (options.endpoint !== false) {
      const endpoint = new Proc(
        "whip-test-endpoint",
        BIN.endpoint,
        ["--listen", "127.0.0.1", "--port", "0", ...(options.endpointArgs || [])],
        env
      );
      stack.procs.push(endpoint);
      for (;;) {
        const line = await endpoint.line(60000);
        if (line.startsWith("listening ")) {
          env.VELTO_WHIP_URL = line.slice("listening ".length).trim();
          break;
        }
      }
      stack.endpoint = endpoint;
    }
    Object.assign(env, options.env || {});
    stack.env = env;

    // The core in browser mode; its standard input carries velto: links (stack.deepLink).
    const pageArgs = options.pageDir ? ["--page-dir", options.pageDir] : [];
    const core = new Proc("velto-monitor", BIN.monitor, ["browser", ...pageArgs], env, { stdin: "pipe" });
    stack.procs.push(core);
    stack.core = core;
    stack.url = await core.line(60000);
    assert.match(stack.url, /^http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{32}$/);

    stack.browser = await chromium.launch({
      executablePath: BIN.chromium,
      args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
    });
    stack.context = await stack.browser.newContext({ viewport: options.viewport || { width: 1280, height: 800 } });
    stack.context.on("page", checkFromOutside);
    // Nothing outside the core is reachable here: an address the page opens in a new window (the
    // system browser's stand-in) gets a small page of its own, so its URL can be checked.
    // (Interception passes every request through this process: the benchmark turns it off.)
    const coreOrigin = new URL(stack.url).origin;
    if (options.interceptOutside !== false) await stack.context.route(
      (url) => url.origin !== coreOrigin,
      (route) => route.fulfill({ status: 200, contentType: "text/plain", body: "outside" })
    );
    stack.page = await stack.context.newPage();
    stack.page.on("pageerror", (err) => stack.pageErrors.push(String(err)));
    stack.page.on("console", (msg) => {
      if (msg.type() === "error" && !/Failed to load resource/.test(msg.text())) stack.pageErrors.push(msg.text());
    });
    if (options.beforeLoad) await options.beforeLoad(stack);
    await stack.open();
    return stack;
  } catch (err) {
    await stop(stack);
    throw err;
  }
}

async function stop(stack) {
  if (stack.browser) await stack.browser.close().catch(() => {});
  for (const p of [...stack.procs].reverse()) {
    if (p.child.stdin && !p.child.stdin.destroyed) p.child.stdin.end();
    await p.stop();
  }
  fs.rmSync(stack.dirs.root, { recursive: true, force: true });
}

// What every stack can do; attached here so startStack reads top to bottom.
const stackMethods = {
  // (Re)loads the page and waits until its start-up has run (the title carries the version).
  async open(query = "") {
    await this.page.goto(this.url + query);
    await this.page.waitForFunction(this.ready);
  },
  // One bound operation through the page's own bridge.
  call(op, ...args) {
    return this.page.evaluate(([o, a]) => window.velto.call(o, ...a), [op, args]);
  },
  // The address of the window that action opens (the page's openExternal outside the shell).
  async opened(action) {
    const [popup] = await Promise.all([this.context.waitForEvent("page"), action()]);
    await popup.waitForURL((u) => u.protocol !== "about:", { timeout: 15000 }).catch(() => {});
    const url = popup.url();
    await popup.close();
    return url;
  },
  // A velto: link as the system would hand it to the running application.
  deepLink(link) {
    this.core.child.stdin.write(link + "\n");
  },
  // The plug-in stand-in with the given arguments, stopped with the stack.
  transmit(args) {
    const p = new Proc("velto-transmit", BIN.transmit, args, this.env);
    this.procs.push(p);
    return p;
  },
  // A screenshot of the page into the test's output folder.
  async shot(name) {
    const file = path.join(this.out, `${name}.png`);
    await this.page.screenshot({ path: file });
    return file;
  },
  async stop() {
    await stop(this);
    assert.deepEqual(this.pageErrors, [], "the page reported script errors");
  },
};

module.exports = { startStack, until, Proc, privateDirs, BIN, OUT_ROOT };
