#include "plugins/page_scripts.hpp"

#include <string>

namespace dornix::plugins {

namespace {

// `script` in a function of its own whose scope begins with frames.js: the page can neither see
// nor replace what frames.js defines.
std::string with_frame_rules(std::string_view script) {
  std::string out = "(function () {\n";
  out += script_files::frames();
  out += '\n';
  out += script;
  out += "\n})();\n";
  return out;
}

}  // namespace

std::string_view links_script() {
  static const std::string script = with_frame_rules(script_files::links());
  return script;
}

std::string_view dialog_script() {
  static const std::string script = with_frame_rules(script_files::dialog());
  return script;
}

std::string_view notification_script() {
  static const std::string script = with_frame_rules(script_files::notification());
  return script;
}

}  // namespace dornix::plugins
