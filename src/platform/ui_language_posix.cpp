/*
 * Splits LANGUAGE at its colons, so "de::en" gives "de", "" and "en".
 */
#include <cstdlib>
#include <string_view>

#include "platform/ui_language.hpp"

namespace dornix::platform {

std::vector<std::string> preferred_ui_languages() {
  const char* value = std::getenv("LANGUAGE");
  if (value == nullptr || *value == '\0') return {};
  std::vector<std::string> languages;
  std::string_view rest(value);
  for (;;) {
    auto colon = rest.find(':');
    // With no colon left, npos makes substr take the whole rest, so the last entry is added before
    // the loop ends.
    languages.emplace_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return languages;
}

}  // namespace dornix::platform
