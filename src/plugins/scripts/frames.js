// Which frame may reach the shell, written once for every plugin's page script: each script is
// built into a scope of its own that begins with this file (page_scripts.cpp), so no page sees
// or replaces these functions.
"use strict";

// True in the top frame and in a frame whose way up to the top stays in one origin; false in a
// frame whose way up crosses another origin.
function sameOriginToTop() {
  try {
    for (var w = window; w !== w.top; w = w.parent) void w.parent.document;
    return true;
  } catch (error) {
    return false;
  }
}

// The shell's page API of the top frame, when it has a function under each name of `members`;
// none in a frame whose way up crosses another origin.
function shellApi(members) {
  if (!sameOriginToTop()) return null;
  try {
    var api = window.top.__DORNIX_IPC__;
    if (!api) return null;
    for (var i = 0; i < members.length; i++) {
      if (typeof api[members[i]] !== "function") return null;
    }
    return api;
  } catch (error) {
    return null;
  }
}
