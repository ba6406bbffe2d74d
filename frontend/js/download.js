// The Download tab: opening a share link, unlocking it with a password, the server's denials,
// reloading and forgetting the share, and links handed over from outside (deep links).
"use strict";

// Reason codes the page knows; the password ones lead to the password field instead of a dialog.
const DL_DENIALS = {
  share_passphrase_required: { password: true, text: "This share is password protected." },
  share_invite_password_required: { password: true, text: "This invitation is password protected." },
  share_invite_required: { text: "This share is invitation-only. Ask the sender for your link." },
  share_invite_location_mismatch: { text: "This invitation only works from another location." },
  share_consent_required: { text: "This share needs a consent step. Open it in a browser once." },
  folder_passphrase_required: {
    text: "A password-protected folder blocks this share. Download it in your browser for now.",
  },
  share_expired: { text: "This share has expired." },
  share_not_yet_valid: { text: "This share is not open yet." },
  share_deactivated: { text: "The sender has switched this share off." },
  share_target_deleted: { text: "What this share pointed to is gone." },
  view_limit_exceeded: { text: "This share has reached its view limit." },
  geo_blocked: { text: "This share is not available from your country." },
  project_archived: { text: "The project behind this share is archived." },
  owner_unavailable: { text: "The sender's account is not available right now." },
};

// An error's text without a leading "Error:" and surrounding white space.
function dlCleanError(err) {
  return errorText(err)
    .replace(/^\s*Error:\s*/, "")
    .trim();
}

function dlNotice(text) {
  const line = $("dl-notice");
  line.textContent = text || "";
  line.hidden = !text;
}

function dlShowPassword(show) {
  $("dl-password-field").hidden = !show;
  $("dl-unlock").hidden = !show;
  $("dl-open").hidden = show;
  if (show) {
    $("dl-reset").hidden = false;
  } else {
    $("dl-reset").hidden = !dlState.manifest;
    dlNotice("");
  }
}

function dlFailDialog(title, text) {
  return confirmAction(title, text, "Got it", { tone: "danger", cancelLabel: "" });
}

// A failed open or unlock: a password code asks for the password, any other shows the dialog.
function dlDenied(err) {
  const text = dlCleanError(err);
  const known = DL_DENIALS[text];
  if (known && known.password) {
    dlNotice(known.text);
    dlShowPassword(true);
    $("dl-password").focus();
    return;
  }
  dlShowPassword(false);
  dlFailDialog("This share cannot be opened", known ? known.text : text);
}

// A share that loaded: the password controls go, the top level shows, every file is picked.
function dlAdopt(manifest) {
  dlState.manifest = dlNormalise(manifest);
  dlState.level = "";
  dlState.picks = new Set(dlState.manifest.files.map((f) => f.id));
  $("dl-password").value = "";
  dlShowPassword(false);
  dlShowShare();
}

function dlShowShare() {
  const m = dlState.manifest;
  $("dl-reset").hidden = false;
  const anything = m.files.length > 0 || m.lockedFolders.length > 0 || m.emptyFolders.length > 0;
  $("dl-files").hidden = !anything;
  dlDraw();
  if (!anything) {
    confirmAction(
      "Nothing to download",
      "This share has no files right now. The sender may have withdrawn them.",
      "Got it",
      { cancelLabel: "" }
    );
  }
}

// Share calls run one after another: the core answers overlapping calls in any order, and a
// Reset that finished after a later Open would otherwise drop the share that Open just loaded.
let dlShareQueue = Promise.resolve();

// Runs one share call in turn, with the button that started it (if any) disabled so a second
// click cannot queue it twice.
function dlBusy(button, work) {
  if (button && button.disabled) return dlShareQueue;
  if (button) button.disabled = true;
  const run = dlShareQueue.then(work).finally(() => {
    if (button) button.disabled = false;
  });
  dlShareQueue = run.catch(() => {});
  return run;
}

// Opens the link in the field; a link from outside opens even while the button is busy.
function dlOpen(fromOutside) {
  return dlBusy(fromOutside === true ? null : $("dl-open"), async () => {
    const link = $("dl-link").value.trim();
    try {
      dlAdopt(await velto.app.OpenShare(link));
    } catch (err) {
      dlDenied(err);
    }
  });
}

function dlUnlock() {
  return dlBusy($("dl-unlock"), async () => {
    const link = $("dl-link").value.trim();
    try {
      dlAdopt(await velto.app.UnlockShare(link, $("dl-password").value));
    } catch (err) {
      const text = dlCleanError(err);
      if (DL_DENIALS[text]) {
        dlDenied(err);
        return;
      }
      // A wrong password comes back as the server's own sentence: the field stays for another try.
      dlNotice(text);
      $("dl-password").focus();
    }
  });
}

function dlReset() {
  return dlBusy($("dl-reset"), dlForget);
}

async function dlForget() {
  try {
    await velto.app.ForgetShare();
  } catch (err) {
    dlFailDialog("This share cannot be closed", errorText(err));
    return;
  }
  dlState.manifest = null;
  dlState.level = "";
  dlState.picks = new Set();
  dlState.expanded = new Set();
  $("dl-link").value = "";
  $("dl-password").value = "";
  dlShowPassword(false);
  $("dl-files").hidden = true;
  $("dl-reset").hidden = true;
  dlDraw();
}

function dlReload() {
  return dlBusy($("dl-reload"), async () => {
    let manifest;
    try {
      manifest = await velto.app.RefreshShare();
    } catch (err) {
      dlFailDialog("This share cannot be reloaded", errorText(err));
      return;
    }
    dlState.manifest = dlNormalise(manifest);
    const ids = new Set(dlState.manifest.files.map((f) => f.id));
    dlState.picks = new Set([...dlState.picks].filter((id) => ids.has(id)));
    dlShowShare();
  });
}

// The host a link points to, or the whole link when it does not parse.
function dlLinkHost(link) {
  try {
    const u = new URL(link);
    return u.host || link;
  } catch (_) {
    return link;
  }
}

// A link handed to the app from outside: asked about first, opened only when confirmed.
async function dlOfferLink(link) {
  if (!link) return;
  setActiveTab("download");
  const agreed = await confirmAction(
    "Open this share?",
    "A link was handed to this app from outside. It points to " +
      dlLinkHost(link) +
      ". Opening it replaces what you have loaded right now.",
    "Open share"
  );
  if (!agreed) return;
  $("dl-link").value = link;
  await dlOpen(true);
}

onPageReady(() => {
  $("dl-open").addEventListener("click", () => dlOpen());
  $("dl-unlock").addEventListener("click", dlUnlock);
  $("dl-reset").addEventListener("click", dlReset);
  $("dl-reload").addEventListener("click", dlReload);
  $("dl-link").addEventListener("keydown", (ev) => {
    if (ev.key === "Enter" && !$("dl-open").hidden) dlOpen();
  });
  $("dl-password").addEventListener("keydown", (ev) => {
    if (ev.key === "Enter") dlUnlock();
  });
  velto.on("share:open", (link) => dlOfferLink(String(link || "")));
  // The link that launched the app, if any; fetched without waiting, a failure ignored.
  velto.app
    .TakeLaunchLink()
    .then((link) => dlOfferLink(link || ""))
    .catch(() => {});
  dlDraw();
});
