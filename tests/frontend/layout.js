// The page's layout as boxes of its landmarks, measured the same way in Chromium and in the
// desktop window's WebKit, so the two renderings can be compared.
"use strict";

// Runs inside the page: { key: [x, y, width, height] } of each landmark that is shown.
function measureLayout() {
  const landmarks = {
    titlebar: ".titlebar",
    title: "#app-title",
    tabbar: ".tabbar",
    tabIngest: "#tab-ingest",
    tabDownload: "#tab-download",
    tabSettings: "#tab-settings",
    tabHelp: "#tab-help",
    appButton: "#monitor-app-button",
    heading: ".tab-section:not([hidden]) h1",
    lead: ".tab-section:not([hidden]) .panel-head",
    firstCard: ".tab-section:not([hidden]) .card",
    footer: "#footer",
    systemRow: '[data-row="system"]',
  };
  const out = {};
  for (const [key, sel] of Object.entries(landmarks)) {
    const el = document.querySelector(sel);
    if (!el) continue;
    const r = el.getBoundingClientRect();
    if (r.width === 0 && r.height === 0) continue;
    out[key] = [Math.round(r.x), Math.round(r.y), Math.round(r.width), Math.round(r.height)];
  }
  return out;
}

// The landmarks whose boxes differ by more than tolerance pixels in any edge.
function layoutDifferences(a, b, tolerance) {
  const diffs = [];
  for (const key of new Set([...Object.keys(a), ...Object.keys(b)])) {
    if (!a[key] || !b[key]) {
      diffs.push(`${key}: only in ${a[key] ? "the first" : "the second"}`);
      continue;
    }
    if (a[key].some((v, i) => Math.abs(v - b[key][i]) > tolerance)) {
      diffs.push(`${key}: ${JSON.stringify(a[key])} vs ${JSON.stringify(b[key])}`);
    }
  }
  return diffs;
}

module.exports = { measureLayout, layoutDifferences };
