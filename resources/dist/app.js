// The stand-in backend's interface: the main page, the mascot (#/mascot) and the
// assistant panel (#/assistant). The shell's bridge is optional: in a plain browser the
// page still works and says "(no shell)".
(() => {
  "use strict";

  const root = document.getElementById("app");
  const bridge = () => window.__DORNIX_IPC__;
  // Everything received, for whoever inspects the page (tests, the developer console).
  const received = (window.__dornixEvents = []);

  let generation = 0;
  let cleanups = [];

  function el(tag, props = {}, ...children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(props)) {
      if (key === "class") node.className = value;
      else if (key === "text") node.textContent = value;
      else if (key.startsWith("on")) node.addEventListener(key.slice(2), value);
      else node.setAttribute(key, value);
    }
    node.append(...children);
    return node;
  }

  // The bridge may hand a handler the payload itself or an event object that carries it.
  function payloadOf(event) {
    return event && typeof event === "object" && "payload" in event ? event.payload : event;
  }

  function describe(value) {
    if (typeof value === "string") return value;
    try {
      return JSON.stringify(value);
    } catch (_) {
      return String(value);
    }
  }

  function errorText(err) {
    return typeof err === "string" ? err : err && err.message ? err.message : describe(err);
  }

  // Listens to each event while the current route is shown; returns false without a shell.
  function listenAll(names, onEvent) {
    const ipc = bridge();
    if (!ipc) return false;
    const mine = generation;
    for (const name of names) {
      const handler = (event) => {
        const payload = payloadOf(event);
        received.push({ event: name, payload });
        onEvent(name, payload);
      };
      Promise.resolve()
        .then(() => ipc.listen(name, handler))
        .then((unlisten) => {
          if (typeof unlisten !== "function") return;
          if (mine === generation) cleanups.push(unlisten);
          else unlisten();
        })
        .catch((err) => onEvent(name, "listen failed: " + errorText(err)));
    }
    return true;
  }

  function makeLog() {
    const list = el("ol", { class: "log", id: "event-log" });
    const empty = el("p", { class: "empty", text: "No events yet." });
    return {
      node: el("div", {}, empty, list),
      add(name, payload) {
        empty.hidden = true;
        const time = new Date().toLocaleTimeString();
        list.append(el("li", { "data-event": name, text: `${time} ${name} ${describe(payload)}` }));
        list.scrollTop = list.scrollHeight;
      },
    };
  }

  async function api(path, options) {
    const response = await fetch(path, options);
    const body = await response.json();
    if (!response.ok) throw new Error(body.error || `HTTP ${response.status}`);
    return body;
  }

  function renderMain() {
    document.body.className = "";
    const version = el("dd", { id: "info-version", text: "…" });
    const port = el("dd", { id: "info-port", text: "…" });
    const shellStatus = el("dd", { id: "shell-status", text: "(none yet)" });
    const toggle = el("button", { id: "keep-awake", type: "button", "aria-pressed": "false", text: "Keep awake" });
    const toggleNote = el("dd", { id: "keep-awake-note", text: "off" });
    const platform = el("dd", { id: "voice-platform", text: "…" });
    const log = makeLog();

    const setRequested = (on) => {
      toggle.setAttribute("aria-pressed", String(on));
      toggleNote.textContent = on ? "on" : "off";
    };
    toggle.addEventListener("click", async () => {
      const on = toggle.getAttribute("aria-pressed") !== "true";
      try {
        const reply = await api("/api/keep-awake", {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify({ on }),
        });
        setRequested(reply.on);
      } catch (err) {
        toggleNote.textContent = "error: " + errorText(err);
      }
    });

    root.className = "page";
    root.replaceChildren(
      el("h1", { text: "Dornix" }),
      el("section", { class: "card" }, el("h2", { text: "Backend" }),
        el("dl", {}, el("dt", { text: "Version" }), version, el("dt", { text: "Port" }), port)),
      el("section", { class: "card" }, el("h2", { text: "Keep-awake" }),
        el("dl", {}, el("dt", {}, toggle), toggleNote, el("dt", { text: "Shell status" }), shellStatus)),
      el("section", { class: "card" }, el("h2", { text: "Shell" }),
        el("dl", {}, el("dt", { text: "Voice platform" }), platform)),
      el("section", { class: "card" }, el("h2", { text: "Events" }), log.node),
    );

    api("/api/info")
      .then((info) => {
        version.textContent = info.version || "(unknown)";
        port.textContent = String(info.port);
      })
      .catch((err) => {
        version.textContent = port.textContent = "unavailable: " + errorText(err);
      });

    const refreshStatus = () =>
      api("/api/status")
        .then((status) => {
          shellStatus.textContent = status.status || "(none yet)";
          setRequested(Boolean(status.keep_awake));
        })
        .catch(() => {
          shellStatus.textContent = "(backend unreachable)";
        });
    refreshStatus();
    const timer = setInterval(refreshStatus, 1000);
    cleanups.push(() => clearInterval(timer));

    const ipc = bridge();
    if (!ipc) {
      platform.textContent = "(no shell)";
    } else {
      Promise.resolve()
        .then(() => ipc.invoke("voice_platform"))
        .then((result) => (platform.textContent = describe(result)))
        .catch((err) => (platform.textContent = "error: " + errorText(err)));
    }
    listenAll(["dornix:open-settings", "dornix:update-progress", "dornix:voice-activate"], log.add);
  }

  function renderMascot() {
    document.body.className = "overlay";
    const mascot = el("div", { class: "mascot", id: "mascot", role: "img", "aria-label": "Dornix" });
    root.className = "";
    root.replaceChildren(el("div", { class: "mascot-wrap" }, mascot));
    let calm = 0;
    const shell = listenAll(["dornix:voice-mascot-hover", "dornix:voice-activate"], (name, payload) => {
      if (name === "dornix:voice-mascot-hover") {
        mascot.classList.toggle("hover", Boolean(payload && payload.inside));
        return;
      }
      clearTimeout(calm);
      const released = payload && payload.state === "released";
      mascot.classList.toggle("active", !released);
      // Sources without a release (tray, command line) light up only for a moment.
      if (!released && !(payload && payload.state)) calm = setTimeout(() => mascot.classList.remove("active"), 1500);
    });
    if (!shell) mascot.title = "(no shell)";
  }

  function renderAssistant() {
    document.body.className = "overlay";
    const state = el("p", { id: "assistant-state", text: "Ready" });
    const log = makeLog();
    root.className = "";
    root.replaceChildren(el("section", { class: "assistant" }, el("h1", { text: "Dornix" }), state, log.node));
    const shell = listenAll(["dornix:voice-activate", "dornix:voice-cancel"], (name, payload) => {
      log.add(name, payload);
      if (name === "dornix:voice-cancel") state.textContent = "Cancelled";
      else state.textContent = payload && payload.state === "released" ? "Thinking…" : "Listening…";
    });
    if (!shell) state.textContent = "(no shell)";
  }

  function render() {
    generation += 1;
    for (const cleanup of cleanups.splice(0)) {
      try {
        cleanup();
      } catch (_) {
        // An unlisten that fails leaves nothing for us to undo.
      }
    }
    const route = location.hash.replace(/^#\/?/, "");
    if (route === "mascot") renderMascot();
    else if (route === "assistant") renderAssistant();
    else renderMain();
  }

  window.addEventListener("hashchange", render);
  render();
})();
