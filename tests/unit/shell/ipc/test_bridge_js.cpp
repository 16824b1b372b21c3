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
globalThis.window = globalThis;
if (!globalThis.crypto) globalThis.crypto = require("crypto").webcrypto;  // older Node.js
const posted = [];
const replies = [];
window.webkit = { messageHandlers: { dornix: { postMessage(text) {
  posted.push(text);
  return Promise.resolve(replies.length ? replies.shift() : '{"ok":true,"value":null}');
} } } };
const docListeners = {};
globalThis.document = { addEventListener(type, fn) { docListeners[type] = fn; } };
globalThis.Element = class { constructor(attrs) { this.attrs = attrs; } hasAttribute(n) { return n in this.attrs; } };
let failed = 0;
function check(ok, what) { if (!ok) { failed++; console.log("FAIL " + what); } }
const last = () => JSON.parse(posted[posted.length - 1]);
const deliver = (page) => (0, eval)(DELIVERY_SCRIPT.split("__PAGE__").join(page));

(0, eval)(BRIDGE);
(async () => {
  const api = window.__DORNIX_IPC__;
  const d = Object.getOwnPropertyDescriptor(window, "__DORNIX_IPC__");
  check(d && !d.writable && !d.configurable && !d.enumerable, "descriptor");
  check(Object.isFrozen(api), "frozen");
  (0, eval)(BRIDGE);
  check(window.__DORNIX_IPC__ === api, "a second injection changes nothing");

  // A page that replaces what the bridge uses, after the bridge ran, learns nothing.
  const leaked = [];
  const realStringify = JSON.stringify;
  JSON.stringify = function (v) { leaked.push(v); return realStringify(v); };
  Object.defineProperty(Object.prototype, "key", { set(v) { leaked.push(v); }, configurable: true });
  replies.push('{"ok":true,"value":5}');
  check(await api.invoke("voice_platform", { a: 1 }) === 5, "resolves with the value");
  JSON.stringify = realStringify;
  delete Object.prototype.key;
  const m = last();
  check(m.key === KEY && m.cmd === "voice_platform" && m.payload.a === 1 && Number.isInteger(m.id), "message");
  check(leaked.length === 0, "key stayed inside the bridge");
  check(posted[posted.length - 1].startsWith('{"key":"' + KEY + '",'), "the key comes first, as the shell reads it");
  try { await api.invoke("x", { n: 1n }); check(false, "an argument that cannot be sent rejects"); }
  catch (e) { check(typeof e === "string", "an unsendable argument rejects with a text"); }

  replies.push('{"ok":false,"error":"Command x not allowed by ACL"}');
  try { await api.invoke("x"); check(false, "rejected"); }
  catch (e) { check(e === "Command x not allowed by ACL", "rejects with the error text"); }
  check(JSON.stringify(last().payload) === "{}", "no arguments give an empty object");
  replies.push("not json");
  try { await api.invoke("x", 1); check(false, "unreadable rejected"); }
  catch (e) { check(e === "the shell sent an unreadable reply", "unreadable reply"); }
  await api.invoke("raw", new Uint8Array([1, 2, 3]));
  check(last().payloadBytes === "AQID" && !("payload" in last()), "typed array goes as bytes");
  await api.invoke("raw", new Uint8Array([9, 1, 2, 3]).subarray(1));
  check(last().payloadBytes === "AQID", "a view sends only its own bytes");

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
  check(Object.getPrototypeOf(got[0].payload) === Object.prototype && got[0].payload.__proto__.p === 1 &&
        Object.prototype.p === undefined, "a __proto__ key arrives as a plain member");
  const realParse = JSON.parse;
  JSON.parse = () => ({ page: l.payload.page, handler: 1, event: "forged", payload: null });
  deliver(l.payload.page);
  JSON.parse = realParse;
  check(got.length === 2 && JSON.stringify(got[1]) === JSON.stringify(got[0]), "read with the bridge's own parser");
  window.__DORNIX_IPC__.__deliver({ page: l.payload.page, handler: 1, event: "ev", payload: null });
  deliver("another-document");
  check(got.length === 2, "a delivery for another document, or not as text, is ignored");
  await unlisten();
  check(last().cmd === "plugin:event|unlisten" && last().payload.eventId === 9 && last().payload.event === "ev",
        "unlisten message");
  deliver(l.payload.page);
  check(got.length === 2, "nothing after unlisten");
  replies.push('{"ok":false,"error":"refused"}');
  try { await api.listen("ev", () => got.push(0)); check(false, "refused listen"); }
  catch (e) { check(e === "refused", "a refused listen rejects"); }
  try { await api.listen("ev", 5); check(false, "needs a function"); } catch (e) { check(typeof e === "string", "handler must be a function"); }

  await api.emit("a", { x: 1 });
  check(last().cmd === "plugin:event|emit" && last().payload.event === "a" && last().payload.payload.x === 1, "emit");
  await api.emitTo("main", "a");
  check(last().cmd === "plugin:event|emit_to" && last().payload.target === "main" && last().payload.payload === null,
        "emitTo");

  // Drag regions: a press drags, a double press toggles maximised; other presses do nothing.
  const before = posted.length;
  const region = new Element({ "data-dornix-drag-region": "" });
  docListeners.mousedown({ button: 0, detail: 1, target: region });
  docListeners.mousedown({ button: 0, detail: 2, target: region });
  docListeners.mousedown({ button: 0, detail: 1, target: new Element({}) });
  docListeners.mousedown({ button: 2, detail: 1, target: region });
  docListeners.mousedown({ button: 0, detail: 1, target: {} });
  await new Promise((r) => setTimeout(r, 10));
  check(posted.slice(before).map((t) => JSON.parse(t).cmd).join(",") ===
        "plugin:window|start_dragging,plugin:window|internal_toggle_maximize", "drag region");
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
        << "const BRIDGE = " << js_string(make_bridge_script(key)) << ";\n"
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

TEST(ShellBridgeScript, HoldsTheKeyOnce) {
  const std::string key = bridge_key();
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string script = make_bridge_script(key);
  EXPECT_EQ(bridge_key_from_script(script), key);
  EXPECT_EQ(script.find(key), script.rfind(key));
}

}  // namespace
