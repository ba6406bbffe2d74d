// The Download tab against the real core and the fake platform: opening shares, the password
// path, the denial sentences, browsing folders and versions, picking, a transfer with progress,
// pause, resume and cancel (bytes checked on disk), and links handed over from outside.
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { startStack, until } = require("./fixture");

let stack;
let page;

const MiB = 1024 * 1024;

// The share with folders, versions, an empty and two locked folders. Versions arrive neither
// grouped nor adjacent; the family's pinned version (rank 1) is not the original.
const TREE = {
  root: "Projects/Spring Campaign",
  files: [
    { id: "c2", name: "cut v3.mov", path: "Edits", size: 3000, versionOf: "c0", version: "v3", versionRank: 3 },
    { id: "a1", name: "intro.mov", path: "", size: 300 * 1024 },
    { id: "c0", name: "cut.mov", path: "Edits", size: 2000, versionRank: 2 },
    { id: "m1", name: "mix.wav", path: "Edits/Audio", size: 5 * MiB },
    { id: "c1", name: "cut v2.mov", path: "Edits", size: 2500, versionOf: "c0", version: "v2", versionRank: 1 },
    { id: "n1", name: "notes.txt", path: "", size: 1200 },
  ],
  emptyFolders: ["Empty/"],
  lockedFolders: [
    { id: "L1", path: "Secret" },
    { id: "L2", path: "Edits/Private" },
  ],
};

const link = (token) => `${stack.platform.url}/share/${token}`;

async function addShare(token, page1, extra = {}) {
  await stack.platform.send({ share: token, pages: [page1], ...extra });
}

async function addFiles(files, seedBase = 1) {
  let seed = seedBase;
  for (const f of files) await stack.platform.send({ blob: f.id, size: f.size, seed: seed++, etag: `"${f.id}-1"` });
}

const text = (sel) => page.locator(sel).textContent();
const visible = (sel) => page.locator(sel).isVisible();

// The rows of the list as [indent, name, badges, items, size, checked, disabled].
function rows() {
  return page.$$eval("#dl-list tr", (trs) =>
    trs.map((tr) => {
      const name = tr.querySelector(".dl-name");
      const box = tr.querySelector("input.dl-pick");
      return [
        parseInt(name.style.paddingLeft, 10),
        name.querySelector(".dl-label").textContent,
        [...name.querySelectorAll(".dl-badge")].map((b) => b.textContent).join(","),
        tr.querySelector(".dl-col-items").textContent,
        tr.querySelector(".dl-col-size").textContent,
        box.checked,
        box.disabled,
      ];
    })
  );
}

async function openLink(value) {
  await page.click("#tab-download");
  if (await visible("#dl-reset")) {
    await page.click("#dl-reset");
    await page.waitForSelector("#dl-reset", { state: "hidden" });
  }
  await page.fill("#dl-link", value);
  await page.click("#dl-open");
}

// Waits for the confirm dialog, checks its title and text, and answers it.
async function dialog(title, body, answer = "ok") {
  await page.waitForSelector("#confirm-dialog[open]");
  assert.equal(await text("#confirm-title"), title);
  if (body !== undefined) assert.equal(await text("#confirm-text"), body);
  await page.click(answer === "ok" ? "#confirm-ok" : "#confirm-cancel");
  await page.waitForSelector("#confirm-dialog:not([open])", { state: "attached" });
}

before(async () => {
  stack = await startStack("download");
  page = stack.page;
  await addShare("tree", TREE);
  await addFiles(TREE.files);
});

after(async () => {
  if (stack) await stack.stop();
});

test("a share opens at its top level, every file picked, folders and versions as a tree", async () => {
  await openLink(`  ${link("tree")}  `);
  await page.waitForSelector("#dl-files:not([hidden])");
  assert.ok(await visible("#dl-reset"));
  assert.equal(await visible("#dl-password-field"), false);
  assert.equal(await text("#dl-crumbs"), "Spring Campaign");
  assert.deepEqual(await rows(), [
    [0, "Edits", "", "4", "5.0 MB", true, false],
    [0, "Empty", "", "0", "0 B", false, true],
    [0, "Secret", "", "locked", "", false, true],
    [26, "intro.mov", "", "", "300 KB", true, false],
    [26, "notes.txt", "", "", "1.2 KB", true, false],
  ]);
  assert.equal(await text("#dl-summary"), "6 selected, 5.3 MB — 2 locked folders need a password");
  assert.equal(await page.isChecked("#dl-all"), true);
  // A locked folder can be neither entered, expanded nor picked; an empty one not expanded.
  const secret = page.locator('tr[data-path="Secret"]');
  assert.equal(await secret.locator(".dl-folder-name").isDisabled(), true);
  assert.equal(await secret.locator(".dl-expand").isDisabled(), true);
  assert.equal(await page.locator('tr[data-path="Empty"] .dl-expand').isDisabled(), true);
  await stack.shot("share-top");

  // Into Edits: its own locked folder (the lock does not reach up), the family head first.
  await page.click('tr[data-path="Edits"] .dl-folder-name');
  assert.equal(await text("#dl-crumbs"), "Spring Campaign›Edits");
  assert.deepEqual(await rows(), [
    [0, "Audio", "", "1", "5.0 MB", true, false],
    [0, "Private", "", "locked", "", false, true],
    [26, "cut v2.mov", "v2", "", "2.4 KB", true, false],
    [50, "cut.mov", "Original", "", "2.0 KB", true, false],
    [50, "cut v3.mov", "v3", "", "2.9 KB", true, false],
  ]);
  await stack.shot("share-versions");

  // Unpicking a version unticks the header; an expanded folder shows its level inside.
  await page.click('tr[data-id="c2"] input.dl-pick');
  assert.equal(await page.isChecked("#dl-all"), false);
  assert.equal(await text("#dl-summary"), "5 selected, 5.3 MB — 2 locked folders need a password");
  await page.click('tr[data-path="Edits/Audio"] .dl-expand');
  assert.deepEqual((await rows()).map((r) => [r[0], r[1]]).slice(0, 2), [
    [0, "Audio"],
    [50, "mix.wav"],
  ]);
  // The header picks everything at and below this level; the root crumb goes back up.
  await page.click("#dl-all");
  assert.equal(await text("#dl-summary"), "6 selected, 5.3 MB — 2 locked folders need a password");
  await page.click('tr[data-path="Edits/Audio"] input.dl-pick');
  assert.equal(await text("#dl-summary"), "5 selected, 308 KB — 2 locked folders need a password");
  await page.click(".dl-crumb >> nth=0");
  assert.equal((await rows())[0][5], false, "Edits is no longer fully picked");
  // The expanded folder stays open across levels.
  await page.click('tr[data-path="Edits"] .dl-expand');
  assert.ok((await rows()).some((r) => r[1] === "mix.wav" && r[0] === 74));
});

test("sizes and remaining times follow the page's one rule", async () => {
  const got = await page.evaluate(() => ({
    sizes: [0, -1, 1023, 1024, 1536, 10239, 10240, 1048575, 5 * 1024 ** 3, 3 * 1024 ** 4, 2048 * 1024 ** 4].map(dlSize),
    times: [0, -5, 1, 59, 60, 61, 3599, 3600, 7322].map(dlRemaining),
  }));
  assert.deepEqual(got.sizes, [
    "0 B", "0 B", "1023 B", "1.0 KB", "1.5 KB", "10.0 KB", "10 KB", "1024 KB", "5.0 GB", "3.0 TB", "2048 TB",
  ]);
  assert.deepEqual(got.times, ["—", "—", "1s", "59s", "1m 0s", "1m 1s", "59m 59s", "1h 0m", "2h 2m"]);
});

test("reloading keeps only the picks that still exist", async () => {
  await openLink(link("tree"));
  await page.waitForSelector("#dl-files:not([hidden])");
  // The sender withdraws a version.
  await addShare("tree", { ...TREE, files: TREE.files.filter((f) => f.id !== "c2") });
  await page.click("#dl-reload");
  await until(async () => (await text("#dl-summary")).startsWith("5 selected"), "the reloaded summary");
  assert.equal(await page.isChecked("#dl-all"), true);
  await addShare("tree", TREE);
});

test("a password share: asked in place, a wrong password keeps the field, the right one opens", async () => {
  await addShare("locked", { files: [{ id: "p1", name: "secret.mov", path: "", size: 4096 }] }, { password: "open sesame" });
  await addFiles([{ id: "p1", size: 4096 }], 50);
  await openLink(link("locked"));
  await page.waitForSelector("#dl-password-field:not([hidden])");
  assert.equal(await text("#dl-notice"), "This share is password protected.");
  assert.equal(await page.locator("#confirm-dialog").getAttribute("open"), null, "no dialog");
  assert.ok(await visible("#dl-unlock"));
  assert.ok(await visible("#dl-reset"));
  assert.equal(await visible("#dl-open"), false);
  assert.equal(await page.evaluate(() => document.activeElement.id), "dl-password");
  await stack.shot("password");

  await page.fill("#dl-password", "guess");
  await page.keyboard.press("Enter");
  // The platform's answer carries a code and a sentence; the sentence is what the user reads.
  const sentence = "That password is not right. Check it and try again.";
  await until(async () => (await text("#dl-notice")) === sentence, "the server's sentence");
  assert.ok(await visible("#dl-password-field"));
  await stack.shot("password-wrong");

  await page.fill("#dl-password", "open sesame");
  await page.click("#dl-unlock");
  await page.waitForSelector("#dl-files:not([hidden])");
  assert.equal(await visible("#dl-password-field"), false);
  assert.equal(await visible("#dl-notice"), false);
  assert.deepEqual((await rows()).map((r) => r[1]), ["secret.mov"]);

  // Refused during unlock for another reason: the dialog, not the notice line.
  await addShare("geo", { files: [] }, { password: "x", accessDenial: { reason: "geo_blocked" } });
  await openLink(link("geo"));
  await page.waitForSelector("#dl-password-field:not([hidden])");
  await page.fill("#dl-password", "x");
  await page.click("#dl-unlock");
  await dialog("This share cannot be opened", "This share is not available from your country.");
  assert.equal(await visible("#dl-password-field"), false);
});

test("denials: each known reason has its sentence, anything else is shown as it came", async () => {
  const cases = [
    ["share_invite_required", "This share is invitation-only. Ask the sender for your link."],
    ["share_invite_location_mismatch", "This invitation only works from another location."],
    ["share_consent_required", "This share needs a consent step. Open it in a browser once."],
    ["folder_passphrase_required", "A password-protected folder blocks this share. Download it in your browser for now."],
    ["share_expired", "This share has expired."],
    ["share_not_yet_valid", "This share is not open yet."],
    ["share_deactivated", "The sender has switched this share off."],
    ["share_target_deleted", "What this share pointed to is gone."],
    ["view_limit_exceeded", "This share has reached its view limit."],
    ["geo_blocked", "This share is not available from your country."],
    ["project_archived", "The project behind this share is archived."],
    ["owner_unavailable", "The sender's account is not available right now."],
    ["share_frozen_by_admin", "share_frozen_by_admin"],
  ];
  for (const [code, sentence] of cases) {
    await addShare("deny-" + code, {}, { denial: { reason: code } });
    await openLink(link("deny-" + code));
    await page.waitForSelector("#confirm-dialog[open]");
    assert.equal(await text("#confirm-ok"), "Got it");
    assert.equal(await visible("#confirm-cancel"), false);
    if (code === "share_expired") await stack.shot("denial");
    await dialog("This share cannot be opened", sentence);
  }
  // The password sentence of an invitation leads to the field too.
  await addShare("invite-pw", {}, { denial: { reason: "share_invite_password_required" } });
  await openLink(link("invite-pw"));
  await page.waitForSelector("#dl-password-field:not([hidden])");
  assert.equal(await text("#dl-notice"), "This invitation is password protected.");

  // Links the core refuses before asking anyone.
  for (const [value, message] of [
    ["ftp://example.com/share/x", "that is not a link"],
    [stack.platform.url + "/files/x", "that is not a share link. Paste the full link you were sent"],
  ]) {
    await openLink(value);
    await dialog("This share cannot be opened", message);
  }
});

test("shares with nothing to pick: only empty folders can still be downloaded; an empty share says so", async () => {
  await addShare("empties", { emptyFolders: ["Takes/", "Grades/Final/"] });
  await openLink(link("empties"));
  await page.waitForSelector("#dl-files:not([hidden])");
  assert.deepEqual((await rows()).map((r) => [r[1], r[3]]), [
    ["Grades", "0"],
    ["Takes", "0"],
  ]);
  assert.equal(await text("#dl-summary"), "0 selected, 0 B");
  assert.equal(await page.isEnabled("#dl-start"), true);
  await page.click("#dl-start");
  await dialog("Download complete", "0 files · 0 B saved.");
  // It may end before the answer to its start arrives: nothing stays shown as running.
  assert.equal(await visible("#dl-transfer"), false);
  assert.equal(await page.isEnabled("#dl-start"), true);
  assert.ok(fs.statSync(path.join(stack.dirs.downloads, "Grades", "Final")).isDirectory());
  assert.ok(fs.statSync(path.join(stack.dirs.downloads, "Takes")).isDirectory());

  await addShare("nothing", {});
  await openLink(link("nothing"));
  await dialog("Nothing to download", "This share has no files right now. The sender may have withdrawn them.");
  assert.equal(await visible("#dl-files"), false);
  assert.equal(await page.isEnabled("#dl-start"), false);
});

test("a transfer: progress, pause, resume, the files on disk; failures counted; cancel running and paused", async () => {
  const big = [1, 2, 3].map((i) => ({ id: "big" + i, name: `take${i}.mov`, path: "Day 1", size: 3 * MiB }));
  await addShare("big", { root: "Shoot", files: big });
  await addFiles(big, 100);
  // The first file stalls after 2.5 MiB (0.8 s at this rate, long enough for a speed to show),
  // so the pause below lands in it with bytes on disk.
  await stack.platform.send({ faults: { bytesPerSecond: 3 * MiB, stallAfter: [2.5 * MiB] } });
  await openLink(link("big"));
  await page.waitForSelector("#dl-files:not([hidden])");
  await page.click("#dl-start");
  await page.waitForSelector("#dl-transfer:not([hidden])");
  assert.equal(await text("#dl-pause"), "Pause");
  assert.equal(await page.isEnabled("#dl-cancel"), true);
  // One transfer at a time: "Download" waits for this one's end.
  assert.equal(await page.isDisabled("#dl-start"), true);
  await until(async () => /^[1-9]\d*%$/.test(await text("#dl-progress")), "progress above 0 %");
  assert.match(await text("#dl-transferred"), /^[\d.]+ (KB|MB) of 9\.0 MB$/);
  assert.match(await text("#dl-file"), /^[123]\/3 · take[123]\.mov$/);
  await until(async () => (await text("#dl-speed")).endsWith("/s"), "a speed");
  await stack.shot("transfer-running");

  await page.click("#dl-pause");
  await until(async () => (await text("#dl-pause")) === "Resume", "the paused record");
  assert.equal(await text("#dl-file"), "Paused · 1/3 · take1.mov");
  // The record counts only completed files, but the first file's partial stays on disk and the
  // resumed run continues from it: the figures keep what they showed.
  assert.match(await text("#dl-progress"), /^[1-9]\d*%$/);
  assert.match(await text("#dl-transferred"), /^[\d.]+ (KB|MB) of 9\.0 MB$/);
  assert.equal(await text("#dl-speed"), "—");
  assert.equal(await text("#dl-eta"), "—");
  assert.equal(await page.isDisabled("#dl-start"), true);
  await stack.shot("transfer-paused");
  const partials = () => fs.readdirSync(path.join(stack.dirs.downloads, "Shoot", "Day 1")).filter((n) => n.includes(".part"));

  await page.click("#dl-pause");
  await until(async () => (await text("#dl-pause")) === "Pause", "the running record");
  await page.waitForSelector("#confirm-dialog[open]", { timeout: 60000 });
  await stack.shot("transfer-complete");
  await dialog("Download complete", "3 files · 9.0 MB saved.");
  assert.equal(await visible("#dl-transfer"), false);
  assert.equal(await page.isDisabled("#dl-pause"), true);
  assert.equal(await page.isEnabled("#dl-start"), true);
  for (const [i, f] of big.entries()) {
    const file = path.join(stack.dirs.downloads, "Shoot", "Day 1", f.name);
    const { sha256 } = await stack.platform.send({ sha256: { seed: 100 + i, size: f.size } });
    const got = require("node:crypto").createHash("sha256").update(fs.readFileSync(file)).digest("hex");
    assert.equal(got, sha256, f.name);
  }
  assert.deepEqual(partials(), []);

  // One file of three has no body on the server: two arrive, one failed.
  await addShare("mixed", { files: [...big.slice(0, 2), { id: "gone", name: "gone.mov", path: "", size: 10 }] });
  await stack.platform.send({ faults: { bytesPerSecond: 0 } });
  await openLink(link("mixed"));
  await page.waitForSelector("#dl-files:not([hidden])");
  await page.click("#dl-start");
  await dialog("Download complete", "2 files · 6.0 MB saved, 1 failed.");

  // Cancelling a running transfer ends the display when the last record arrives.
  await stack.platform.send({ faults: { bytesPerSecond: 1 * MiB } });
  await openLink(link("big"));
  await page.waitForSelector("#dl-files:not([hidden])");
  await page.click("#dl-start");
  await until(async () => /^[1-9]/.test(await text("#dl-progress")), "progress");
  await page.click("#dl-cancel");
  await dialog("Stop this download?", "What has arrived stays on disk. Starting again continues where this left off.");
  await page.waitForSelector("#dl-transfer", { state: "hidden" });
  assert.equal(await page.isDisabled("#dl-cancel"), true);
  // The core sends the last record before it counts the run as over.
  await until(async () => (await stack.call("ResumeDownload").catch((e) => String(e))).includes("nothing to resume"), "the run's end");

  // Cancelling a paused one clears the display at once: no record will come.
  await page.click("#dl-start");
  await until(async () => /^[1-9]/.test(await text("#dl-progress")), "progress");
  await page.click("#dl-pause");
  await until(async () => (await text("#dl-pause")) === "Resume", "paused");
  // While it waits, no second start can be asked for, and the core refuses to forget the share.
  assert.equal(await page.isDisabled("#dl-start"), true);
  await page.click("#dl-reset");
  await dialog("This share cannot be closed", "cancel the transfer first");
  assert.ok(await visible("#dl-files"), "the share stays loaded");
  await page.click("#dl-cancel");
  await dialog("Stop this download?");
  await page.waitForSelector("#dl-transfer", { state: "hidden" });
  assert.equal(await text("#dl-file"), "");
  await assert.rejects(stack.call("ResumeDownload"), /nothing to resume/);
  await stack.platform.send({ faults: { bytesPerSecond: 0 } });
});

test("a link handed over from outside is asked about first; declining keeps the loaded share", async () => {
  await openLink(link("tree"));
  await page.waitForSelector("#dl-files:not([hidden])");
  await page.click("#tab-help");
  stack.deepLink("velto://open?url=" + encodeURIComponent(link("locked") + "#files"));
  await page.waitForSelector("#confirm-dialog[open]");
  assert.ok(await visible("#section-download"), "the Download tab comes forward");
  await stack.shot("deep-link");
  await dialog(
    "Open this share?",
    `A link was handed to this app from outside. It points to ${stack.platform.host}. Opening it replaces what you have loaded right now.`,
    "cancel"
  );
  assert.equal(await page.inputValue("#dl-link"), link("tree"));
  assert.equal(await text("#dl-crumbs"), "Spring Campaign");

  stack.deepLink("velto://open?url=" + encodeURIComponent(link("locked")));
  await dialog("Open this share?", undefined, "ok");
  assert.equal(await page.inputValue("#dl-link"), link("locked"));
  await page.waitForSelector("#dl-password-field:not([hidden])");
});

test("the link that launched the app is asked about once the page has loaded", async () => {
  const launched = await startStack("download-launch", {
    endpoint: false,
    beforeLoad: async (s) => {
      s.deepLink("velto://open?url=" + encodeURIComponent(`${s.platform.url}/share/first`));
    },
  });
  try {
    const p = launched.page;
    await p.waitForSelector("#confirm-dialog[open]");
    assert.equal(await p.locator("#confirm-title").textContent(), "Open this share?");
    assert.ok(await p.locator("#section-download").isVisible());
    await p.click("#confirm-cancel");
    // Asked once: a reload does not bring the same link back.
    await launched.open();
    await p.waitForTimeout(1000);
    assert.equal(await p.locator("#confirm-dialog").getAttribute("open"), null);
  } finally {
    await launched.stop();
  }
});
