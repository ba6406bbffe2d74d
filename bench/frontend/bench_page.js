// The page's cost in browser mode, each figure beside a baseline measured in the same run:
// - load to interactive (every control wired) and to the first answer painted (the title), median
//   of repeated loads, against a bare page that only loads the shell's runtime and asks one title;
// - the core's CPU (all its threads, from /proc) while the page polls at its intervals on the
//   Ingest tab, against the same bare page polling status and statistics and against no page;
// - the page's own script time per second (Chromium's Performance.getMetrics ScriptDuration),
//   against the bare page.
// usage: bench_page [--velto_smoke]   (targets: load to interactive <= 300 ms, core CPU <= 2 % of one core,
// script time <= 5 ms per second; the first answer painted is shown for reference)
"use strict";

const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { execFileSync } = require("node:child_process");
const { startStack } = require("../../tests/frontend/fixture");

const smoke = process.argv.includes("--velto_smoke");
const LOADS = smoke ? 2 : 15;
const WINDOW_S = smoke ? 2 : 30;
const TICK = Number(execFileSync("getconf", ["CLK_TCK"]).toString().trim()) || 100;

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

// CPU seconds (user + system, all threads) the process has used so far.
function cpuSeconds(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return (Number(fields[11]) + Number(fields[12])) / TICK;
}

// Each load in a fresh tab, as the window starts its page (a reload would also time the old
// document's teardown).
async function loadTimes(stack, bare) {
  const interactive = [];
  const title = [];
  for (let i = 0; i < LOADS; i++) {
    const tab = await stack.context.newPage();
    await tab.goto(stack.url);
    await tab.waitForFunction(() => performance.getEntriesByName("velto:title").length > 0);
    // The page's start-up calls end with About's data (its licence notice is large): the next load
    // starts after them, so that no load is timed while the one before still works.
    if (!bare) await tab.waitForFunction(() => document.getElementById("about-version").textContent !== "");
    const [a, b] = await tab.evaluate(() => [
      performance.getEntriesByName("velto:interactive")[0].startTime,
      performance.getEntriesByName("velto:title")[0].startTime,
    ]);
    await tab.close();
    interactive.push(a);
    title.push(b);
  }
  return { interactive: median(interactive), title: median(title) };
}

// Core CPU in percent of one core and the page's script milliseconds per second over the window.
async function pollingCost(stack, withPage) {
  let cdp = null;
  let before = 0;
  if (withPage) {
    cdp = await stack.context.newCDPSession(stack.page);
    await cdp.send("Performance.enable");
    before = (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === "ScriptDuration").value;
  }
  const pid = stack.core.child.pid;
  const cpu0 = cpuSeconds(pid);
  const t0 = process.hrtime.bigint();
  await new Promise((r) => setTimeout(r, WINDOW_S * 1000));
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  const corePercent = ((cpuSeconds(pid) - cpu0) / seconds) * 100;
  let scriptMsPerS = 0;
  if (cdp) {
    const after = (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === "ScriptDuration").value;
    scriptMsPerS = ((after - before) * 1000) / seconds;
    await cdp.detach();
  }
  return { corePercent, scriptMsPerS };
}

function ratio(a, b) {
  return b > 0 ? (a / b).toFixed(2) + "x" : "n/a";
}

(async () => {
  const bareDir = fs.mkdtempSync(path.join(os.tmpdir(), "velto-bare-page-"));
  fs.copyFileSync(path.join(__dirname, "bare.html"), path.join(bareDir, "index.html"));
  fs.copyFileSync(path.join(__dirname, "bare.js"), path.join(bareDir, "bare.js"));
  // Request interception would add a round trip through this process to every page request.
  const common = { endpoint: false, interceptOutside: false };
  const page = await startStack("bench-page", common);
  const bare = await startStack("bench-bare", {
    ...common,
    pageDir: bareDir,
    ready: () => /\(v\d/.test(document.getElementById("app-title").textContent),
  });
  let failed = false;
  try {
    const pageLoad = await loadTimes(page, false);
    const bareLoad = await loadTimes(bare, true);

    // The Ingest tab polls most: footer rows plus the panel's status, format and preview.
    await page.page.evaluate(() => localStorage.setItem("velto_active_tab", "ingest"));
    await page.open();
    const pageCost = await pollingCost(page, true);
    const bareCost = await pollingCost(bare, true);
    await page.page.goto("about:blank");
    const idleCost = await pollingCost(page, false);

    const lines = [
      ["load to interactive (ms)", pageLoad.interactive, bareLoad.interactive, 300],
      ["load to first answer painted (ms)", pageLoad.title, bareLoad.title, null],
      ["core CPU while polling (% of one core)", pageCost.corePercent, bareCost.corePercent, 2],
      ["page script time (ms per s)", pageCost.scriptMsPerS, bareCost.scriptMsPerS, 5],
    ];
    console.log(`bench_page: ${LOADS} loads, ${WINDOW_S} s polling windows${smoke ? " (smoke)" : ""}`);
    for (const [name, value, base, target] of lines) {
      console.log(
        `${name.padEnd(40)} page ${value.toFixed(2).padStart(8)}  bare ${base.toFixed(2).padStart(8)}  ratio ${ratio(value, base).padStart(7)}  ${target === null ? "(no target)" : `target <= ${target}`}`
      );
    }
    console.log(`${"core CPU with no page (% of one core)".padEnd(40)} ${idleCost.corePercent.toFixed(2).padStart(13)}`);
    // The smoke run only shows the measurement works; the figures of a loaded test machine are not judged.
    if (!smoke) failed = lines.some(([, value, , target]) => target !== null && value > target);
  } finally {
    await page.stop();
    await bare.stop();
    fs.rmSync(bareDir, { recursive: true, force: true });
  }
  process.exitCode = failed ? 1 : 0;
})().catch((err) => {
  console.error(err);
  process.exitCode = 1;
});
