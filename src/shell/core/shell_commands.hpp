#pragma once
// The shell's own command families, as pages call them ("plugin:FAMILY|COMMAND"). This table
// is the whole list: a granted command that is not in it (any other family unless a plugin
// serves it, and every command of these families not listed) answers
// "Command NAME is not offered by this shell" and never success.
//
// Window and webview commands take an optional "label" argument naming the target window (the
// calling window when absent). Positions and sizes are physical pixels: {"x","y"},
// {"width","height"}; a monitor is {"name","position","size","workArea":{"position","size"},
// "scaleFactor"}.
#include <span>
#include <string_view>

namespace dornix::shell {

struct OfferedCommand {
  std::string_view family;
  std::string_view command;
  std::string_view summary;  // arguments and answer, for the README
};

std::span<const OfferedCommand> offered_commands();

}  // namespace dornix::shell
