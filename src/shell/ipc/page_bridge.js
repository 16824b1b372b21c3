// The page's side of the bridge. The bridge's web-process extension evaluates this function
// when the top frame's global object is made for a new document, before any script of the
// page, and calls it with:
//   post(text, first, last)  its native sender: ships the calls in `text`, one per line, whose
//                            ids run from first to last; false when this document may no longer
//                            call. It exists only as this argument.
//   room                     the most UTF-16 units that one call's text may take
// It defines the frozen, non-writable, non-configurable window.__DORNIX_IPC__:
//   invoke(cmd, args) -> Promise            (ArrayBuffer / typed-array args go as raw bytes)
//   listen(event, handler, {target}?) -> Promise<unlisten function returning a Promise>
//   emit(event, payload) -> Promise, emitTo(target, event, payload) -> Promise
//   __deliver(text)                         (one event delivery as text, for its own page only)
// sends "plugin:window|start_dragging" for a primary-button press on an element carrying
// data-dornix-drag-region and "plugin:window|internal_toggle_maximize" for a double press
// there, and returns the receiver the extension hands the shell's answers to:
//   receive(entries, first, last, failure)
// `entries` is the shell's JSON text of [ID, REPLY] and [0, DELIVERY] entries. For the answer to
// a message of calls, first..last are its ids: those of them still waiting afterwards are
// rejected with `failure` when the message failed, or when the answer could not be read; the
// others wait for a later message. Other messages give 0, 0.
//
// Page code never reaches the sender, the traffic or the bookkeeping: everything used after
// this function returns was captured here (no later change to a built-in, a prototype, a
// setter or a symbol hook takes part), nothing travels through the DOM, and every object the
// bridge makes for itself has no prototype. A call's arguments are written as JSON.stringify
// writes them, except that a built-in prototype counts as it was here: a toJSON, valueOf or
// index getter that page code adds to one later is not asked.
(function (post, room) {
  "use strict";
  var win = window;
  var uncurry = Function.prototype.bind.bind(Function.prototype.call);
  var getOwnPropertyDescriptor = Object.getOwnPropertyDescriptor;
  var getter = function (object, name) { return uncurry(getOwnPropertyDescriptor(object, name).get); };
  if (uncurry(Object.prototype.hasOwnProperty)(win, "__DORNIX_IPC__")) return null;

  var defineProperty = Object.defineProperty, freeze = Object.freeze;
  var getPrototypeOf = Object.getPrototypeOf, setPrototypeOf = Object.setPrototypeOf;
  var isArray = Array.isArray;
  var stringify = JSON.stringify, parse = JSON.parse;
  var NativePromise = Promise, toText = String;
  var apply = Reflect.apply, keys = Object.keys, hasOwn = uncurry(Object.prototype.hasOwnProperty);
  var finite = isFinite;
  var handlers = new Map();
  var mapGet = uncurry(Map.prototype.get), mapSet = uncurry(Map.prototype.set);
  var mapDelete = uncurry(Map.prototype.delete);
  var later = win.queueMicrotask.bind(win), setTimer = win.setTimeout.bind(win);
  var Bytes = Uint8Array, isView = ArrayBuffer.isView, bufferPrototype = ArrayBuffer.prototype;
  var typed = getPrototypeOf(Uint8Array.prototype);
  var typedBuffer = getter(typed, "buffer"), typedOffset = getter(typed, "byteOffset");
  var typedLength = getter(typed, "byteLength");
  var dataBuffer = getter(DataView.prototype, "buffer"), dataOffset = getter(DataView.prototype, "byteOffset");
  var dataLength = getter(DataView.prototype, "byteLength");
  var toBase64 = typeof Bytes.prototype.toBase64 === "function" ? uncurry(Bytes.prototype.toBase64) : null;
  var fromCharCode = String.fromCharCode, btoa = win.btoa.bind(win);
  var listenOn = uncurry(EventTarget.prototype.addEventListener), dispatch = uncurry(EventTarget.prototype.dispatchEvent);
  var NativeTarget = EventTarget, NativeEvent = Event;
  var buttonOf = getter(MouseEvent.prototype, "button"), detailOf = getter(UIEvent.prototype, "detail");
  var targetOf = getter(Event.prototype, "target"), hasAttribute = uncurry(Element.prototype.hasAttribute);
  var doc = win.document;

  var UNREADABLE = "the shell sent an unreadable reply";
  var NO_CHANNEL = "the page bridge has no channel to the shell";
  var INVALID = "invalid bridge message";
  // Which document a listener belongs to: deliveries for another one are ignored.
  var PAGE = "";
  var noise = new Uint32Array(4);
  win.crypto.getRandomValues(noise);
  for (var n = 0; n < noise.length; n++) PAGE += ("00000000" + noise[n].toString(16)).slice(-8);

  // How a value whose prototype chain first reaches a built-in prototype is written: that
  // prototype's own toJSON as it was here (Date's read from the date itself), and for the
  // wrappers of primitives the primitive.
  var builtins = new Map();
  function know(proto, toJSON, unwrap) {
    if (proto !== null && typeof proto === "object" && !builtins.has(proto))
      builtins.set(proto, { __proto__: null, toJSON: toJSON, unwrap: unwrap, name: null });
  }
  var dateTime = uncurry(Date.prototype.getTime), dateText = uncurry(Date.prototype.toISOString);
  know(Date.prototype, function () { return finite(dateTime(this)) ? dateText(this) : null; }, null);
  know(Number.prototype, null, uncurry(Number.prototype.valueOf));
  know(String.prototype, null, uncurry(String.prototype.valueOf));
  know(Boolean.prototype, null, uncurry(Boolean.prototype.valueOf));
  if (typeof BigInt === "function") know(BigInt.prototype, null, uncurry(BigInt.prototype.valueOf));
  ["Error", "EvalError", "RangeError", "ReferenceError", "SyntaxError", "TypeError", "URIError"].forEach(function (name) {
    know(win[name].prototype, null, null);
    builtins.get(win[name].prototype).name = name;
  });
  know(typed, null, null);
  ["Object", "Function", "Array", "RegExp", "Map", "Set", "WeakMap", "WeakSet", "Promise", "Symbol", "ArrayBuffer",
   "SharedArrayBuffer", "DataView", "Int8Array", "Uint8Array", "Uint8ClampedArray", "Int16Array", "Uint16Array",
   "Int32Array", "Uint32Array", "Float32Array", "Float64Array", "BigInt64Array", "BigUint64Array", "URL",
   "URLSearchParams", "DOMRectReadOnly", "DOMRect", "DOMPointReadOnly", "DOMPoint", "DOMQuad", "DOMMatrixReadOnly",
   "DOMMatrix", "Blob", "File", "FormData", "Headers", "EventTarget", "Node", "Element", "HTMLElement", "Event"
  ].forEach(function (name) {
    var type = win[name];
    if (typeof type !== "function" || !type.prototype) return;
    var own = Object.getOwnPropertyDescriptor(type.prototype, "toJSON");
    know(type.prototype, own && typeof own.value === "function" ? own.value : null, null);
  });
  var builtinOf = uncurry(Map.prototype.get);
  var CYCLIC = "", BIGINT = "";
  var loop = { __proto__: null };
  loop.loop = loop;
  try { stringify(loop); } catch (error) { CYCLIC = toText(error); }
  try { stringify(BigInt(1)); } catch (error) { BIGINT = toText(error); }
  var WRITING_FAILED = { __proto__: null }, failedText = "";
  // The objects being written, for cycles; a getter or toJSON of the caller's may make calls
  // of its own meanwhile, whose objects go above `bottom`.
  var open = [], depth = 0, bottom = 0;
  setPrototypeOf(open, null);

  function refuse(text) {
    failedText = text;
    throw WRITING_FAILED;
  }

  // The first built-in prototype's entry on `value`'s chain.
  function builtinOn(value) {
    for (var o = value; o !== null; o = getPrototypeOf(o)) {
      var entry = builtinOf(builtins, o);
      if (entry !== undefined) return entry;
    }
    return undefined;
  }

  // The toJSON that JSON.stringify would find on `value`: the caller's own, met before any
  // built-in prototype, or a built-in one as it was here.
  function toJSONOf(value) {
    var platform = false;
    for (var o = value; o !== null; o = getPrototypeOf(o)) {
      var entry = builtinOf(builtins, o);
      if (entry !== undefined) {
        if (entry.toJSON !== null) return entry.toJSON;
        platform = true;
        continue;
      }
      if (platform) continue;
      var own = getOwnPropertyDescriptor(o, "toJSON");
      if (own === undefined) continue;
      if (hasOwn(own, "value")) return own.value;
      return own.get === undefined ? undefined : apply(own.get, value, []);
    }
    return undefined;
  }

  // JSON.stringify's SerializeJSONProperty for `value` under `key`: its text, or undefined.
  function write(key, value) {
    var type = typeof value;
    if (value !== null && (type === "object" || type === "function" || type === "bigint")) {
      if (type === "bigint") refuse(BIGINT);
      var toJSON = toJSONOf(value);
      if (typeof toJSON === "function") {
        value = apply(toJSON, value, [key]);
        type = typeof value;
      }
      var entry = value !== null && type === "object" ? builtinOn(value) : undefined;
      if (entry !== undefined && entry.unwrap !== null) {
        try {
          value = entry.unwrap(value);
        } catch (notAWrapper) {
          // it only inherits from the wrapper's prototype: an object like any other
        }
        type = typeof value;
      }
    }
    if (value === null) return "null";
    if (type === "string") return stringify(value);
    if (type === "number") return finite(value) ? "" + value : "null";
    if (type === "boolean") return value ? "true" : "false";
    if (type === "bigint") refuse(BIGINT);
    if (type !== "object") return undefined;
    for (var i = bottom; i < depth; i++) if (open[i] === value) refuse(CYCLIC);
    open[depth++] = value;
    var text;
    if (isArray(value)) {
      text = "[";
      for (var n = 0, count = value.length; n < count; n++) {
        var item = write("" + n, hasOwn(value, n) ? value[n] : undefined);
        text += (n === 0 ? "" : ",") + (item === undefined ? "null" : item);
      }
      text += "]";
    } else {
      text = "{";
      var names = keys(value), first = true;
      for (var k = 0; k < names.length; k++) {
        var member = write(names[k], value[names[k]]);
        if (member === undefined) continue;
        text += (first ? "" : ",") + stringify(names[k]) + ":" + member;
        first = false;
      }
      text += "}";
    }
    open[--depth] = undefined;
    return text;
  }

  function json(value) {
    var below = bottom;
    bottom = depth;
    try {
      return write("", value);
    } finally {
      while (depth > bottom) open[--depth] = undefined;
      bottom = below;
    }
  }

  // What an exception says: the engine's own errors by their names as they were here.
  function describe(error) {
    if (error === WRITING_FAILED) return failedText;
    if (error !== null && typeof error === "object") {
      var entry = builtinOf(builtins, getPrototypeOf(error));
      if (entry !== undefined && entry.name !== null) {
        var own = getOwnPropertyDescriptor(error, "message");
        var message = own !== undefined && hasOwn(own, "value") ? toText(own.value) : "";
        return message === "" ? entry.name : entry.name + ": " + message;
      }
    }
    return toText(error);
  }

  var nextCall = 1, nextHandler = 1;
  // The calls waiting for their answer, by id: a dictionary without a prototype, which takes
  // the page's numbers faster than a Map that has seen many of them come and go. Its keys start
  // again from 1 whenever no call waits, so that they stay small.
  var calls = { __proto__: null }, waiting = 0, keyBase = 0;
  function callOf(id) {
    return id > keyBase ? calls[id - keyBase] : undefined;
  }
  function takeCall(id) {
    var done = callOf(id);
    if (done === undefined) return undefined;
    delete calls[id - keyBase];
    if (--waiting === 0) keyBase = nextCall - 1;
    return done;
  }
  function addCall(id, done) {
    calls[id - keyBase] = done;
    ++waiting;
  }
  // The calls made since the last checkpoint, as the one message that will carry them.
  var queued = "", queuedFirst = 0, queuedLast = 0, flushPending = false;

  function flush() {
    if (queued === "") return;
    var text = queued, first = queuedFirst, last = queuedLast, failure = null;
    queued = "";
    try {
      if (!post(text, first, last)) failure = NO_CHANNEL;
    } catch (error) {
      failure = describe(error);
    }
    if (failure !== null) fail(first, last, failure);
  }

  function flushLater() {
    flushPending = false;
    flush();
  }

  function fail(first, last, failure) {
    for (var id = first; id <= last; id++) {
      var done = takeCall(id);
      if (done === undefined) continue;
      done(null, failure);
    }
  }

  // One call: `done(answer, failure)` runs once, with the shell's parsed reply or a failure text.
  // The calls of one task go out together at the next microtask checkpoint, in order; one that
  // would make the message too long goes in the next.
  function send(cmd, args, done) {
    var body;
    try {
      var payload = payloadOf(args);
      body = payload === null ? null : commandText(cmd) + payload;
    } catch (error) {
      done(null, describe(error));
      return;
    }
    var id = nextCall++;
    var text = body === null ? null : '"id":' + id + body;
    if (text === null || text.length > room) {
      done(null, INVALID);
      return;
    }
    if (queued !== "" && queued.length + 1 + text.length > room) flush();
    addCall(id, done);
    if (queued === "") {
      queued = text;
      queuedFirst = id;
    } else {
      queued = queued + "\n" + text;
    }
    queuedLast = id;
    if (!flushPending) {
      flushPending = true;
      later(flushLater);
    }
  }

  // A page calls a few commands over and over: the text of the latest one is kept.
  var lastCommand = null, lastCommandText = "";
  function commandText(cmd) {
    if (typeof cmd !== "string") return ',"cmd":' + stringify(toText(cmd));
    if (cmd !== lastCommand) {
      lastCommandText = ',"cmd":' + stringify(cmd);
      lastCommand = cmd;
    }
    return lastCommandText;
  }

  // Null for bytes that could never fit, which are not even encoded.
  function payloadOf(args) {
    var bytes = bytesOf(args);
    if (bytes === null) return ',"payload":' + (args === undefined ? "{}" : json(args)) + "}";
    var length = typedLength(bytes);
    if ((length + 2 - (length + 2) % 3) / 3 * 4 > room) return null;
    return ',"payloadBytes":"' + base64(bytes) + '"}';
  }

  // The bytes of an ArrayBuffer or a view of one, read through the engine's own slots.
  function bytesOf(value) {
    if (value === null || typeof value !== "object") return null;
    if (isView(value)) {
      try {
        return new Bytes(typedBuffer(value), typedOffset(value), typedLength(value));
      } catch (notTyped) {
        return new Bytes(dataBuffer(value), dataOffset(value), dataLength(value));
      }
    }
    for (var p = getPrototypeOf(value); p !== null; p = getPrototypeOf(p)) {
      if (p === bufferPrototype) return new Bytes(value);
    }
    return null;
  }

  function base64(bytes) {
    if (toBase64 !== null) return toBase64(bytes);
    var text = "";
    for (var i = 0, n = typedLength(bytes); i < n; i++) text += fromCharCode(bytes[i]);
    return btoa(text);
  }

  // Settles with the reply's value. A promise asks an object it is resolved with for `then`:
  // for that moment the value has no prototype, so no getter of the page's sees it.
  function settle(answer, failure, resolve, reject) {
    if (failure !== null) reject(failure);
    else if (answer === null || typeof answer !== "object") reject(UNREADABLE);
    else if (answer.ok === true) fulfil(resolve, answer.value === undefined ? null : answer.value);
    else if (answer.ok === false) reject(answer.error);
    else reject(UNREADABLE);
  }

  function fulfil(resolve, value) {
    if (value === null || (typeof value !== "object" && typeof value !== "function")) {
      resolve(value);
      return;
    }
    var proto = getPrototypeOf(value);
    setPrototypeOf(value, null);
    try {
      resolve(value);
    } finally {
      setPrototypeOf(value, proto);
    }
  }

  function rejected(error) {
    return new NativePromise(function (resolve, reject) { reject(error); });
  }

  // One executor for every call's promise, which hands its functions over at once.
  var takenResolve = null, takenReject = null;
  function take(resolve, reject) {
    takenResolve = resolve;
    takenReject = reject;
  }

  function invoke(cmd, args) {
    var promise = new NativePromise(take);
    var resolve = takenResolve, reject = takenReject;
    takenResolve = takenReject = null;
    try {
      send(cmd, args, function (answer, failure) { settle(answer, failure, resolve, reject); });
    } catch (error) {
      reject(error);  // as from an executor that threw
    }
    return promise;
  }

  function listen(event, handler, options) {
    if (typeof handler !== "function") return rejected("listen needs a handler function");
    var id = nextHandler++;
    mapSet(handlers, id, handler);
    var target = options && options.target != null ? toText(options.target) : null;
    return new NativePromise(function (resolve, reject) {
      var args = { __proto__: null, event: event, target: target, handler: id, page: PAGE };
      send("plugin:event|listen", args, function (answer, failure) {
        settle(answer, failure, function (eventId) {
          fulfil(resolve, function unlisten() {
            mapDelete(handlers, id);
            return invoke("plugin:event|unlisten", { __proto__: null, event: event, eventId: eventId });
          });
        }, function (error) {
          mapDelete(handlers, id);
          reject(error);
        });
      });
    });
  }

  function deliver(delivery) {
    if (delivery === null || typeof delivery !== "object" || delivery.page !== PAGE) return;
    var handler = mapGet(handlers, delivery.handler);
    if (handler === undefined) return;
    try {
      handler({ event: delivery.event, id: delivery.handler, payload: delivery.payload });
    } catch (error) {
      setTimer(function () { throw error; }, 0);
    }
  }

  // The extension calls the receiver from outside the page's tasks, after which the engine runs
  // no microtasks. What a listener of a private event target does is, to the engine, a task of
  // the page's: when the listener returns, it runs the microtasks (the continuations of settled
  // calls, the calls that listeners made). So a run of replies is settled in one listener, and
  // each delivery runs in one of its own, as it would in a script of its own. The target sits in
  // a closed shadow tree of a node that is in no document: the engine then leaves window.event
  // unset, so a page listener called from a delivery cannot reach it.
  var lane, work = null;
  try {
    var HTML = "http://www.w3.org/1999/xhtml";
    lane = doc.createElementNS(HTML, "span");
    doc.createElementNS(HTML, "div").attachShadow({ mode: "closed" }).appendChild(lane);
  } catch (noShadow) {
    lane = new NativeTarget();
  }
  listenOn(lane, "run", function () {
    var job = work;
    work = null;
    if (job !== null) job();
  });
  function run(job) {
    work = job;
    dispatch(lane, new NativeEvent("run"));
  }

  function settleRun(list, from, to) {
    for (var i = from; i < to; i++) {
      var entry = list[i];
      if (!isArray(entry)) continue;
      var done = typeof entry[0] === "number" ? takeCall(entry[0]) : undefined;
      if (done === undefined) continue;  // answered before, or never made here
      done(entry[1], null);
    }
  }

  function isEvent(entry) {
    return isArray(entry) && entry[0] === 0;
  }

  function receive(entries, first, last, failure) {
    var list = null;
    if (typeof entries === "string") {
      try {
        list = parse(entries);
      } catch (error) {
        list = null;
      }
    }
    if (isArray(list)) {
      for (var i = 0, count = list.length; i < count;) {
        var from = i;
        if (isEvent(list[i])) {
          var delivery = list[i][1];
          run(function () { deliver(delivery); });
          i++;
          continue;
        }
        while (i < count && !isEvent(list[i])) i++;
        run(function () { settleRun(list, from, i); });
      }
    } else if (failure === null) {
      failure = UNREADABLE;
    }
    if (failure !== null && first > 0) run(function () { fail(first, last, failure); });
  }

  listenOn(doc, "mousedown", function (event) {
    try {
      if (buttonOf(event) !== 0 || !hasAttribute(targetOf(event), "data-dornix-drag-region")) return;
    } catch (notAnElement) {
      return;
    }
    var cmd = detailOf(event) === 2 ? "plugin:window|internal_toggle_maximize" : "plugin:window|start_dragging";
    send(cmd, undefined, function () {});
  }, true);

  defineProperty(win, "__DORNIX_IPC__", {
    value: freeze({
      invoke: invoke,
      listen: listen,
      emit: function (event, payload) {
        return invoke("plugin:event|emit", { __proto__: null, event: event, payload: payload === undefined ? null : payload });
      },
      emitTo: function (target, event, payload) {
        return invoke("plugin:event|emit_to",
          { __proto__: null, target: target, event: event, payload: payload === undefined ? null : payload });
      },
      __deliver: function (text) {
        if (typeof text !== "string") return;
        var delivery;
        try {
          delivery = parse(text);
        } catch (error) {
          return;
        }
        deliver(delivery);
      }
    }),
    writable: false,
    configurable: false,
    enumerable: false
  });
  return receive;
})
