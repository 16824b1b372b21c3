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
  // The main page's "Show mascot" button asks the mascot's page to show its window.
  const SHOW_MASCOT = "stand-in:show-mascot";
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

  function routeName() {
    return location.hash.replace(/^#\/?/, "") || "main";
  }

  // Tells the backend what this page saw (its tests read it back); failures are ignored.
  function report(name, payload) {
    fetch("/api/page-event", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ window: routeName(), name, payload: payload === undefined ? null : payload }),
    }).catch(() => {});
  }

  // Runs a shell command and shows its outcome in `note`.
  function runCommand(command, args, note) {
    const ipc = bridge();
    if (!ipc) {
      if (note) note.textContent = "(no shell)";
      return Promise.resolve();
    }
    return Promise.resolve()
      .then(() => ipc.invoke(command, args))
      .then((value) => {
        if (note) note.textContent = "ok " + describe(value);
        return { ok: true, value };
      })
      .catch((err) => {
        if (note) note.textContent = "error: " + errorText(err);
        return { ok: false, error: errorText(err) };
      });
  }

  // In test mode the backend hands the page commands to run through the shell; the answer
  // of each goes back as a report. Outside test mode the endpoint does not exist.
  function followRemote() {
    const window_ = routeName();
    let stopped = false;
    const mine = generation;
    const poll = async () => {
      if (stopped || mine !== generation) return;
      try {
        const response = await fetch("/api/test/commands?window=" + encodeURIComponent(window_));
        if (response.status === 404) return;
        const commands = await response.json();
        for (const c of commands) {
          const outcome = await runCommand(c.command, c.args === undefined ? {} : c.args);
          report("reply", Object.assign({ id: c.id }, outcome));
        }
      } catch (_) {
        // The backend may be busy or gone; try again on the next round.
      }
      setTimeout(poll, 100);
    };
    cleanups.push(() => (stopped = true));
    poll();
  }

  // Listens to each event while the current route is shown; returns false without a shell.
  function listenAll(names, onEvent) {
    const ipc = bridge();
    if (!ipc) return false;
    const mine = generation;
    for (const entry of names) {
      // An entry is an event name, or [name, options] for a listener bound to a target.
      const [name, options] = Array.isArray(entry) ? entry : [entry, undefined];
      const handler = (event) => {
        const payload = payloadOf(event);
        received.push({ event: name, payload });
        report(name, payload);
        onEvent(name, payload);
      };
      Promise.resolve()
        .then(() => (options ? ipc.listen(name, handler, options) : ipc.listen(name, handler)))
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

    // The voice overlay's controls.
    const shortcut = el("input", { id: "voice-shortcut", type: "text", placeholder: "Ctrl+Shift+K", value: "Ctrl+Shift+K" });
    const shortcutNote = el("dd", { id: "voice-shortcut-note", text: "not set" });
    const setShortcut = el("button", { type: "button", text: "Set" });
    setShortcut.addEventListener("click", () => runCommand("voice_set_shortcut", { accelerator: shortcut.value }, shortcutNote));
    const switchButton = (id, label, command, note) => {
      const button = el("button", { id, type: "button", "aria-pressed": "false", text: label });
      button.addEventListener("click", async () => {
        const on = button.getAttribute("aria-pressed") !== "true";
        const outcome = await runCommand(command, { enabled: on }, note);
        if (outcome && outcome.ok) button.setAttribute("aria-pressed", String(on));
      });
      return button;
    };
    const trayNote = el("dd", { id: "voice-tray-note", text: "off" });
    const keepNote = el("dd", { id: "voice-keep-alive-note", text: "off" });
    const assistantNote = el("dd", { id: "voice-assistant-note", text: "" });
    const showAssistant = el("button", { type: "button", text: "Show assistant" });
    showAssistant.addEventListener("click", () => runCommand("voice_show_assistant", {}, assistantNote));
    const hideAssistant = el("button", { type: "button", text: "Hide assistant" });
    hideAssistant.addEventListener("click", () => runCommand("voice_hide_assistant", {}, assistantNote));
    const showMascot = el("button", { type: "button", text: "Show mascot" });
    showMascot.addEventListener("click", () => {
      const ipc = bridge();
      if (ipc) Promise.resolve().then(() => ipc.emit(SHOW_MASCOT, null)).catch((err) => (assistantNote.textContent = errorText(err)));
    });
    const voiceCard = el("section", { class: "card" }, el("h2", { text: "Voice" }),
      el("dl", {},
        el("dt", {}, shortcut, " ", setShortcut), shortcutNote,
        el("dt", {}, switchButton("voice-tray", "Tray icon", "voice_set_tray", trayNote)), trayNote,
        el("dt", {}, switchButton("voice-keep-alive", "Keep running when closed", "voice_set_keep_alive", keepNote)), keepNote,
        el("dt", {}, showMascot, " ", showAssistant, " ", hideAssistant), assistantNote));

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

    const pageCard = renderPageCard();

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
      // Below the events, which keep their place on the page.
      voiceCard,
      pageCard,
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
    // Bound to this window: events sent to the overlay's windows alone do not reach it.
    listenAll(["dornix:open-settings", "dornix:update-progress", "dornix:voice-activate",
      ["dornix:voice-cancel", { target: "main" }], ["dornix:voice-mascot-hover", { target: "main" }]], log.add);
    followRemote();
    report("ready", null);
  }

  // What the shell does for any page: links aimed at a new window open in the browser (only the
  // product's site and the map service; other addresses open nothing), alert and confirm are the
  // desktop's dialogs, and notifications are the desktop's.
  function renderPageCard() {
    const confirmNote = el("dd", { id: "card-confirm-note", text: "not asked" });
    const notifyNote = el("dd", { id: "card-notify-note", text: "none yet" });
    const alertButton = el("button", { id: "card-alert", type: "button", text: "Alert" });
    alertButton.addEventListener("click", () => {
      alert("Hello from Dornix.\nThis is the page's alert().");
      report("card-alert", null);
    });
    const confirmButton = el("button", { id: "card-confirm", type: "button", text: "Confirm" });
    confirmButton.addEventListener("click", () => {
      const answer = confirm("Do you like the desktop's own dialogs?");
      confirmNote.textContent = answer ? "OK (true)" : "Cancel (false)";
      report("card-confirm", answer);
    });
    const notifyButton = el("button", { id: "card-notify", type: "button", text: "Notify" });
    notifyButton.addEventListener("click", async () => {
      if (typeof Notification !== "function") {
        notifyNote.textContent = "(no notifications here)";
        return;
      }
      const permission = await Notification.requestPermission();
      notifyNote.textContent = "permission " + permission;
      const n = new Notification("Hello from Dornix", { body: "A desktop notification from the page." });
      const seen = (event, text) => {
        notifyNote.textContent = text;
        report("card-notification", event);
      };
      n.onshow = () => seen("show", "shown: click it, or wait for it to go");
      n.onclick = () => seen("click", "clicked");
      n.onclose = () => seen("close", "closed");
      n.onerror = (e) => seen("error", "error: " + (e.message || "not shown"));
    });
    const link = el("a", { id: "card-link", href: "https://dornix.dev/", target: "_blank", text: "dornix.dev" });
    const outside = el("a", { id: "card-outside", href: "https://example.org/", target: "_blank", text: "example.org" });
    const card = el("section", { class: "card", id: "page-card" }, el("h2", { text: "Links, dialogs and notifications" }),
      el("dl", {},
        el("dt", { text: "Opens in the browser" }), el("dd", {}, link),
        el("dt", { text: "Opens nothing (not allowed)" }), el("dd", {}, outside),
        el("dt", {}, alertButton, " ", confirmButton), confirmNote,
        el("dt", {}, notifyButton), notifyNote));
    // Where the controls are once the card is in full view, for the tests that click them. A
    // keyboard scroll to the end animates and shows the whole card before it stops: the
    // places are told once the page is at its end (or after a while, when it stopped short).
    const observer = new IntersectionObserver((entries) => {
      if (!entries.some((e) => e.intersectionRatio >= 1)) return;
      let frames = 0;
      const settled = () => {
        const page = document.scrollingElement || document.documentElement;
        const atEnd = page.scrollTop + page.clientHeight >= page.scrollHeight - 1;
        if (!atEnd && ++frames < 120) {
          requestAnimationFrame(settled);
          return;
        }
        const rects = {};
        for (const node of [link, outside, alertButton, confirmButton, notifyButton]) {
          const r = node.getBoundingClientRect();
          rects[node.id] = [r.left, r.top, r.width, r.height];
        }
        report("card-layout", rects);
      };
      requestAnimationFrame(settled);
    }, { threshold: 1 });
    observer.observe(card);
    cleanups.push(() => observer.disconnect());
    return card;
  }

  function renderMascot() {
    document.body.className = "overlay";
    const mascot = el("div", { class: "mascot", id: "mascot", role: "img", "aria-label": "Dornix" });
    root.className = "";
    root.replaceChildren(el("div", { class: "mascot-wrap" }, mascot));
    let calm = 0;
    const shell = listenAll(["dornix:voice-mascot-hover", "dornix:voice-activate", SHOW_MASCOT], (name, payload) => {
      if (name === SHOW_MASCOT) {
        runCommand("plugin:window|show", {});
        return;
      }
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
    if (!shell) {
      mascot.title = "(no shell)";
    } else {
      // The circle is the part that takes clicks; with click-through on, the rest of the
      // window lets them fall to whatever lies below.
      // A hidden window may not be laid out yet: the circle sits in the middle of the window.
      const size = 72;
      const width = window.innerWidth || 128, height = window.innerHeight || 150;
      const rect = { x: (width - size) / 2, y: (height - size) / 2, width: size, height: size };
      runCommand("voice_set_mascot_hit_rects", { rects: [rect] })
        .then((outcome) => report("hit-rects", Object.assign({ rect }, outcome)));
    }
    followRemote();
    report("ready", null);
  }

  function renderAssistant() {
    document.body.className = "overlay";
    const state = el("p", { id: "assistant-state", text: "Ready" });
    const log = makeLog();
    root.className = "";
    root.replaceChildren(el("section", { class: "assistant" }, el("h1", { text: "Dornix" }), state, log.node));
    const armNote = el("span", { id: "assistant-arm-note", text: "" });
    const arm = el("button", { id: "assistant-arm", type: "button", text: "Escape cancels" });
    arm.addEventListener("click", () => runCommand("voice_set_cancel_shortcut", { enabled: true }, armNote));
    const hide = el("button", { type: "button", text: "Hide" });
    hide.addEventListener("click", () => runCommand("voice_hide_assistant", {}, armNote));
    root.querySelector(".assistant").append(el("p", {}, arm, " ", hide, " ", armNote));
    const shell = listenAll(["dornix:voice-activate", "dornix:voice-cancel"], (name, payload) => {
      log.add(name, payload);
      if (name === "dornix:voice-cancel") {
        state.textContent = "Cancelled";
        return;
      }
      state.textContent = payload && payload.state === "released" ? "Thinking…" : "Listening…";
      // While the assistant listens, Escape cancels it.
      if (!(payload && payload.state === "released")) runCommand("voice_set_cancel_shortcut", { enabled: true }, armNote);
    });
    if (!shell) state.textContent = "(no shell)";
    followRemote();
    report("ready", null);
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
