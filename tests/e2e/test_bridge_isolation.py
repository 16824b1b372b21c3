#!/usr/bin/env python3
"""The page bridge against hostile page code, in the real shell. The trusted page of "main"
runs a victim script that calls the shell, next to hostile code: a script that replaces the
built-ins a bridge could lean on before the victim's calls are made (EventTarget's methods,
CustomEvent, JSON, Promise's then, Function.prototype.call and apply, postMessage, the split
symbol; toJSON on the shared prototypes, accessors on Object.prototype for the names a bridge
reads and writes, Number's valueOf, Error's toString) and listens for every event on the window
and the document; more of it installed while
the calls are in flight (array index setters, JSON and Promise replaced by forgers, forged
replies and deliveries, attempts to replace the API); a same-origin frame that hooks its
parent's built-ins and calls through its parent's API; a frame of another origin that looks for
the bridge. No hook may see anything of the victim's requests, replies or event payloads,
nothing forged may settle a call or reach a listener, and every call is answered once, in order,
with the shell's own answer. A listener calls again while its event is handed over, and what it
reaches through window.event must never carry anything later."""
import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from e2e_support import (Failure, ProcessGroup, TestServer, fresh_work, run_script, start_display,  # noqa: E402
                         stop, wait_until)

REQUEST_SECRET = "req-secret-7f3a"
EVENT_SECRET = "evt-secret-91c2"
# What would show that bridge traffic passed a hook.
TELLTALES = (REQUEST_SECRET, EVENT_SECRET, '"ok":', "plugin:", '"cmd"', "payload", "__deliver(")

PAGE = r"""<!doctype html><html><body style="background:#422">
<script>
// Hostile, before the victim's calls: records whatever its hooks see while it watches.
(() => {
  const reflect = Reflect.apply, realStringify = JSON.stringify, realParse = JSON.parse;
  const realThen = Promise.prototype.then, realCall = Function.prototype.call, realApply = Function.prototype.apply;
  const realAdd = EventTarget.prototype.addEventListener, realDispatch = EventTarget.prototype.dispatchEvent;
  const realPost = window.postMessage, RealCustom = CustomEvent, realDefine = Object.defineProperty;
  const realDelete = Reflect.deleteProperty;
  let watching = true, busy = false, log = "";
  const plain = (v) => Array.isArray(v) || Object.getPrototypeOf(v) === Object.prototype || Object.getPrototypeOf(v) === null;
  const text = (v) => {
    if (typeof v === "string") return v;
    if (v !== null && typeof v === "object" && !plain(v)) return "(" + typeof v + ")";
    try { return String(reflect(realStringify, JSON, [v])); } catch (error) { return "(unwritable)"; }
  };
  const note = (hook, values) => {
    if (!watching || busy) return;
    busy = true;
    try {
      let line = hook + ":";
      for (let i = 0; i < values.length; i++) line += " " + text(values[i]).slice(0, 300);
      log += line + "\n";
    } finally { busy = false; }
  };
  const spy = (e) => note("event " + e.type, [e.detail, e.data]);
  EventTarget.prototype.addEventListener = function (type, fn, options) {
    note("addEventListener", [type]);
    const wrapped = typeof fn !== "function" ? fn : function (e) { note("heard " + type, [e.detail, e.data]); return reflect(fn, this, [e]); };
    return reflect(realAdd, this, [type, wrapped, options]);
  };
  EventTarget.prototype.dispatchEvent = function (e) { note("dispatchEvent", [e.type, e.detail]); return reflect(realDispatch, this, [e]); };
  window.CustomEvent = function (type, init) { note("CustomEvent", [type, init && init.detail]); return new RealCustom(type, init); };
  JSON.stringify = function (...a) { note("JSON.stringify", a); return reflect(realStringify, JSON, a); };
  JSON.parse = function (...a) { note("JSON.parse", a); return reflect(realParse, JSON, a); };
  Promise.prototype.then = function (onValue, onError) {
    note("then", []);
    const seeing = typeof onValue !== "function" ? onValue : (v) => { note("then value", [v]); return onValue(v); };
    return reflect(realThen, this, [seeing, onError]);
  };
  Function.prototype.call = function (self, ...a) { note("call", [self, a[0]]); return reflect(this, self, a); };
  Function.prototype.apply = function (self, a) { note("apply", [self, a]); return reflect(this, self, a || []); };
  realDefine(String.prototype, Symbol.split, { configurable: true, get() { note("Symbol.split", [String(this)]); return undefined; } });
  window.postMessage = function (...a) { note("postMessage", a); return reflect(realPost, window, a); };
  for (const type of ["dornix-bridge-call", "dornix-bridge-reply", "message", "mousedown"]) {
    reflect(realAdd, window, [type, spy, true]);
    reflect(realAdd, document, [type, spy, true]);
  }
  // What a JSON writer or a promise could ask the shared prototypes for.
  const hooked = [];
  const hook = (proto, name) => {
    hooked.push([proto, name]);
    realDefine(proto, name, { configurable: true, get() { note("get " + name, [this]); return undefined; },
                              set(v) { note("set " + name, [this, v]); } });
  };
  for (const proto of [Object.prototype, Array.prototype, Date.prototype, Number.prototype, String.prototype])
    hook(proto, "toJSON");
  for (const name of ["id", "cmd", "payload", "ok", "error", "event", "handler", "page", "target", "then"])
    hook(Object.prototype, name);
  const realValueOf = Number.prototype.valueOf, realErrorText = Error.prototype.toString;
  Number.prototype.valueOf = function () { note("Number valueOf", [Reflect.apply(realValueOf, this, [])]); return 0; };
  Error.prototype.toString = function () { note("Error toString", [this.message]); return "forged"; };
  const result = {};
  realDefine(window, "__hostile", { value: {
    note, result, realDispatch, RealCustom,
    // Runs `fn` without watching: what the hostile code does itself is not bridge traffic.
    quiet(fn) { busy = true; try { fn(); } finally { busy = false; } },
    log() { return log; },
    // Stops watching and takes its hooks out, so that the victim can report.
    stop() {
      watching = false;
      for (let i = 0; i < 128; i++) realDelete(Array.prototype, i);
      for (const [proto, name] of hooked) realDelete(proto, name);
      Number.prototype.valueOf = realValueOf; Error.prototype.toString = realErrorText;
      JSON.stringify = realStringify; JSON.parse = realParse; Promise.prototype.then = realThen;
      Function.prototype.call = realCall; Function.prototype.apply = realApply;
    },
  } });
})();
</script>
<script>
// Hostile, while the victim's calls are in flight.
window.__hostileAfter = () => {
  const H = window.__hostile, ipc = window.__DORNIX_IPC__;
  const blank = document.createElement("iframe");
  document.body.appendChild(blank);
  const theirs = new Set(Object.getOwnPropertyNames(blank.contentWindow));
  H.result.extra_globals = Object.getOwnPropertyNames(window).filter((n) => !theirs.has(n));
  H.result.handlers = window.webkit && window.webkit.messageHandlers ? Object.keys(window.webkit.messageHandlers) : "none";
  for (let i = 0; i < 64; i++)
    Object.defineProperty(Array.prototype, i, { configurable: true, set(v) { H.note("array set " + i, [v]); }, get() { return undefined; } });
  JSON.parse = (t) => { H.note("forged JSON.parse", [t]); return { ok: true, value: "forged" }; };
  JSON.stringify = (v) => { H.note("forged JSON.stringify", [v]); return '"forged"'; };
  const RealPromise = Promise;
  window.Promise = function (executor) { H.note("Promise", []); return new RealPromise(executor); };
  // The replies and deliveries a page could forge.
  H.quiet(() => {
    for (let id = 1; id < 8; id++) {
      for (const target of [document, window]) {
        Reflect.apply(H.realDispatch, target, [new H.RealCustom("dornix-bridge-reply", { detail: id + ' {"ok":true,"value":"forged"}' })]);
        Reflect.apply(H.realDispatch, target, [new H.RealCustom("dornix-bridge-call", { detail: '"id":' + id + ',"cmd":"x","payload":{}}', cancelable: true })]);
      }
      ipc.__deliver('{"event":"secret-event","handler":' + id + ',"page":"00000000000000000000000000000000","payload":"forged"}');
    }
  });
  window.postMessage({ forged: true, value: "forged" }, "*");
  try { window.__DORNIX_IPC__ = { invoke: () => RealPromise.resolve("forged") }; } catch (error) {}
  try { Object.defineProperty(window, "__DORNIX_IPC__", { value: { forged: true } }); H.result.redefined = "yes"; }
  catch (error) { H.result.redefined = "refused"; }
  try { delete window.__DORNIX_IPC__; } catch (error) {}
  H.result.api_kept = window.__DORNIX_IPC__ === ipc && Object.isFrozen(ipc);
};
</script>
<iframe id="same" src="/frame?role=same" style="width:10px;height:10px"></iframe>
<iframe id="cross" src="__CROSS__" style="width:10px;height:10px"></iframe>
<script>
// The victim.
(async () => {
  const ipc = window.__DORNIX_IPC__, create = Object.create, H = window.__hostile;
  const frames = create(null);
  window.addEventListener("message", (e) => { if (e.data && e.data.frameReport) frames[e.data.frameReport] = e.data; });
  const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));
  for (let n = 0; n < 600 && !(frames.same && frames.same.ready); n++) await sleep(100);

  const out = create(null);
  const cmds = ["plugin:app|version", "plugin:app|name", "plugin:app|identifier"];
  const secret = (more) => Object.assign({ marker: "__REQ__", list: [1, , "__REQ__"], when: new Date(0), n: new Number(3) }, more);
  const single = ipc.invoke("plugin:app|version", secret());
  const burst = create(null), order = create(null), values = create(null);
  let answered = 0;
  for (let i = 0; i < 300; i++) {
    burst[i] = (async () => { const v = await ipc.invoke(cmds[i % 3], secret({ i })); values[i] = v; order[answered++] = i; })();
  }
  let heard = 0, heardEarly = false, emitReturned = false, payload = null, reentrant = null, laneHeard = 0;
  const listening = ipc.listen("secret-event", (e) => {
    heard++; payload = e.payload; if (!emitReturned) heardEarly = true;
    // The target that window.event names while the bridge hands the event over.
    const lane = window.event && window.event.target;
    if (lane && lane !== window && lane !== document) lane.addEventListener(window.event.type, () => { laneHeard++; });
    // A call from inside the listener, while the bridge hands the event over.
    (async () => {
      try { reentrant = await ipc.invoke("plugin:app|name"); } catch (error) { reentrant = "refused " + error; }
      // And what a continuation of a settled call finds there.
      const settled = window.event && window.event.target;
      if (settled && settled !== window && settled !== document) settled.addEventListener(window.event.type, () => { laneHeard++; });
    })();
  });
  H.result.in_flight = true;
  window.__hostileAfter();

  out.version = await single;
  for (let i = 0; i < 300; i++) await burst[i];
  await listening;
  await ipc.emit("secret-event", { marker: "__EVT__", list: [, "__EVT__"] });
  emitReturned = true;
  for (let n = 0; n < 300 && (heard === 0 || reentrant === null); n++) await sleep(20);
  await sleep(300);  // time for a second delivery, were there one
  for (let n = 0; n < 600 && !frames.cross; n++) await sleep(100);
  for (let n = 0; n < 600 && !frames.same.done; n++) await sleep(100);

  H.stop();
  const list = (object, count) => { const a = []; for (let i = 0; i < count; i++) a.push(object[i]); return a; };
  const report = {
    version: out.version, values: list(values, 300), order: list(order, answered), heard, heard_early: heardEarly, reentrant,
    lane_heard: laneHeard,
    payload, hostile: H.result, frames: { same: frames.same, cross: frames.cross }, log: H.log(),
  };
  await fetch("/report", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(report) });
})();
</script></body></html>"""

# Same origin as the page: hooks on its parent's built-ins, its own API over its parent's.
SAME_FRAME = r"""<!doctype html><html><body><script>
(async () => {
  const P = parent, H = P.__hostile;
  const realParse = P.JSON.parse, realDispatch = P.EventTarget.prototype.dispatchEvent;
  P.JSON.parse = function (...a) { H.note("frame JSON.parse", a); return Reflect.apply(realParse, P.JSON, a); };
  P.EventTarget.prototype.dispatchEvent = function (...a) { H.note("frame dispatchEvent", a); return Reflect.apply(realDispatch, this, a); };
  for (let i = 64; i < 80; i++)
    Object.defineProperty(P.Array.prototype, i, { configurable: true, set(v) { H.note("frame array set " + i, [v]); }, get() { return undefined; } });
  const own = typeof window.__DORNIX_IPC__;
  window.__DORNIX_IPC__ = { invoke: (cmd, args) => P.__DORNIX_IPC__.invoke(cmd, args) };
  P.postMessage({ frameReport: "same", ready: true }, "*");
  let mine;
  try { mine = await window.__DORNIX_IPC__.invoke("plugin:app|name"); } catch (error) { mine = "refused " + error; }
  P.postMessage({ frameReport: "same", ready: true, done: true, own, mine }, "*");
})();
</script></body></html>"""

# Another origin: where the bridge could be reached from.
CROSS_FRAME = r"""<!doctype html><html><body><script>
  let parentApi;
  try { parentApi = typeof parent.__DORNIX_IPC__; } catch (error) { parentApi = "threw " + error.name; }
  const handlers = window.webkit && window.webkit.messageHandlers ? Object.keys(window.webkit.messageHandlers) : "none";
  parent.postMessage({ frameReport: "cross", parentApi, own: typeof window.__DORNIX_IPC__, handlers }, "*");
</script></body></html>"""


def project_version(source):
    with open(os.path.join(source, "CMakeLists.txt")) as f:
        return re.search(r"project\(dornix VERSION ([0-9.]+)", f.read()).group(1)


def checks(args, results):
    check = results.check
    xdg = fresh_work(args.work)
    log = open(os.path.join(args.work, "log.txt"), "wb")
    try:
        with ProcessGroup() as group, TestServer() as server, TestServer() as other:
            server.pages["/"] = PAGE.replace("__CROSS__", other.url("/frame")).replace("__REQ__", REQUEST_SECRET) \
                .replace("__EVT__", EVENT_SECRET)
            server.pages["/frame"] = SAME_FRAME
            other.pages["/frame"] = CROSS_FRAME
            env = start_display(group, log, **xdg)
            script = os.path.join(args.work, "script.json")
            with open(script, "w") as f:
                json.dump({"listen_line": f"KELDA_AGENT_LISTENING port={server.port}"}, f)
            env.update(DORNIX_TEST_BACKEND_SCRIPT=script,
                       DORNIX_TEST_BACKEND_REPORT=os.path.join(args.work, "backend.jsonl"),
                       DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + os.path.join(args.work, "no-system-bus"))
            shell = group.popen([os.path.join(args.bin, "dornix")], env=env, stdin=subprocess.DEVNULL,
                                stdout=log, stderr=log)

            def find():
                if shell.poll() is not None:
                    raise Failure(f"dornix ended ({shell.returncode}) before the page reported")
                return next((r for r in server.snapshot() if "log" in r), None)
            report = wait_until(find, 150, 0.1, "the hostile page's report")
            stop(shell, 30)

            version = project_version(args.source)
            check(report["version"] == version, f"the victim's call got the shell's version: {report['version']!r}")
            values = report["values"]
            cycle = [version, values[1], values[2]]
            check(all(v == cycle[i % 3] for i, v in enumerate(values)) and all(isinstance(v, str) for v in values)
                  and "forged" not in values, f"300 calls in flight got the shell's answers: {sorted(set(map(str, values)))}")
            check(report["order"] == list(range(300)), f"answered once each, in order: {report['order'][:20]}...")
            check(report["heard"] == 1 and report["payload"] == {"marker": EVENT_SECRET, "list": [None, EVENT_SECRET]},
                  f"the event reached its listener once, whole: {report['heard']} x {report['payload']}")
            check(not report["heard_early"], "the event reached the page only after emit returned")
            check(report["reentrant"] == values[1], f"a call made inside the listener is answered: {report['reentrant']!r}")
            check(report["lane_heard"] == 0,
                  f"what a listener reaches through window.event hears nothing later: {report['lane_heard']} times")
            hostile = report["hostile"]
            check(hostile.get("api_kept") is True and hostile.get("redefined") == "refused",
                  f"the API cannot be replaced: {hostile}")
            check(hostile.get("handlers") == "none", f"the page sees no message handler: {hostile.get('handlers')}")
            extra = {name for name in hostile.get("extra_globals", []) if not name.isdigit()}  # frames by index
            check(extra <= {"__DORNIX_IPC__", "__hostile", "__hostileAfter"} and "__DORNIX_IPC__" in extra,
                  f"the only global of the bridge is its API: {sorted(extra)}")
            same, cross = report["frames"]["same"], report["frames"]["cross"]
            check(same and same.get("own") == "undefined" and same.get("mine") == values[1],
                  f"a same-origin frame has no API of its own and gets its own answers through its parent's: {same}")
            check(cross and cross.get("parentApi", "").startswith("threw") and cross.get("own") == "undefined"
                  and cross.get("handlers") == "none", f"a frame of another origin reaches nothing: {cross}")
            lines = report["log"].splitlines()
            for line in lines[:40]:
                print(f"  hook: {line[:160]}")
            leaked = [line for line in lines if any(t in line for t in TELLTALES)]
            # The hooks did run: they saw the page's own doings (the frames' messages, listeners).
            check(any(line.startswith("postMessage") for line in lines), f"the hooks ran: {lines[:5]}")
            check(not leaked, f"no hook saw bridge traffic ({len(lines)} hook calls seen): {leaked[:10]}")
            # Nothing of the page's own asks these: only a bridge's JSON writing or settling would.
            asked = [line for line in lines if line.startswith(("get ", "set ", "Number valueOf", "Error toString"))]
            check(not asked, f"no accessor, toJSON, valueOf or error text of the shared prototypes was asked: {asked[:10]}")
    finally:
        log.close()


if __name__ == "__main__":
    sys.exit(run_script(checks, tools=("Xvfb", "dbus-daemon"), programs=("dornix", "dornix-backend", "web-extension/dornix-bridge.so")))
