// The page-side shell runtime: calls the application's operations, delivers its events, and
// offers the window's own duties (minimise, quit, open a URL, copy text, the desktop's layout of
// the window controls). Inside the desktop window it talks to the shell through the "velto"
// script message handler; in a browser it talks JSON-RPC 2.0 over a WebSocket to the same
// origin and falls back to the browser's own means for what only a window can do.
(() => {
  "use strict";
  const listeners = new Map();
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velto;
  let nextId = 1;

  function deliver(name, args) {
    for (const fn of [...(listeners.get(name) || [])]) {
      try {
        fn(...(Array.isArray(args) ? args : []));
      } catch (err) {
        console.error(`velto: listener of ${name} failed`, err);
      }
    }
  }

  function unwrap(message) {
    if (message.error) throw new Error(message.error.message);
    return message.result === undefined ? null : message.result;
  }

  let request;
  if (handler) {
    request = (method, params) =>
      handler
        .postMessage(JSON.stringify({ jsonrpc: "2.0", id: nextId++, method, params }))
        .then((text) => unwrap(JSON.parse(text)));
  } else {
    const pending = new Map();
    let opening = null;
    const gone = () => new Error("the application is not reachable");
    const open = () => {
      if (opening) return opening;
      opening = new Promise((resolve, reject) => {
        const scheme = location.protocol === "https:" ? "wss://" : "ws://";
        const socket = new WebSocket(scheme + location.host + "/rpc");
        socket.onopen = () => resolve(socket);
        socket.onclose = () => {
          opening = null;
          reject(gone());
          for (const p of pending.values()) p.reject(gone());
          pending.clear();
        };
        socket.onmessage = (ev) => {
          const message = JSON.parse(ev.data);
          if (message.id === undefined && typeof message.method === "string") {
            deliver(message.method, message.params);
            return;
          }
          const p = pending.get(message.id);
          if (!p) return;
          pending.delete(message.id);
          try {
            p.resolve(unwrap(message));
          } catch (err) {
            p.reject(err);
          }
        };
      });
      return opening;
    };
    request = (method, params) =>
      open().then(
        (socket) =>
          new Promise((resolve, reject) => {
            const id = nextId++;
            pending.set(id, { resolve, reject });
            socket.send(JSON.stringify({ jsonrpc: "2.0", id, method, params }));
          })
      );
    // Events flow as soon as the page is loaded, even before its first call.
    open().catch(() => {});
  }

  // The window's drag region: elements whose computed style carries `widows: 1`.
  if (handler) {
    window.addEventListener(
      "mousedown",
      (ev) => {
        if (ev.button !== 0 || !(ev.target instanceof Element)) return;
        if (getComputedStyle(ev.target).widows !== "1") return;
        ev.preventDefault();
        request("shell.startDrag", []).catch(() => {});
      },
      true
    );
  }

  const velto = {
    inWindow: Boolean(handler),
    call: (method, ...args) => request(method, args),
    on(name, fn) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(fn);
      return () => velto.off(name, fn);
    },
    off(name, fn) {
      const set = listeners.get(name);
      if (set) set.delete(fn);
    },
    minimise: () => (handler ? request("shell.minimise", []) : Promise.resolve(null)),
    // The desktop's gtk-decoration-layout ("appmenu:close" is GNOME's). In a browser the page's
    // close ends the application and there is nothing to minimise.
    decorationLayout: () => (handler ? request("shell.decorationLayout", []) : Promise.resolve("appmenu:close")),
    quit: () => request("shell.quit", []),
    openURL(url) {
      if (handler) return request("shell.openURL", [String(url)]);
      window.open(String(url), "_blank", "noopener,noreferrer");
      return Promise.resolve(null);
    },
    copyText(text) {
      if (handler) return request("shell.copyText", [String(text)]);
      return navigator.clipboard.writeText(String(text)).then(() => null);
    },
    // Called by the window to deliver an event.
    _deliver: deliver,
  };
  window.velto = velto;
})();
