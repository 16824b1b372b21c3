// The dialog plugin's page script, in every frame. alert() and confirm() become the desktop's
// message dialogs in the shell itself, for a page that may call "plugin:dialog|message"; a frame
// whose way up to the top crosses another origin is not that page, so its boxes show nothing
// (confirm answers false) before the shell is ever asked.
(function () {
  "use strict";
  if (sameOriginToTop()) return;  // frames.js
  var quiet = {
    alert: function alert() {},
    confirm: function confirm() {
      return false;
    },
  };
  for (var name in quiet) {
    Object.defineProperty(window, name, { value: quiet[name], writable: false, configurable: false, enumerable: true });
  }
})();
