// The notification plugin's page script, in every frame that reaches the shell: the page's
// window.Notification, shown by the desktop through "plugin:notification|notify".
//
//   new Notification(title, {body, icon, tag, data})   "show" once the desktop took it, "error"
//                                                      (an ErrorEvent with the shell's text) when
//                                                      it did not; "click" and "close" as the
//                                                      desktop reports them
//   notification.close()                               takes it away ("close" follows)
//   Notification.permission                            "default" until asked, then "granted" or
//                                                      "denied" (no notification service here,
//                                                      or a page the shell does not trust)
//   Notification.requestPermission([callback])         a promise of the same
//
// The icon is drawn by the page (at most 256 pixels a side) and handed over as pixels; one that
// cannot be loaded or read (another origin without CORS) leaves the window's own icon.
(function () {
  "use strict";

  var api = shellApi(["invoke", "listen"]);  // frames.js
  if (!api) return;  // the engine's own Notification stays, and the shell denies it

  var NativePromise = Promise;
  var then = Promise.prototype.then;
  var all = Promise.all.bind(Promise);
  var Target = EventTarget;
  var NativeEvent = Event, NativeErrorEvent = ErrorEvent;
  var dispatch = EventTarget.prototype.dispatchEvent;
  var listenOn = EventTarget.prototype.addEventListener;
  var defineProperty = Object.defineProperty;
  var NativeURL = URL;
  var NativeImage = Image;
  var createElement = Document.prototype.createElement;
  var getContext = HTMLCanvasElement.prototype.getContext;
  var drawImage = CanvasRenderingContext2D.prototype.drawImage;
  var getImageData = CanvasRenderingContext2D.prototype.getImageData;
  var toBase64 = window.btoa.bind(window);
  var fromCharCode = String.fromCharCode;
  var later = window.setTimeout.bind(window), cancelLater = window.clearTimeout.bind(window);
  var min = Math.min, max = Math.max, round = Math.round;
  var records = new WeakMap(), weakGet = WeakMap.prototype.get, weakSet = WeakMap.prototype.set;
  var shown = new Map(), mapGet = Map.prototype.get, mapSet = Map.prototype.set, mapDelete = Map.prototype.delete;
  var doc = document, here = location.href;
  var TYPES = ["show", "click", "close", "error"];
  var MAX_ICON = 256, ICON_WAIT_MS = 5000;

  var permission = "default";
  var listening = null;

  function noop() {}

  function fire(notification, event) {
    try {
      dispatch.call(notification, event);
    } catch (error) {
      later(function () { throw error; }, 0);
    }
  }

  function ended(id, type) {
    var notification = mapGet.call(shown, id);
    if (!notification) return;
    if (type === "close") {
      mapDelete.call(shown, id);
      weakGet.call(records, notification).closed = true;
    }
    fire(notification, new NativeEvent(type));
  }

  // The desktop's reports reach this window's pages; each page takes those of its own.
  function listen() {
    if (!listening) {
      listening = all([
        api.listen("dornix:notification-clicked", function (e) { ended(e.payload && e.payload.id, "click"); }),
        api.listen("dornix:notification-closed", function (e) { ended(e.payload && e.payload.id, "close"); }),
      ]);
      then.call(listening, null, function () { listening = null; });
    }
    return listening;
  }

  function base64(bytes) {
    var text = "";
    for (var i = 0; i < bytes.length; i += 0x8000) text += fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return toBase64(text);
  }

  function pixels(image) {
    var width = image.naturalWidth, height = image.naturalHeight;
    if (!width || !height) return null;
    var scale = min(1, MAX_ICON / max(width, height));
    var w = max(1, round(width * scale)), h = max(1, round(height * scale));
    var canvas = createElement.call(doc, "canvas");
    canvas.width = w;
    canvas.height = h;
    var context = getContext.call(canvas, "2d");
    drawImage.call(context, image, 0, 0, w, h);
    var data = getImageData.call(context, 0, 0, w, h).data;  // throws for an image of another origin
    return { width: w, height: h, rgba: base64(new Uint8Array(data.buffer, data.byteOffset, data.byteLength)) };
  }

  function iconPixels(address) {
    return new NativePromise(function (resolve) {
      var image = new NativeImage();
      var timer = later(function () { resolve(null); }, ICON_WAIT_MS);
      function finish(value) {
        cancelLater(timer);
        resolve(value);
      }
      listenOn.call(image, "load", function () {
        try {
          finish(pixels(image));
        } catch (error) {
          finish(null);
        }
      });
      listenOn.call(image, "error", function () { finish(null); });
      try {
        var url = new NativeURL(address);
        if ((url.protocol === "http:" || url.protocol === "https:") && url.origin !== new NativeURL(here).origin) {
          image.crossOrigin = "anonymous";
        }
      } catch (error) {
        finish(null);
        return;
      }
      image.src = address;
    });
  }

  function closeShown(record) {
    then.call(api.invoke("plugin:notification|remove_active", { notifications: [record.id] }), null, noop);
  }

  function show(notification, record) {
    var step = then.call(listen(), noop, noop);
    step = then.call(step, function () { return record.icon ? iconPixels(record.icon) : null; });
    step = then.call(step, function (icon) {
      var args = { title: record.title, body: record.body };
      if (icon) args.icon = icon;
      return api.invoke("plugin:notification|notify", args);
    });
    then.call(step, function (id) {
      record.id = id;
      permission = "granted";
      mapSet.call(shown, id, notification);
      fire(notification, new NativeEvent("show"));
      if (record.closing) closeShown(record);
    }, function (error) {
      record.closed = true;
      fire(notification, new NativeErrorEvent("error", { message: String(error) }));
    });
  }

  function text(value) {
    return value === undefined || value === null ? "" : String(value);
  }

  function recordOf(notification) {
    var record = weakGet.call(records, notification);
    if (!record) throw new TypeError("Illegal invocation");
    return record;
  }

  class Notification extends Target {
    constructor(title, options) {
      if (arguments.length < 1) throw new TypeError("Notification needs a title");
      super();
      var o = options === undefined || options === null ? {} : options;
      var icon = text(o.icon);
      if (icon) {
        try {
          icon = new NativeURL(icon, doc.baseURI).href;
        } catch (error) {
          icon = "";  // an address that does not parse is no icon, as in a browser
        }
      }
      var record = { title: String(title), body: text(o.body), icon: icon, tag: text(o.tag),
        data: o.data === undefined ? null : o.data, id: 0, closing: false, closed: false, handlers: {} };
      weakSet.call(records, this, record);
      for (var i = 0; i < TYPES.length; i++) {
        (function (type, self) {
          listenOn.call(self, type, function (event) {
            var handler = record.handlers[type];
            if (typeof handler === "function") handler.call(self, event);
          });
        })(TYPES[i], this);
      }
      show(this, record);
    }

    get title() { return recordOf(this).title; }
    get body() { return recordOf(this).body; }
    get icon() { return recordOf(this).icon; }
    get tag() { return recordOf(this).tag; }
    get data() { return recordOf(this).data; }

    close() {
      var record = recordOf(this);
      if (record.closed || record.closing) return;
      record.closing = true;
      if (record.id) closeShown(record);  // else as soon as the desktop has taken it
    }

    static get permission() { return permission; }

    static requestPermission(callback) {
      var asked = then.call(api.invoke("plugin:notification|request_permission", {}), function (state) {
        permission = state === "granted" ? "granted" : "denied";
        return permission;
      }, function () {
        permission = "denied";
        return permission;
      });
      if (typeof callback === "function") then.call(asked, function (state) { callback(state); });
      return asked;
    }
  }

  TYPES.forEach(function (type) {
    defineProperty(Notification.prototype, "on" + type, {
      get: function () {
        var handler = recordOf(this).handlers[type];
        return handler === undefined ? null : handler;
      },
      set: function (handler) { recordOf(this).handlers[type] = typeof handler === "function" ? handler : null; },
      enumerable: true,
      configurable: true,
    });
  });

  defineProperty(window, "Notification", { value: Notification, writable: true, configurable: true, enumerable: false });
})();
