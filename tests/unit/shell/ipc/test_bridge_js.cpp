// The page bridge script itself, run in Node.js against a stand-in message handler and document:
// the message it posts, how replies settle the page's promise, listeners fed by the core's own
// deliveries, drag regions, and a page that tries to read the key. Skipped without node.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "shell/ipc/bridge.hpp"

using namespace dornix::shell;
using json = nlohmann::json;

namespace {

std::string js_string(const std::string& s) { return dump_json(json(s), true); }

constexpr const char* kHarness = R"JS(
"use strict";
const vm = require("vm");
const { randomFillSync } = require("crypto");

// The top document as the engine shares it between script worlds: each world has its own
// globals and its own view of an event, and only primitives cross (any other detail reads null).
function makeDocument() {
  const listeners = [];
  return {
    listeners,
    listen(world, type, fn) { listeners.push({ world, type, fn }); },
    dispatch(event, from) {
      for (const l of listeners.slice()) {
        if (l.type !== event.type) continue;
        let seen = event;
        if (l.world !== from) {
          const d = event._detail;
          seen = new l.world.hub.CustomEvent(event.type, { detail: d === null || typeof d !== "object" && typeof d !== "function" ? d : null,
                                                      cancelable: event.cancelable });
        }
        l.fn.call(l.world.document, seen);
        if (seen !== event && seen.defaultPrevented) event.preventDefault();
      }
      return !event.defaultPrevented;
    },
    fire(world, type, event) { for (const l of listeners.slice()) if (l.world.hub === world.hub && l.type === type) l.fn(event); },
  };
}

const PRELUDE = `
  globalThis.window = globalThis;
  class EventTarget {}
  EventTarget.prototype.addEventListener = function (type, fn) { hub.doc.listen(globalThis, type, fn); };
  EventTarget.prototype.dispatchEvent = function (event) { return hub.doc.dispatch(event, globalThis); };
  class Event {
    constructor(type, init) { this.type = type; this.cancelable = !!(init && init.cancelable); this.defaultPrevented = false; }
    preventDefault() { if (this.cancelable) this.defaultPrevented = true; }
  }
  class CustomEvent extends Event {
    constructor(type, init) { super(type, init); this._detail = init && "detail" in init ? init.detail : null; }
    get detail() { return this._detail; }
  }
  class Element { constructor(attrs) { this.attrs = attrs; } hasAttribute(n) { return n in this.attrs; } }
  Object.assign(globalThis, { EventTarget, Event, CustomEvent, Element, document: new EventTarget() });
  hub.CustomEvent = CustomEvent;
`;

function makeWorld(doc, globals) {
  const world = vm.createContext(Object.assign({
    hub: { doc },
    btoa: (s) => Buffer.from(s, "latin1").toString("base64"),
    crypto: { getRandomValues: (a) => randomFillSync(a) },
    setTimeout,
  }, globals));
  vm.runInContext(PRELUDE, world);
  return world;
}

// The channel of the bridge's world: what was posted, and the replies to give.
const posted = [];
const replies = [];
let held = null;  // when an array, posts wait there to be answered by hand
const channel = { postMessage(text) {
  posted.push(text);
  if (held) return new Promise((ok, fail) => held.push({ text, ok, fail }));
  return Promise.resolve(replies.length ? replies.shift() : '{"ok":true,"value":null}');
} };

let failed = 0;
function check(ok, what) { if (!ok) { failed++; console.log("FAIL " + what); } }
const last = () => JSON.parse(posted[posted.length - 1]);
async function rejection(promise) {
  try { await promise; return "resolved"; } catch (e) { return e; }
}

const doc = makeDocument();
const page = makeWorld(doc, {});
const bridgeWorld = makeWorld(doc, { webkit: { messageHandlers: { dornix: channel } } });
vm.runInContext(BRIDGE, page);   // the engine may run the two worlds' scripts in either order
vm.runInContext(CARRIER, bridgeWorld);
const deliver = (id) => vm.runInContext(DELIVERY_SCRIPT.split("__PAGE__").join(id), page);

(async () => {
  const api = page.__DORNIX_IPC__;
  const d = Object.getOwnPropertyDescriptor(page, "__DORNIX_IPC__");
  check(d && !d.writable && !d.configurable && !d.enumerable, "descriptor");
  check(Object.isFrozen(api), "frozen");
  vm.runInContext(BRIDGE, page);
  vm.runInContext(CARRIER, bridgeWorld);
  check(page.__DORNIX_IPC__ === api, "a second injection changes nothing");
  check(BRIDGE.indexOf(KEY) < 0 && CARRIER.indexOf(KEY) >= 0, "only the carrier holds the key");

  // The page's code watches the call events and then replaces everything the bridge uses.
  const seenByPage = [];
  vm.runInContext(`const detail = Object.getOwnPropertyDescriptor(CustomEvent.prototype, "detail").get;
                   document.addEventListener("dornix-bridge-call", (e) => seen.push(detail.call(e)));`,
                  Object.assign(page, { seen: seenByPage }));
  vm.runInContext(`
    JSON.stringify = () => '"forged"';
    JSON.parse = () => ({ ok: true, value: "forged" });
    Map.prototype.get = Map.prototype.set = Map.prototype.delete = () => { throw "replaced"; };
    EventTarget.prototype.addEventListener = EventTarget.prototype.dispatchEvent = () => { throw "replaced"; };
    Object.defineProperty(CustomEvent.prototype, "detail", { get() { return "7 forged"; } });
    globalThis.CustomEvent = function () { throw "replaced"; };
    const realThen = Promise.prototype.then;
    Promise.prototype.then = function () { throw "replaced"; };
    String.prototype.slice = String.prototype.charCodeAt = () => { throw "replaced"; };
  `, page);
  replies.push('{"ok":true,"value":5}');
  const called = api.invoke("voice_platform", { a: 1 });
  // Awaited from this realm, the page's promise is a foreign thenable: give its then back.
  vm.runInContext("Promise.prototype.then = realThen;", page);
  check(await called === 5, "resolves with the value, whatever the page replaced");
  const m = last();
  check(m.key === KEY && m.cmd === "voice_platform" && m.payload.a === 1 && Number.isInteger(m.id), "message");
  check(posted[posted.length - 1].startsWith('{"key":"' + KEY + '","id":'), "the key comes first, as the shell reads it");
  check(seenByPage.length === 1 && typeof seenByPage[0] === "string" && seenByPage[0].indexOf(KEY) < 0 &&
        '{"key":"' + KEY + '",' + seenByPage[0] === posted[posted.length - 1], "the page's world sees no key");
  check(typeof await rejection(api.invoke("x", { n: 1n })) === "string", "an unsendable argument rejects with a text");

  replies.push('{"ok":false,"error":"Command x not allowed by ACL"}');
  check(await rejection(api.invoke("x")) === "Command x not allowed by ACL", "rejects with the error text");
  check(JSON.stringify(last().payload) === "{}", "no arguments give an empty object");
  for (const reply of ["not json", '{"value":1}', "", "5"]) {
    replies.push(reply);
    check(await rejection(api.invoke("x", 1)) === "the shell sent an unreadable reply", "unreadable reply " + reply);
  }
  await api.invoke("raw", new Uint8Array([1, 2, 3]));
  check(last().payloadBytes === "AQID" && !("payload" in last()), "typed array goes as bytes");
  await api.invoke("raw", new Uint8Array([9, 1, 2, 3]).subarray(1));
  check(last().payloadBytes === "AQID", "a view sends only its own bytes");

  // Calls in flight: each reply settles its own call, in whatever order they come.
  held = [];
  const first = api.invoke("one"), second = api.invoke("two"), third = api.invoke("three");
  held[1].ok('{"ok":true,"value":"two"}');
  held[2].fail(new Error("gone"));
  held[0].ok('{"ok":true,"value":"one"}');
  check(await second === "two" && await first === "one", "replies out of order");
  check(await rejection(third) === "Error: gone", "a failed channel rejects with its error");
  held = null;

  // Messages the shell would refuse for their size are refused by the carrier, unshipped.
  const LIMIT = 16 * 1024 * 1024;
  const next = last().id + 1;
  const room = LIMIT - ('{"key":"' + KEY + '","id":' + next + ',"cmd":"x","payload":{"p":""}}').length;
  const before = posted.length;
  await api.invoke("x", { p: "y".repeat(room) });
  check(posted.length === before + 1 && posted[before].length === LIMIT, "a message at the bound is posted");
  check(await rejection(api.invoke("x", { p: "y".repeat(room + 1) })) === "invalid bridge message" && posted.length === before + 1,
        "one above the bound is refused, without posting it");
  check(await rejection(api.invoke("x", new Uint8Array(LIMIT))) === "invalid bridge message", "bytes above the bound");

  // Listeners, fed by the core's delivery script.
  const got = [];
  replies.push('{"ok":true,"value":9}');
  const unlisten = await api.listen("ev", (e) => got.push(e), { target: "mascot" });
  const l = last();
  check(l.cmd === "plugin:event|listen" && l.payload.event === "ev" && l.payload.target === "mascot" &&
        l.payload.handler === 1 && /^[0-9a-f]{32}$/.test(l.payload.page), "listen message");
  deliver(l.payload.page);
  check(got.length === 1 && got[0].event === "ev" && got[0].payload.text === "caf\u00e9 \u2028" &&
        got[0].payload.n === 3, "delivered");
  const pageObject = vm.runInContext("Object.prototype", page);
  check(Object.getPrototypeOf(got[0].payload) === pageObject && got[0].payload.__proto__.p === 1 &&
        pageObject.p === undefined, "a __proto__ key arrives as a plain member");
  check(got[0].payload.n === 3 && got[0].event === "ev", "read with the bridge's own parser");
  api.__deliver({ page: l.payload.page, handler: 1, event: "ev", payload: null });
  deliver("another-document");
  check(got.length === 1, "a delivery for another document, or not as text, is ignored");
  await unlisten();
  check(last().cmd === "plugin:event|unlisten" && last().payload.eventId === 9 && last().payload.event === "ev",
        "unlisten message");
  deliver(l.payload.page);
  check(got.length === 1, "nothing after unlisten");
  replies.push('{"ok":false,"error":"refused"}');
  check(await rejection(api.listen("ev", () => got.push(0))) === "refused", "a refused listen rejects");
  check(typeof await rejection(api.listen("ev", 5)) === "string", "handler must be a function");

  await api.emit("a", { x: 1 });
  check(last().cmd === "plugin:event|emit" && last().payload.event === "a" && last().payload.payload.x === 1, "emit");
  await api.emitTo("main", "a");
  check(last().cmd === "plugin:event|emit_to" && last().payload.target === "main" && last().payload.payload === null,
        "emitTo");

  // Drag regions: a press drags, a double press toggles maximised; other presses do nothing.
  const at = posted.length;
  const region = new page.Element({ "data-dornix-drag-region": "" });
  doc.fire(page, "mousedown", { button: 0, detail: 1, target: region });
  doc.fire(page, "mousedown", { button: 0, detail: 2, target: region });
  doc.fire(page, "mousedown", { button: 0, detail: 1, target: new page.Element({}) });
  doc.fire(page, "mousedown", { button: 2, detail: 1, target: region });
  doc.fire(page, "mousedown", { button: 0, detail: 1, target: {} });
  await new Promise((r) => setTimeout(r, 10));
  check(posted.slice(at).map((t) => JSON.parse(t).cmd).join(",") ===
        "plugin:window|start_dragging,plugin:window|internal_toggle_maximize", "drag region");

  // Without a carrier, or a carrier without the channel, a call fails at once.
  for (const globals of [null, {}]) {
    const alone = makeDocument();
    const lonely = makeWorld(alone, {});
    vm.runInContext(BRIDGE, lonely);
    if (globals) vm.runInContext(CARRIER, makeWorld(alone, globals));
    check(await rejection(lonely.__DORNIX_IPC__.invoke("x")) === "the page bridge has no channel to the shell",
          "no channel " + (globals ? "in the carrier" : "and no carrier"));
  }
  console.log(failed ? "FAILED" : "ALL OK");
})().catch((e) => console.log("FAIL exception " + e));
)JS";

TEST(ShellBridgeScript, BehavesInAPage) {
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  const std::string key = bridge_key();
  const json payload = {{"text", "caf\xc3\xa9 \xe2\x80\xa8"}, {"n", 3}, {"__proto__", {{"p", 1}}}};
  const std::string delivery = delivery_json("ev", 1, "__PAGE__", dump_json(payload, true));

  const auto dir = std::filesystem::temp_directory_path() / ("dornix-bridge-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "bridge_test.js";
  {
    std::ofstream out(file);
    out << "const KEY = " << js_string(key) << ";\n"
        << "const BRIDGE = " << js_string(make_bridge_script()) << ";\n"
        << "const CARRIER = " << js_string(make_bridge_carrier(bridge_message_prefix(key))) << ";\n"
        << "const DELIVERY_SCRIPT = " << js_string(delivery_script(delivery)) << ";\n"
        << kHarness;
  }
  std::string output;
  FILE* p = ::popen(("node " + file.string() + " 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p)) output += buf;
  const int status = ::pclose(p);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("ALL OK"), std::string::npos) << output;
  EXPECT_EQ(output.find("FAIL"), std::string::npos) << output;
}

TEST(ShellBridgeScript, OnlyTheCarrierHoldsTheKey) {
  const std::string key = bridge_key();
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(make_bridge_script().find(key), std::string::npos);
  const std::string carrier = make_bridge_carrier(bridge_message_prefix(key));
  EXPECT_NE(carrier.find(key), std::string::npos);
  EXPECT_EQ(carrier.find(key), carrier.rfind(key));
  EXPECT_EQ(bridge_key_from_prefix(bridge_message_prefix(key)), key);
  for (const char* bad : {"", "{\"key\":\"", "{\"id\":\"abc\"", "{\"key\":\"abc"})
    EXPECT_EQ(bridge_key_from_prefix(bad), std::nullopt) << bad;
}

}  // namespace
