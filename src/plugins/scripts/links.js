// The shell plugin's page script, in every frame: a link (an HTML <a> or <area>, or an SVG <a>)
// aimed at a new window (target _blank) whose address begins with http:, https:, mailto: or tel:
// is opened with the system's default handler through "plugin:shell|open", which the shell
// refuses for an address outside its opening expression or a page it does not trust; the page
// itself never navigates for it. Plain, modified and middle clicks count, and so does Enter on a
// focused link (the engine clicks it).
//
// The decision waits for the page: one that cancels the click itself (to open the address its own
// way, say) is left alone. It is made when the click has bubbled up to the window, or, when the
// page stopped it on the way, once the click is over.
(function () {
  "use strict";

  var api = shellApi(["invoke"]);  // frames.js
  if (!api) return;  // the click goes nowhere: the shell opens no window of its own

  var listenOn = EventTarget.prototype.addEventListener;
  var pathOf = Event.prototype.composedPath;
  var preventDefault = Event.prototype.preventDefault;
  var defaultPrevented = Object.getOwnPropertyDescriptor(Event.prototype, "defaultPrevented").get;
  var buttonOf = Object.getOwnPropertyDescriptor(MouseEvent.prototype, "button").get;
  var getAttribute = Element.prototype.getAttribute;
  var querySelector = Document.prototype.querySelector;
  var getAttributeNS = Element.prototype.getAttributeNS;
  var anchorHref = Object.getOwnPropertyDescriptor(HTMLAnchorElement.prototype, "href").get;
  var areaHref = Object.getOwnPropertyDescriptor(HTMLAreaElement.prototype, "href").get;
  var baseURI = Object.getOwnPropertyDescriptor(Node.prototype, "baseURI").get;
  var Anchor = HTMLAnchorElement, Area = HTMLAreaElement, SvgAnchor = SVGAElement;
  var NativeURL = URL, urlHref = Object.getOwnPropertyDescriptor(URL.prototype, "href").get;
  var XLINK = "http://www.w3.org/1999/xlink";
  var toLowerCase = String.prototype.toLowerCase, slice = String.prototype.slice;
  var then = Promise.prototype.then;
  var later = window.setTimeout.bind(window);
  var clicks = new WeakMap();
  var weakGet = WeakMap.prototype.get, weakSet = WeakMap.prototype.set;
  var doc = document;
  var SCHEMES = ["http://", "https://", "mailto:", "tel:"];

  function linkOf(event) {
    var path = pathOf.call(event);
    for (var i = 0; i < path.length; i++) {
      if (path[i] instanceof Anchor || path[i] instanceof Area || path[i] instanceof SvgAnchor) return path[i];
    }
    return null;
  }

  // The address the link would open in a new window, or none.
  function outsideAddress(link) {
    var target = getAttribute.call(link, "target");
    if (target === null) {
      var base = querySelector.call(doc, "base[target]");
      target = base ? getAttribute.call(base, "target") : "";
    }
    if (toLowerCase.call(target) !== "_blank") return null;
    var href;
    if (link instanceof SvgAnchor) {
      // href, else the older xlink:href, resolved as the engine resolves it when it follows the link
      var given = getAttribute.call(link, "href");
      if (given === null) given = getAttributeNS.call(link, XLINK, "href");
      if (given === null) return null;
      try {
        href = urlHref.call(new NativeURL(given, baseURI.call(link)));
      } catch (error) {
        return null;
      }
    } else {
      if (getAttribute.call(link, "href") === null) return null;
      href = link instanceof Anchor ? anchorHref.call(link) : areaHref.call(link);
    }
    for (var i = 0; i < SCHEMES.length; i++) {
      if (slice.call(href, 0, SCHEMES[i].length) === SCHEMES[i]) return href;
    }
    return null;
  }

  function decide(event, click) {
    if (click.decided) return;
    click.decided = true;
    if (defaultPrevented.call(event)) return;
    var address = outsideAddress(click.link);
    if (address === null) return;
    preventDefault.call(event);
    then.call(api.invoke("plugin:shell|open", { path: address }), null, function () {});
  }

  function noted(event) {
    if (event.type === "auxclick" && buttonOf.call(event) !== 1) return;  // the right button opens a menu
    var link = linkOf(event);
    if (link === null) return;
    var click = { link: link, decided: false };
    weakSet.call(clicks, event, click);
    later(function () { decide(event, click); }, 0);
  }

  function reached(event) {
    var click = weakGet.call(clicks, event);
    if (click) decide(event, click);
  }

  for (var t = 0, types = ["click", "auxclick"]; t < types.length; t++) {
    listenOn.call(window, types[t], noted, true);
    listenOn.call(window, types[t], reached, false);
  }
})();
