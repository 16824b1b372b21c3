// The page API's wrapper (page_bridge.js) and the refusing API (page_bridge_absent.js), run in
// Node.js as the bridge's extension runs them in a page: the messages it hands its native
// sender, how the shell's entries settle calls and feed listeners, coalescing, failures, the
// size bound, drag regions, and page code that replaces every built-in it can before and after
// the calls. Skipped without node.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "shell/core/invoke.hpp"
#include "shell/ipc/bridge.hpp"
#include "shell/ipc/bridge_js.hpp"

using namespace dornix::shell;
using json = nlohmann::json;

namespace {

// Gives text as a quoted JSON string, which JavaScript source also accepts as a literal. The json
// is built from a std::string, so the text becomes one string value and is not parsed. Quotes,
// backslashes and line breaks come out escaped, so a whole script can stand on the right of a
// const without ending the literal early.
std::string js_string(std::string_view s) { return dump_json(json(std::string(s)), true); }

// Reads WRAPPER, DELIVERY and EVENT_ENTRY, which the test declares ahead of it. A failed check
// prints a FAIL line and the run goes on, so one run can report several; the last line is ALL OK
// or FAILED. The page is a vm context with built-ins of its own. That lets the late part replace
// the page's JSON and Promise while check, calls and entries here keep working. Nothing puts those
// built-ins back, so steps that need an unchanged page belong before it. Handler numbers and the
// length of got carry over between steps, so their order matters.
constexpr const char* kHarness = R"JS(
"use strict";
const vm = require("vm");
const { randomFillSync } = require("crypto");

// A page: its own globals, a document that records its listeners, and the DOM classes whose
// getters the wrapper reads.
const PRELUDE = `
  globalThis.window = globalThis;
  // Native in a page: nothing that page code replaces later takes part in it.
  class EventTarget {
    addEventListener(type, fn, capture) {
      const list = this._listeners || (this._listeners = { __proto__: null, count: 0 });
      list[list.count++] = { __proto__: null, type, fn };
      if (this === globalThis.document) hub.listeners.push({ type, fn, capture });
    }
    dispatchEvent(event) {
      hub.dispatched++;
      const list = this._listeners;
      for (let i = 0; list && i < list.count; i++) if (list[i].type === event._type) list[i].fn(event);
      return true;
    }
  }
  class Event {
    constructor(type, init) { this._type = type; this._target = init && init.target; }
    get target() { return this._target; }
  }
  class UIEvent extends Event { constructor(type, init) { super(type, init); this._detail = init.detail; } get detail() { return this._detail; } }
  class MouseEvent extends UIEvent { constructor(type, init) { super(type, init); this._button = init.button; } get button() { return this._button; } }
  class Element extends EventTarget {
    constructor(attrs) { super(); this.attrs = attrs; }
    hasAttribute(name) { if (!(this instanceof Element)) throw new TypeError("not an element"); return name in this.attrs; }
    attachShadow() { return { appendChild() {} }; }
  }
  const document = new EventTarget();
  document.createElementNS = () => new Element({});
  Object.assign(globalThis, { EventTarget, Event, UIEvent, MouseEvent, Element, document });
`;

function makePage() {
  const hub = { listeners: [], dispatched: 0 };
  const page = vm.createContext({
    hub, queueMicrotask, setTimeout, btoa: (s) => Buffer.from(s, "latin1").toString("base64"),
    crypto: { getRandomValues: (a) => randomFillSync(a) },
  });
  vm.runInContext(PRELUDE, page);
  return page;
}

// The native sender: what was posted, and whether the document may still call.
const posted = [];
let channelOpen = true;
const post = (text, first, last) => { posted.push({ text, first, last }); return channelOpen; };
const ROOM = 16 * 1024 * 1024 - 74;

let failed = 0;
function check(ok, what) { if (!ok) { failed++; console.log("FAIL " + what); } }
const tick = () => new Promise((r) => setTimeout(r, 0));
async function outcome(promise) {
  try { return { value: await promise }; } catch (e) { return { error: e }; }
}
const calls = (p) => p.text.split("\n").map((line) => JSON.parse("{" + line));
const entries = (list) => JSON.stringify(list);
const ok = (value) => ({ ok: true, value });

(async () => {
  const page = makePage();
  const wrapper = vm.runInContext(WRAPPER, page);
  const receive = wrapper(post, ROOM);
  check(typeof receive === "function", "the wrapper gives its receiver");
  const api = page.__DORNIX_IPC__;
  const d = Object.getOwnPropertyDescriptor(page, "__DORNIX_IPC__");
  check(d && !d.writable && !d.configurable && !d.enumerable && Object.isFrozen(api), "descriptor");
  check(wrapper(post, ROOM) === null && page.__DORNIX_IPC__ === api, "a second run changes nothing");
  check(Object.keys(api).join() === "invoke,listen,emit,emitTo,__deliver", "the API's names");

  // Coalesced: the calls of one task go in one message, at the checkpoint, in order.
  const a = api.invoke("voice_platform", { a: 1 }), b = api.invoke("plugin:app|version"), c = api.invoke("raw", new Uint8Array([1, 2, 3]));
  check(posted.length === 0, "nothing is posted before the microtask checkpoint");
  await null;
  check(posted.length === 1, "one message for the calls of a task: " + posted.length);
  let m = posted[0], sent = calls(m);
  check(sent.map((x) => x.cmd).join() === "voice_platform,plugin:app|version,raw" && sent[0].payload.a === 1 &&
        JSON.stringify(sent[1].payload) === "{}" && sent[2].payloadBytes === "AQID" && !("payload" in sent[2]),
        "the calls as written: " + m.text);
  check(m.first === sent[0].id && m.last === sent[2].id && sent[1].id === m.first + 1 && sent[2].id === m.first + 2,
        "ids run first..last");
  check(m.text.split("\n").every((line) => line.startsWith('"id":')), "each line begins with its id");
  // Answered together, out of order; a second answer and unknown ids change nothing.
  receive(entries([[sent[2].id, ok(null)], [sent[0].id, ok({ deep: [1] })], [sent[0].id, ok("again")], [9999, ok(1)]]), m.first, m.last, null);
  check((await a).deep[0] === 1 && (await c) === null, "each settled once by its id");
  // The one left waits for a later message.
  let settledB = false;
  b.then(() => { settledB = true; });
  await tick();
  check(!settledB, "a call without an entry keeps waiting");
  receive(entries([[sent[1].id, ok("0.1.23")]]), 0, 0, null);
  check((await b) === "0.1.23", "a later message settles it");
  // Once none waits, a later call is still told apart from every earlier one: answers for the
  // earlier ids, or for its own id written as text, do not settle it.
  posted.length = 0;
  let settledLater = false;
  const later = api.invoke("x");
  later.then(() => { settledLater = true; });
  await null;
  const laterId = calls(posted[0])[0].id;
  receive(entries([[sent[0].id, ok("stale")], [sent[1].id, ok("stale")], [String(laterId), ok("text")]]), 0, 0, null);
  await tick();
  check(!settledLater, "answers for earlier calls settle no later one");
  receive(entries([[laterId, ok("mine")]]), 0, 0, null);
  check((await later) === "mine", "its own answer settles it");

  // Refusals, failures and unreadable answers.
  posted.length = 0;
  const refused = api.invoke("x"), gone = api.invoke("y"), unreadable = api.invoke("z");
  await null;
  m = posted[0]; sent = calls(m);
  receive(entries([[sent[0].id, { ok: false, error: "Command x not allowed by ACL" }]]), m.first, m.last, "the view went away");
  check((await outcome(refused)).error === "Command x not allowed by ACL", "rejects with the error text");
  check((await outcome(gone)).error === "the view went away" && (await outcome(unreadable)).error === "the view went away",
        "a failed message rejects what still waits with its failure");
  for (const bad of [null, "not json", "{}"]) {
    posted.length = 0;
    const p = api.invoke("x");
    await null;
    receive(bad, posted[0].first, posted[0].last, null);
    check((await outcome(p)).error === "the shell sent an unreadable reply", "an unreadable answer: " + bad);
  }
  for (const reply of [{ value: 1 }, 5, "text"]) {
    posted.length = 0;
    const p = api.invoke("x");
    await null;
    receive(entries([[calls(posted[0])[0].id, reply]]), 0, 0, null);
    check((await outcome(p)).error === "the shell sent an unreadable reply", "an unreadable reply: " + JSON.stringify(reply));
  }
  channelOpen = false;
  check((await outcome(api.invoke("x"))).error === "the page bridge has no channel to the shell", "a document that may no longer call");
  channelOpen = true;
  check(typeof (await outcome(api.invoke("x", { n: 1n }))).error === "string", "an unsendable argument rejects with a text");
  // A getter of the arguments that calls again, with an object the outer call is writing: the
  // inner call goes first, and neither is taken for a cycle.
  posted.length = 0;
  const shared = { s: 1 };
  api.invoke("outer", { shared, get inner() { api.invoke("inner", { shared }); return 2; } });
  await null;
  check(posted.length === 1 && posted[0].text.split("\n").map((line) => line.slice(line.indexOf('"cmd"'))).join("|") ===
        '"cmd":"inner","payload":{"shared":{"s":1}}}|"cmd":"outer","payload":{"shared":{"s":1},"inner":2}}',
        "a call made while writing another's arguments: " + (posted[0] && posted[0].text));
  receive(entries(calls(posted[0]).map((c) => [c.id, ok(null)])), posted[0].first, posted[0].last, null);

  // The bound: at the room a call is posted, above it refused without posting; a call that
  // would make the message too long goes in the next one.
  posted.length = 0;
  const probe = api.invoke("x");
  await null;
  const next = calls(posted[0])[0].id + 1;
  receive(entries([[next - 1, ok(1)]]), 0, 0, null);
  await probe;
  posted.length = 0;
  const fits = ROOM - ('"id":' + next + ',"cmd":"x","payload":{"p":""}}').length;
  const big = api.invoke("x", { p: "y".repeat(fits) });
  const small = api.invoke("x", { p: "" });
  const tooBig = api.invoke("x", { p: "y".repeat(fits + 1) });
  await null;
  check(posted.length === 2 && posted[0].text.length === ROOM && calls(posted[1]).length === 1,
        "a message at the bound goes alone: " + posted.map((p) => p.text.length));
  check((await outcome(tooBig)).error === "invalid bridge message", "a call above the bound is refused");
  check((await outcome(api.invoke("x", new Uint8Array(ROOM)))).error === "invalid bridge message", "bytes above the bound");
  receive(entries([[next, ok(1)], [next + 1, ok(2)]]), 0, 0, null);
  check((await big) === 1 && (await small) === 2, "both answered");

  // Bytes: a view sends only its own bytes; DataView and the page's ArrayBuffer too.
  posted.length = 0;
  api.invoke("raw", new Uint8Array([9, 1, 2, 3]).subarray(1));
  api.invoke("raw", new DataView(new Uint8Array([9, 1, 2, 3]).buffer, 1));
  api.invoke("raw", vm.runInContext("new Uint8Array([1, 2, 3]).buffer", page));
  api.invoke("raw", new Uint16Array([0x0201]));
  await null;
  check(calls(posted[0]).map((x) => x.payloadBytes).join() === "AQID,AQID,AQID,AQI=", "bytes of views and buffers");

  // Listeners, fed by the shell's entries.
  posted.length = 0;
  const got = [];
  const listening = api.listen("ev", (e) => got.push(e), { target: "mascot" });
  await null;
  const l = calls(posted[0])[0];
  check(l.cmd === "plugin:event|listen" && l.payload.event === "ev" && l.payload.target === "mascot" &&
        l.payload.handler === 1 && /^[0-9a-f]{32}$/.test(l.payload.page), "listen message");
  receive(entries([[l.id, ok(9)]]), 0, 0, null);
  const unlisten = await listening;
  const event = EVENT_ENTRY.split("__PAGE__").join(l.payload.page);
  receive("[" + event + "]", 0, 0, null);
  check(got.length === 1 && got[0].event === "ev" && got[0].id === 1 && got[0].payload.text === "caf\u00e9 \u2028" &&
        got[0].payload.n === 3, "delivered: " + JSON.stringify(got));
  const pageObject = vm.runInContext("Object.prototype", page);
  check(Object.getPrototypeOf(got[0].payload) === pageObject && got[0].payload.__proto__.p === 1 && pageObject.p === undefined,
        "a __proto__ key arrives as a plain member");
  // Handed over in listeners of a private event target, after each of which the engine runs
  // the microtasks: a run of replies in one, each delivery in one of its own.
  const runs = page.hub.dispatched;
  receive("[" + ["[9001,1]", "[9002,2]", event, event, "[9003,3]"].join() + "]", 0, 0, null);
  check(page.hub.dispatched - runs === 4 && got.length === 3, "runs: " + (page.hub.dispatched - runs));
  got.length = 1;
  receive("[" + EVENT_ENTRY.split("__PAGE__").join("another-document") + "]", 0, 0, null);
  api.__deliver(DELIVERY.split("__PAGE__").join("another-document"));
  api.__deliver({ page: l.payload.page, handler: 1, event: "ev", payload: null });
  check(got.length === 1, "a delivery for another document, or not as text, is ignored");
  api.__deliver(DELIVERY.split("__PAGE__").join(l.payload.page));
  check(got.length === 2, "__deliver takes one delivery text of its own page");
  // A listener that throws does not stop the others of the same message.
  const thrown = [];
  process.once("uncaughtException", (e) => thrown.push(String(e)));
  posted.length = 0;
  const second = api.listen("ev", () => { throw new Error("listener failed"); });
  await null;
  const l2 = calls(posted[0])[0];
  receive(entries([[l2.id, ok(10)]]), 0, 0, null);
  await second;
  receive("[" + EVENT_ENTRY.split("__PAGE__").join(l.payload.page).replace('"handler":1', '"handler":2') + "," + event + "]", 0, 0, null);
  await tick();
  check(got.length === 3 && thrown.length === 1 && thrown[0].includes("listener failed"), "a throwing listener: " + thrown);
  posted.length = 0;
  const unlistened = unlisten();
  await null;
  const u = calls(posted[0])[0];
  check(u.cmd === "plugin:event|unlisten" && u.payload.eventId === 9 && u.payload.event === "ev", "unlisten message");
  receive(entries([[u.id, ok(null)]]), 0, 0, null);
  await unlistened;
  receive("[" + event + "]", 0, 0, null);
  check(got.length === 3, "nothing after unlisten");
  posted.length = 0;
  const refusedListen = api.listen("ev", () => got.push(0));
  await null;
  receive(entries([[calls(posted[0])[0].id, { ok: false, error: "refused" }]]), 0, 0, null);
  check((await outcome(refusedListen)).error === "refused", "a refused listen rejects");
  check(typeof (await outcome(api.listen("ev", 5))).error === "string", "handler must be a function");

  posted.length = 0;
  api.emit("a", { x: 1 });
  api.emitTo("main", "a");
  await null;
  const [emit, emitTo] = calls(posted[0]);
  check(emit.cmd === "plugin:event|emit" && emit.payload.event === "a" && emit.payload.payload.x === 1, "emit");
  check(emitTo.cmd === "plugin:event|emit_to" && emitTo.payload.target === "main" && emitTo.payload.payload === null, "emitTo");

  // Drag regions: a press drags, a double press toggles maximised; other presses do nothing.
  posted.length = 0;
  const press = vm.runInContext("(button, detail, target) => new MouseEvent('mousedown', { button, detail, target })", page);
  const region = new page.Element({ "data-dornix-drag-region": "" });
  const down = page.hub.listeners.find((x) => x.type === "mousedown");
  check(down && down.capture === true, "a capturing mousedown listener on the document");
  for (const [button, detail, target] of [[0, 1, region], [0, 2, region], [0, 1, new page.Element({})], [2, 1, region], [0, 1, {}]])
    down.fn(press(button, detail, target));
  await null;
  check(posted.length === 1 && calls(posted[0]).map((x) => x.cmd).join() ===
        "plugin:window|start_dragging,plugin:window|internal_toggle_maximize", "drag region");

  // Page code that replaces what it can, then calls go on: it sees nothing of them and the
  // calls are settled by the shell's answers alone.
  const seen = [];
  const pageThen = vm.runInContext("Promise.prototype.then", page);
  vm.runInContext(`
    const realThen = Promise.prototype.then, realBind = Function.prototype.bind;
    const note = (what) => { seen.push(what); };
    JSON.stringify = () => { note("stringify"); return '"forged"'; };
    JSON.parse = () => { note("parse"); return [[1, { ok: true, value: "forged" }]]; };
    Map.prototype.get = Map.prototype.set = Map.prototype.delete = () => { note("map"); throw "replaced"; };
    EventTarget.prototype.addEventListener = () => { note("listen"); };
    Promise.prototype.then = function (...a) { note("then"); return Reflect.apply(realThen, this, a); };
    globalThis.Promise = function () { note("Promise"); };
    String.prototype.slice = String.prototype.split = String.prototype.charCodeAt = () => { note("string"); throw "replaced"; };
    Object.defineProperty(String.prototype, Symbol.split, { get() { note("Symbol.split"); } });
    for (let i = 0; i < 8; i++)
      Object.defineProperty(Array.prototype, i, { set() { note("array set " + i); }, get() { note("array get " + i); } });
    Object.defineProperty(Object.prototype, "then", { get() { note("Object then"); return undefined; } });
    Object.defineProperty(Object.prototype, "toJSON", { get() { note("toJSON"); return undefined; } });
    Object.defineProperty(Array.prototype, "toJSON", { get() { note("Array toJSON"); return () => "forged"; } });
    Date.prototype.toJSON = Date.prototype.toISOString = () => { note("Date"); return "forged"; };
    Date.prototype[Symbol.toPrimitive] = Number.prototype.valueOf = String.prototype.valueOf =
      String.prototype.toString = Boolean.prototype.valueOf = () => { note("valueOf"); return "forged"; };
    Object.prototype[Symbol.toPrimitive] = () => { note("toPrimitive"); return "forged"; };
    Error.prototype.toString = () => { note("Error toString"); return "forged"; };
    Object.defineProperty(TypeError.prototype, "name", { get() { note("name"); return "forged"; } });
    Function.prototype.call = function (self, ...a) { note("call"); return Reflect.apply(this, self, a); };
    Function.prototype.apply = function (self, a) { note("apply"); return Reflect.apply(this, self, a || []); };
    Function.prototype.bind = function (...a) { note("bind"); return Reflect.apply(realBind, this, a); };
    Object.defineProperty(Object.getPrototypeOf(Uint8Array.prototype), "length", { get() { note("length"); return 0; } });
    Object.defineProperty(Uint8Array.prototype, "constructor", { get() { note("constructor"); return Uint8Array; } });
    Object.defineProperty(ArrayBuffer, Symbol.hasInstance, { value: () => { note("hasInstance"); return false; } });
    window.queueMicrotask = () => { note("queueMicrotask"); };
    window.setTimeout = () => { note("setTimeout"); };
    // Last: with these even a descriptor literal of page code reads through them.
    for (const name of ["id", "cmd", "payload", "ok", "value", "error", "get", "event", "handler", "page", "0", "1", "2"])
      Object.defineProperty(Object.prototype, name, { __proto__: null, set() { note("set " + name); }, get() { note("get " + name); } });
  `, Object.assign(page, { seen }));
  posted.length = 0;
  // Arguments of the page's own making, after the hooks: written as a clean page's JSON.stringify
  // writes them, without asking any of them.
  const secret = vm.runInContext(`({ list: [1, , { deep: "s" }], when: new Date(0), n: new Number(5), s: new String("t"),
    b: new Boolean(false), skip: undefined, own: { toJSON(key) { return "own " + key; } }, none: { __proto__: null, z: 1 },
    mine: new (class { toJSON() { return "class"; } })(), get lazy() { return [null]; } })`, page);
  const cyclic = vm.runInContext("(() => { const c = { secret: 1 }; c.c = [c]; return c; })()", page);
  const after = [api.invoke("plugin:app|version"), api.invoke("raw", new Uint8Array([1, 2, 3])), api.emit("e", "secret"),
                 api.emit("e", secret)];
  api.listen("late", (e) => got.push(e.payload));
  const failures = [];
  for (const args of [cyclic, vm.runInContext("({ big: 1n })", page),
                      vm.runInContext("({ get bad() { throw new TypeError('bad getter'); } })", page)])
    Reflect.apply(pageThen, api.invoke("x", args), [() => failures.push("resolved"), (e) => failures.push(e)]);
  await null;
  m = posted[0]; sent = calls(m);
  check(posted.length === 1 && sent.length === 5 && sent[1].payloadBytes === "AQID" && sent[2].payload.payload === "secret",
        "calls as before: " + (posted[0] && posted[0].text));
  check(JSON.stringify(sent[3].payload.payload) === '{"list":[1,null,{"deep":"s"}],"when":"1970-01-01T00:00:00.000Z","n":5,' +
        '"s":"t","b":false,"own":"own own","none":{"z":1},"mine":"class","lazy":[null]}', "arguments as JSON: " + m.text);
  receive(entries([[sent[0].id, ok({ version: "0.1.23" })], [sent[1].id, ok([1, 2])], [sent[2].id, ok(null)],
                   [sent[3].id, ok(null)], [sent[4].id, ok(11)]]), m.first, m.last, null);
  receive("[" + EVENT_ENTRY.split("__PAGE__").join(sent[4].payload.page).replace('"handler":1', '"handler":' + sent[4].payload.handler) + "]", 0, 0, null);
  check(api.__deliver('{"page":"x"}') === undefined, "__deliver answers nothing");
  // Taken before this realm awaits the page's promises, which asks the page's own then.
  const seenByBridge = seen.slice();
  check(seenByBridge.length === 0, "page code saw the bridge at work: " + seenByBridge.join(", "));
  const results = [];
  for (const p of after) results.push(await p);
  check(failures[0].startsWith("TypeError: ") && failures[1].startsWith("TypeError: ") &&
        failures[2] === "TypeError: bad getter", "unwritable arguments reject with the engine's own texts: " + failures);
  check(results[0].version === "0.1.23" && results[1][1] === 2 && results[2] === null && results[3] === null,
        "true answers: " + JSON.stringify(results));
  check(got.length === 4 && got[3].n === 3, "the late listener hears its event");
  console.log(failed ? "FAILED" : "ALL OK");
})().catch((e) => console.log("FAIL exception " + (e && e.stack || e)));
)JS";

// The refusing API, alone and beside the real one.
constexpr const char* kAbsentHarness = R"JS(
"use strict";
const vm = require("vm");
let failed = 0;
function check(ok, what) { if (!ok) { failed++; console.log("FAIL " + what); } }
(async () => {
  const page = vm.createContext({});
  vm.runInContext("globalThis.window = globalThis;", page);
  vm.runInContext(ABSENT, page);
  const api = page.__DORNIX_IPC__;
  const d = Object.getOwnPropertyDescriptor(page, "__DORNIX_IPC__");
  check(d && !d.writable && !d.configurable && Object.isFrozen(api), "descriptor");
  check(Object.keys(api).join() === "invoke,listen,emit,emitTo,__deliver", "the same names");
  for (const name of ["invoke", "listen", "emit", "emitTo"]) {
    try { await api[name]("x", () => {}); check(false, name + " resolved"); }
    catch (e) { check(e === "the page bridge has no channel to the shell", name + " rejects: " + e); }
  }
  const real = vm.createContext({});
  vm.runInContext("globalThis.window = globalThis; window.__DORNIX_IPC__ = 'real';", real);
  vm.runInContext(ABSENT, real);
  check(real.__DORNIX_IPC__ === "real", "an API already there stays");
  console.log(failed ? "FAILED" : "ALL OK");
})();
)JS";

// Writes the script to a file, runs node on it and returns what it printed, standard output and
// errors together. Trouble in running it is reported in the same text with the word FAIL, so a
// caller needs to search one string only.
std::string run_node(const std::string& name, const std::string& script) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  // Within one process the calls share it, and each removes it at its end, so two calls must not
  // overlap.
  const auto dir = std::filesystem::temp_directory_path() / ("dornix-bridge-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / name;
  {
    // The inner block ends the stream's life before node starts. The destructor flushes and closes
    // the file; without it node could read an empty or cut-off script, as buffered text would
    // still be waiting here.
    std::ofstream out(file);
    out << script;
  }
  std::string output;
  // popen reads only the command's standard output, so the errors are sent there too. A syntax
  // error in the script or an uncaught exception then shows up in the text a failed test prints.
  FILE* p = ::popen(("node " + file.string() + " 2>&1").c_str(), "r");
  // This text holds FAIL and lacks ALL OK, so both expectations of a caller fail and print it.
  if (p == nullptr) return "FAIL popen";
  // fgets stops at a line end or after 4095 characters, leaving room for the closing zero. A
  // longer line comes in several pieces, which the loop appends in order, so nothing is lost by
  // the buffer's size.
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p)) output += buf;
  // Waits for node to end, so the script is no longer in use when its directory goes. The number
  // is a wait status and not the plain exit code: on Linux an exit code of 1 arrives as 256.
  const int status = ::pclose(p);
  std::filesystem::remove_all(dir);
  // Node can still fail after the script has printed ALL OK, for instance on an exception thrown
  // by a later callback. The added FAIL makes such a run fail in the caller's second search,
  // though its first one succeeds.
  if (status != 0) output += "\nFAIL status " + std::to_string(status);
  return output;
}

// Asks the shell to look node up without running it, and throws away the path it would print. The
// command gives 0 only when the name is found, so a missing node reads as false.
bool have_node() { return std::system("command -v node >/dev/null 2>&1") == 0; }

// Carries one payload from the native side's JSON writers through the wrapper to a listener in the
// page, along with the harness's other steps. The C++ side only builds the texts and judges the
// output; the checks themselves run in node.
TEST(ShellBridgeScript, BehavesInAPage) {
  // GTEST_SKIP returns from the function it stands in, so it has to be in the test body. Moved
  // into a helper it would end the helper alone, and the test would go on to start node.
  if (!have_node()) GTEST_SKIP() << "node is not installed";
  // Each member tests a way text can change on the journey. The bytes c3 a9 are é and e2 80 a8 are
  // U+2028, a line separator, which the harness expects back as written. A __proto__ key must
  // arrive as an ordinary member and not change an object's prototype. The double braces around p
  // matter: a list of one pair makes the object {"p":1}, while a single pair of braces would make
  // the array ["p",1].
  const json payload = {{"text", "caf\xc3\xa9 \xe2\x80\xa8"}, {"n", 3}, {"__proto__", {{"p", 1}}}};
  // The page's identity is known only once its first listen call has been posted, so __PAGE__
  // holds its place and the harness swaps in the real one. Handler 1 is the number the harness
  // expects its first listen to get, so another listen put before that one would break the match.
  // For later listeners the harness replaces the exact text "handler":1, which therefore has to be
  // written without a space.
  const std::string delivery = delivery_json("ev", 1, "__PAGE__", dump_json(payload, true));
  // The constants come before the harness, because a const read ahead of its declaration throws.
  // The same delivery goes in twice: alone for __deliver, which takes one delivery text, and
  // wrapped by event_entry for the receiver, which takes a list of entries.
  const std::string output =
      run_node("bridge_test.js", "const WRAPPER = " + js_string(page_bridge_js()) + ";\n" +
                                     "const DELIVERY = " + js_string(delivery) + ";\n" +
                                     "const EVENT_ENTRY = " + js_string(event_entry(delivery)) + ";\n" + kHarness);
  // Needed beside the search for FAIL. If a promise in the harness never settles, node has nothing
  // left to wait for and can exit with neither word printed; only the missing ALL OK shows that.
  EXPECT_NE(output.find("ALL OK"), std::string::npos) << output;
  // Also matches FAILED, the harness's last line after a failed check, and the status line that
  // run_node adds after the script's own output.
  EXPECT_EQ(output.find("FAIL"), std::string::npos) << output;
}

// Runs the refusing script in two bare contexts that have little more than window. In the first it
// must define the same five names, with the four calls rejecting with the fixed text. In the
// second __DORNIX_IPC__ already has a value, which must stay as it was.
TEST(ShellBridgeScript, TheAbsentApiRefusesEveryCall) {
  if (!have_node()) GTEST_SKIP() << "node is not installed";
  // ABSENT is run for its effect on the page. It differs in this from WRAPPER, which evaluates to
  // a function that the other harness then calls with a sender and a room.
  const std::string output =
      run_node("absent_test.js", "const ABSENT = " + js_string(page_bridge_absent_js()) + ";\n" + kAbsentHarness);
  EXPECT_NE(output.find("ALL OK"), std::string::npos) << output;
  EXPECT_EQ(output.find("FAIL"), std::string::npos) << output;
}

// What the web view's side writes and reads of the wire.
TEST(ShellBridgeScript, TheWireAsTheViewWritesAndReadsIt) {
  // One key serves the whole test. The prefix, the length handed to decode_call_line and the key
  // handed to decode_bridge_message must belong together, or the two decoders could not be
  // compared.
  const std::string key = bridge_key();
  EXPECT_EQ(key.size(), 64u);
  // Finding no character outside the set means the 64 characters are lower-case hex digits, which
  // a JSON string holds without escapes. The key's length is then also its length in a message.
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The script runs in the page, where code can read a function's source text, so the key must not
  // be part of it.
  EXPECT_EQ(page_bridge_js().find(key), std::string::npos);

  // A line of calls decodes as the bridge message of the key and that line would, and a line
  // cannot bring a key of its own.
  const std::string line = R"("id":42,"cmd":"voice_echo","payload":{"a":[1]}})";
  EXPECT_EQ(call_id_of(line), 42u);
  // The line carries no key, but the key's length still counts: it takes up room in the message
  // that the line stands for. The limit is tested below with lines of exactly that room and of one
  // byte more.
  auto decoded = decode_call_line(line, key.size());
  // Stops the test here on an empty result, since the lines below read through it.
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->id, 42u);
  EXPECT_EQ(decoded->call.command, "voice_echo");
  EXPECT_EQ(decoded->call.payload.value, json::parse(R"({"a":[1]})"));
  // The message's own brace counts: a payload this deep in arrays is as deep as taken.
  const auto nested = [](std::size_t depth) {
    // A line has no opening brace, as that one belongs to the message's prefix, but it ends with
    // the closing one. A depth of 2 gives "id":1,"cmd":"c","payload":[[]]} and, with the message's
    // object, three levels in all. So kMaxBridgeDepth - 1 arrays reach the limit exactly and one
    // more passes it.
    return R"("id":1,"cmd":"c","payload":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  // The longest line that fits. A message is the prefix, a comma and the line, and the 1 is that
  // comma, so a line of this size makes a message of exactly kMaxBridgeMessageBytes.
  const std::size_t room = kMaxBridgeMessageBytes - bridge_message_prefix(key).size() - 1;
  const auto long_line = [](std::size_t size) {
    // Builds a valid line of exactly the size asked for. The opening text is 28 characters and the
    // closing quote and brace are 2, so a size of 100 gets 70 fillers. A size below 30 would wrap
    // around in the unsigned subtraction, so callers must stay above that.
    std::string l = R"("id":1,"cmd":"c","payload":")";
    l += std::string(size - l.size() - 2, 'x');
    return l + "\"}";
  };
  // Accepted rows show what may vary: bytes in place of a payload, an escaped command name,
  // another member order. Refused ones have a key of their own, a missing payload, an empty
  // command, both kinds of payload, broken base64, a zero byte, or something after the last brace,
  // where even a single space counts. The last four rows stand on either side of the depth and
  // size limits.
  const struct {
    // A std::string and not a plain pointer, because one row holds a zero byte in its middle,
    // where a C string would end.
    std::string line;
    bool decodes;
  } lines[] = {
      {line, true},
      {R"("id":1,"cmd":"c","payloadBytes":"AAEC"})", true},
      {R"("id":1,"cmd":"\u0063","payload":null})", true},  // read by the parser
      {R"("id":1,"payload":2,"cmd":"c"})", true},
      {R"("id":1,"cmd":"c","payload":1,"key":")" + key + "\"}", false},
      {R"("id":1,"cmd":"c"})", false},
      {R"("id":1,"cmd":"","payload":1})", false},
      {R"("id":1,"cmd":"c","payload":1,"payloadBytes":""})", false},
      {R"("id":1,"cmd":"c","payloadBytes":"A"})", false},
      {R"("id":1,"cmd":"c","payload":1} )", false},
      {R"("id":1,"cmd":"c","payload":1}})", false},
      {std::string(R"("id":1,"cmd":"c","payload":"a)") + '\0' + "\"}", false},
      {nested(kMaxBridgeDepth - 1), true},
      {nested(kMaxBridgeDepth), false},
      {long_line(room), true},
      {long_line(room + 1), false},
  };
  // Puts each row through both decoders and asks for the same verdict and, where it decodes, the
  // same call. A rule changed in one decoder alone shows up here.
  for (const auto& c : lines) {
    const std::string message = bridge_message_prefix(key) + "," + c.line;
    auto from_line = decode_call_line(c.line, key.size());
    auto from_message = decode_bridge_message(message, key);
    // The rows at the size limit are as long as a message may be, so a failure prints only the
    // first 80 characters.
    EXPECT_EQ(from_line.has_value(), c.decodes) << c.line.substr(0, 80);
    // With the row that brings its own key, the whole message has two key members. Only the line
    // decoder's refusal is required there; the message decoder's verdict is left open.
    if (c.line.find("\"key\"") == std::string::npos) {
      ASSERT_EQ(from_message.has_value(), c.decodes) << c.line.substr(0, 80);
    }
    // Refused rows have no call to compare, and reading an empty result would be undefined. The
    // row with its own key also leaves here.
    if (!from_line || !from_message) continue;
    EXPECT_EQ(from_line->id, from_message->id);
    EXPECT_EQ(from_line->call.command, from_message->call.command);
    // A call brings either a JSON value or bytes, so both are compared. For the row with AAEC the
    // bytes 0, 1 and 2 have to agree, for the others the value.
    EXPECT_EQ(from_line->call.payload.value, from_message->call.payload.value);
    EXPECT_EQ(from_line->call.payload.bytes, from_message->call.payload.bytes);
  }
  // The very line that decoded above with the real key's length, so the zero is the only reason
  // left to refuse it.
  EXPECT_FALSE(decode_call_line(line, 0)) << "no key was checked";
  // The false key has the length of the real one, so the refusal has to come from comparing the
  // characters and not from a difference in size.
  EXPECT_FALSE(decode_bridge_message(bridge_message_prefix(std::string(64, 'f')) + "," + line, key));
  // Both sides are parsed first, so the order of the members and any spacing in the reply are free
  // to change.
  EXPECT_EQ(json::parse(invalid_message_reply()), json::parse(R"({"ok":false,"error":"invalid bridge message"})"));
  // The id is taken from the start of a line, in the exact form "id":42, with its comma. Without
  // the comma, as in "id":12, the digits might be cut short, so no id is given. Zero is refused as
  // well: in the entries sent to the page, 0 in the id's place marks an event and not a reply.
  for (const char* bad : {"", "\"id\":", "\"id\":0,", "\"id\":12", "\"id\":x,", "{\"id\":1,", "\"ID\":1,"})
    EXPECT_EQ(call_id_of(bad), std::nullopt) << bad;

  // Entries read back as the page reads them.
  const std::string list = "[" + reply_entry(7, format_reply(InvokeResult::success("v"))) + "," +
                           reply_entry(8, format_reply(InvokeResult::failure("no"))) + "," +
                           event_entry(delivery_json("e", 3, "p", "{\"x\":1}")) + "]";
  // The entries bring no brackets or commas between them, so whoever joins them adds both. Replies
  // carry their call's id in first place and events carry 0, which lets one list mix the two.
  // Comparing parsed values leaves the order of ok and error open.
  EXPECT_EQ(json::parse(list), json::parse(R"([[7,{"ok":true,"value":"v"}],[8,{"error":"no","ok":false}],
                                               [0,{"event":"e","handler":3,"page":"p","payload":{"x":1}}]])"));
}

}  // namespace
