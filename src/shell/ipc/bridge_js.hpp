#pragma once
// The page bridge's JavaScript, from the .js files beside this header, embedded at build time.
#include <string_view>

namespace dornix::shell {

// page_bridge.js: the page API's wrapper, a function expression that the bridge's web-process
// extension calls at each top document's start.
std::string_view page_bridge_js();
// page_bridge_absent.js: the page API that refuses every call, for pages whose web process has
// no bridge extension.
std::string_view page_bridge_absent_js();

}  // namespace dornix::shell
