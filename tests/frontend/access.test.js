// Browser mode's guards in a real browser: the page runs under the server's content security policy
// without a single violation, a page on another port of 127.0.0.1 (the same site, so the strict
// cookie goes along) cannot show it in a frame, and the page opened as localhost continues on
// 127.0.0.1, where its calls reach the core.
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const http = require("node:http");
const { startStack, until } = require("./fixture");

let stack;
let page;

before(async () => {
  stack = await startStack("access", {
    endpoint: false,
    interceptOutside: false,
    beforeLoad: (s) =>
      s.context.addInitScript(() => {
        window.policyViolations = [];
        document.addEventListener("securitypolicyviolation", (ev) =>
          window.policyViolations.push(`${ev.violatedDirective} ${ev.blockedURI}`)
        );
      }),
  });
  page = stack.page;
});

after(async () => {
  if (stack) await stack.stop();
});

test("the page runs under its policy: every tab and the About dialog without a violation", async () => {
  const answer = await page.request.get(stack.url);
  assert.match(answer.headers()["content-security-policy"], /frame-ancestors 'none'/);
  for (const tab of ["download", "settings", "help", "ingest"]) {
    await page.click("#tab-" + tab);
    await until(() => page.locator("#section-" + tab).isVisible(), `the ${tab} tab`);
  }
  await page.evaluate(() => window.velto._deliver("about:open", []));
  await until(() => page.locator("#about-dialog").isVisible(), "the About dialog");
  await page.keyboard.press("Escape");
  assert.deepEqual(await page.evaluate(() => window.policyViolations), []);
});

test("a page on another port of 127.0.0.1 cannot frame it", async () => {
  const other = http.createServer((req, res) => {
    res.setHeader("Content-Type", "text/html");
    res.end(`<!doctype html><iframe id="ui" src="${stack.url}"></iframe>`);
  });
  await new Promise((resolve) => other.listen(0, "127.0.0.1", resolve));
  const framer = await stack.context.newPage();
  try {
    await framer.goto(`http://127.0.0.1:${other.address().port}/`);
    await until(() => framer.frames().length === 2, "the frame");
    const inner = framer.frames().find((f) => f !== framer.mainFrame());
    await inner.waitForLoadState("load");
    // Blocked: the frame holds the browser's error page, never the app.
    assert.equal(await inner.$("#app-title"), null);
    assert.doesNotMatch(inner.url(), /^http:\/\/127\.0\.0\.1:\d+\/\?token=/);
  } finally {
    await framer.close();
    await new Promise((resolve) => other.close(resolve));
  }
});

test("opened as localhost, the page goes on to 127.0.0.1 and reaches the core", async () => {
  const url = new URL(stack.url);
  url.hostname = "localhost";
  await page.goto(url.href);
  assert.equal(new URL(page.url()).origin, new URL(stack.url).origin);
  await page.waitForFunction(stack.ready);
  assert.match(await page.locator("#app-title").textContent(), /^Velto Desktop \(v/);
});
