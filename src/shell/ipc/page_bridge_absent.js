// The page API where the bridge's web-process extension did not define it (the extension is
// missing, could not be loaded or belongs to another build): the same names, and every call
// refused at once. The shell runs this at document start in the top frame, after the
// extension's turn and before the plugins' page scripts; with the extension in place it does
// nothing.
(function () {
  "use strict";
  if (Object.prototype.hasOwnProperty.call(window, "__DORNIX_IPC__")) return;
  var NativePromise = Promise;
  var NO_CHANNEL = "the page bridge has no channel to the shell";
  function refuse() {
    return new NativePromise(function (resolve, reject) { reject(NO_CHANNEL); });
  }
  Object.defineProperty(window, "__DORNIX_IPC__", {
    value: Object.freeze({ invoke: refuse, listen: refuse, emit: refuse, emitTo: refuse, __deliver: function () {} }),
    writable: false,
    configurable: false,
    enumerable: false
  });
})();
