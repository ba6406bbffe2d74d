// The Download tab: the loaded share as a folder tree. The manifest knows only folder paths, so
// each level is worked out from them; families of file versions are grouped here too. Drawing the
// list, the breadcrumb, the header check box and the summary from the page state lives here.
"use strict";

// Page state of the Download tab (all tabs share one scope, hence the prefix).
const dlState = {
  manifest: null, // the loaded share, lists normalised; null when none
  level: "", // the current folder path, "" for the top
  picks: new Set(), // picked file ids, in the order they were picked
  expanded: new Set(), // folder paths shown open; kept across levels, cleared by Reset
  transferring: false, // a transfer runs or is paused; "Download" waits for its end
};

const DL_INDENT_PX = 24;

// A size by the page's one rule: "n B" below 1024, then KB, MB, GB, TB (the last), one decimal
// below 10, whole from 10 on.
function dlSize(bytes) {
  let v = Number(bytes) || 0;
  if (v < 1024) return Math.max(0, Math.round(v)) + " B";
  const units = ["KB", "MB", "GB", "TB"];
  let u = -1;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  return (v < 10 ? v.toFixed(1) : String(Math.round(v))) + " " + units[u];
}

// The manifest as the page uses it: lists that came as null are empty.
function dlNormalise(manifest) {
  const m = manifest || {};
  return {
    files: listOf(m.files),
    emptyFolders: listOf(m.emptyFolders),
    lockedFolders: listOf(m.lockedFolders),
    root: m.root || "",
  };
}

function dlTrimSlash(path) {
  return String(path || "").replace(/\/+$/, "");
}

// True when path lies at or below folder ("" is the top, above everything).
function dlWithin(path, folder) {
  return folder === "" || path === folder || path.startsWith(folder + "/");
}

// The next path element below level, or "" when path is not strictly below it.
function dlChildOf(path, level) {
  if (!path || path === level) return "";
  if (level !== "" && !path.startsWith(level + "/")) return "";
  const rest = level === "" ? path : path.slice(level.length + 1);
  return rest.split("/")[0];
}

function dlJoin(level, name) {
  return level === "" ? name : level + "/" + name;
}

// Every file at or below a folder.
function dlFilesBelow(folder) {
  return dlState.manifest.files.filter((f) => dlWithin(f.path || "", folder));
}

// One level of the tree: its folders (sorted by name in the user's locale) and its file families.
function dlLevelView(level) {
  const m = dlState.manifest;
  const lockedPaths = new Set(m.lockedFolders.map((l) => dlTrimSlash(l.path)));
  const emptyPaths = m.emptyFolders.map(dlTrimSlash);
  const names = new Set();
  for (const f of m.files) names.add(dlChildOf(f.path || "", level));
  for (const p of emptyPaths) names.add(dlChildOf(p, level));
  for (const p of lockedPaths) names.add(dlChildOf(p, level));
  names.delete("");

  const folders = [...names].map((name) => {
    const path = dlJoin(level, name);
    const files = dlFilesBelow(path);
    const below = (p) => p.startsWith(path + "/");
    return {
      name,
      path,
      locked: lockedPaths.has(path),
      count: files.length,
      size: files.reduce((sum, f) => sum + Math.max(0, Number(f.size) || 0), 0),
      hasChildren: files.length > 0 || emptyPaths.some(below) || [...lockedPaths].some(below),
    };
  });
  const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });
  folders.sort((a, b) => collator.compare(a.name, b.name));

  // Families: the key is versionOf when set, else the file's own id; each sorted by rank; the
  // families keep the order in which their first member appeared.
  const families = new Map();
  for (const f of m.files) {
    if ((f.path || "") !== level) continue;
    const key = f.versionOf || f.id;
    if (!families.has(key)) families.set(key, []);
    families.get(key).push(f);
  }
  const rank = (f) => (Number.isFinite(Number(f.versionRank)) ? Number(f.versionRank) : 0);
  const familyList = [...families.values()].map((members) => members.slice().sort((a, b) => rank(a) - rank(b)));
  return { folders, families: familyList };
}

// ---- Drawing -----------------------------------------------------------------------------------

// A folder or lock symbol from the page's icon set.
function dlSymbol(name) {
  const span = dlEl("span", "dl-symbol");
  span.innerHTML = ICONS[name];
  return span;
}

function dlEl(tag, className, text) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  if (text !== undefined) el.textContent = text;
  return el;
}

// Pick state of a set of files: every one picked (and there is one).
function dlAllPicked(files) {
  return files.length > 0 && files.every((f) => dlState.picks.has(f.id));
}

function dlSetPicked(files, on) {
  for (const f of files) {
    if (on) dlState.picks.add(f.id);
    else dlState.picks.delete(f.id);
  }
  dlDraw();
}

function dlCheckbox(label, checked, disabled, onChange) {
  const box = dlEl("input", "dl-pick");
  box.type = "checkbox";
  box.checked = checked;
  box.disabled = disabled;
  box.setAttribute("aria-label", label);
  box.addEventListener("change", () => onChange(box.checked));
  return box;
}

function dlFolderRow(folder, depth) {
  const tr = dlEl("tr", "dl-row dl-folder" + (folder.locked ? " locked" : ""));
  tr.dataset.path = folder.path;
  const files = folder.locked ? [] : dlFilesBelow(folder.path);

  // Nothing to pick in a locked folder or in one without files: its box is disabled.
  const pickCell = dlEl("td", "dl-col-pick");
  pickCell.appendChild(dlCheckbox(folder.name, dlAllPicked(files), files.length === 0, (on) => dlSetPicked(files, on)));
  tr.appendChild(pickCell);

  const nameCell = dlEl("td", "dl-col-name");
  const inner = dlEl("div", "dl-name");
  inner.style.paddingLeft = depth * DL_INDENT_PX + "px";
  const open = dlState.expanded.has(folder.path) && !folder.locked;
  const arrow = dlEl("button", "dl-expand", open ? "▾" : "▸");
  arrow.type = "button";
  arrow.disabled = folder.locked || !folder.hasChildren;
  arrow.setAttribute("aria-expanded", open ? "true" : "false");
  arrow.setAttribute("aria-label", (open ? "Close " : "Open ") + folder.name);
  arrow.addEventListener("click", () => {
    if (dlState.expanded.has(folder.path)) dlState.expanded.delete(folder.path);
    else dlState.expanded.add(folder.path);
    dlDraw();
  });
  const enter = dlEl("button", "dl-folder-name");
  enter.type = "button";
  enter.disabled = folder.locked;
  enter.append(dlSymbol(folder.locked ? "lock" : "folder"), dlEl("span", "dl-label", folder.name));
  enter.addEventListener("click", () => dlSetLevel(folder.path));
  inner.append(arrow, enter);
  nameCell.appendChild(inner);
  tr.appendChild(nameCell);

  tr.appendChild(dlEl("td", "dl-col-items", folder.locked ? "locked" : String(folder.count)));
  tr.appendChild(dlEl("td", "dl-col-size", folder.locked ? "" : dlSize(folder.size)));
  return { row: tr, open };
}

// A file row: a head at the family's depth, its versions one step further in with a connector.
function dlFileRow(file, depth, { version, original }) {
  const tr = dlEl("tr", "dl-row dl-file" + (version ? " dl-version" : ""));
  tr.dataset.id = file.id;
  const pickCell = dlEl("td", "dl-col-pick");
  pickCell.appendChild(dlCheckbox(file.name, dlState.picks.has(file.id), false, (on) => dlSetPicked([file], on)));
  tr.appendChild(pickCell);
  const nameCell = dlEl("td", "dl-col-name");
  const inner = dlEl("div", "dl-name" + (version ? " dl-connector" : ""));
  // Past the width of a folder's expand arrow, so names line up.
  inner.style.paddingLeft = depth * DL_INDENT_PX + 26 + "px";
  inner.appendChild(dlEl("span", "dl-label", file.name));
  if (file.version) inner.appendChild(dlEl("span", "dl-badge", file.version));
  if (original) inner.appendChild(dlEl("span", "dl-badge original", "Original"));
  nameCell.appendChild(inner);
  tr.appendChild(nameCell);
  tr.appendChild(dlEl("td", "dl-col-items", ""));
  // The platform sends 0 or less for a size it does not know: that is no size, not an empty file.
  tr.appendChild(dlEl("td", "dl-col-size", Number(file.size) > 0 ? dlSize(file.size) : "—"));
  return tr;
}

// The rows of one level, with the levels of expanded folders inside it.
function dlLevelRows(level, depth, out) {
  const view = dlLevelView(level);
  for (const folder of view.folders) {
    const { row, open } = dlFolderRow(folder, depth);
    out.push(row);
    if (open) dlLevelRows(folder.path, depth + 1, out);
  }
  for (const family of view.families) {
    const hasVersions = family.length > 1;
    family.forEach((file, i) => {
      out.push(dlFileRow(file, depth + (i > 0 ? 1 : 0), { version: i > 0, original: hasVersions && !file.versionOf }));
    });
  }
  return out;
}

function dlDrawCrumbs() {
  const nav = $("dl-crumbs");
  const crumbs = [];
  const rootCrumb = dlEl("button", "dl-crumb");
  rootCrumb.type = "button";
  const root = dlState.manifest.root;
  rootCrumb.append(dlSymbol("folder"), dlEl("span", "", root || "All files"));
  rootCrumb.addEventListener("click", () => dlSetLevel(""));
  crumbs.push(rootCrumb);
  if (dlState.level !== "") {
    const parts = dlState.level.split("/");
    parts.forEach((part, i) => {
      const path = parts.slice(0, i + 1).join("/");
      const crumb = dlEl("button", "dl-crumb", part);
      crumb.type = "button";
      crumb.addEventListener("click", () => dlSetLevel(path));
      crumbs.push(crumb);
    });
  }
  crumbs[crumbs.length - 1].setAttribute("aria-current", "location");
  const items = [];
  crumbs.forEach((c, i) => {
    if (i > 0) items.push(dlEl("span", "dl-crumb-sep", "›"));
    items.push(c);
  });
  nav.replaceChildren(...items);
}

function dlDrawSummary() {
  const m = dlState.manifest;
  const byId = new Map(m.files.map((f) => [f.id, f]));
  let count = 0;
  let size = 0;
  for (const id of dlState.picks) {
    const f = byId.get(id);
    if (!f) continue;
    count++;
    size += Math.max(0, Number(f.size) || 0);
  }
  let line = count + " selected, " + dlSize(size);
  const locked = m.lockedFolders.length;
  if (locked > 0) line += " — " + locked + " locked folder" + (locked > 1 ? "s" : "") + " need a password";
  $("dl-summary").textContent = line;
  $("dl-start").disabled = dlState.transferring || (count === 0 && m.emptyFolders.length === 0);
}

// Redraws everything that follows the share and the picks.
function dlDraw() {
  if (!dlState.manifest) {
    $("dl-list").replaceChildren();
    $("dl-crumbs").replaceChildren();
    $("dl-summary").textContent = "";
    $("dl-start").disabled = true;
    return;
  }
  dlDrawCrumbs();
  $("dl-list").replaceChildren(...dlLevelRows(dlState.level, 0, []));
  const here = dlFilesBelow(dlState.level);
  const all = $("dl-all");
  all.checked = dlAllPicked(here);
  all.indeterminate = !all.checked && here.some((f) => dlState.picks.has(f.id));
  all.disabled = here.length === 0;
  dlDrawSummary();
}

function dlSetLevel(path) {
  dlState.level = path;
  dlDraw();
}

onPageReady(() => {
  $("dl-all").addEventListener("change", () => {
    if (dlState.manifest) dlSetPicked(dlFilesBelow(dlState.level), $("dl-all").checked);
  });
});
