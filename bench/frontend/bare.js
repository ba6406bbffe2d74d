// The bare page's script: browser mode runs no inline script.
Promise.all([velto.app.AppVersion(), velto.app.AppMachine()]).then(([v, a]) => {
  document.getElementById("app-title").textContent = "bare (v" + v + " · " + a + ")";
  performance.mark("velto:title");
});
performance.mark("velto:interactive");
const poll = (id, op) => velto.app[op]().then((r) => (document.getElementById(id).textContent = JSON.stringify(r)), () => {});
setInterval(() => poll("ingest", "GetIngestStatus"), 500);
setInterval(() => poll("stats", "GetSystemStats"), 1500);
