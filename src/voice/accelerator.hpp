#pragma once
// The accelerator texts that pages and users write for a global shortcut:
// modifier words and one key name joined by "+", compared without regard to case.
#include <span>
#include <string_view>

#include "base/expected.hpp"
#include "shell/services/global_shortcuts.hpp"

namespace dornix::voice {

// The modifiers and the key of an accelerator text; the text is taken as given (the caller
// trims it). An error for anything outside the format.
base::Expected<shell::Accelerator> parse_accelerator(std::string_view text);

// Every key name the format knows, in upper case, with the W3C code value it names.
struct KeyName {
  std::string_view name;
  std::string_view code;
};
std::span<const KeyName> accelerator_key_names();

}  // namespace dornix::voice
