#pragma once
// The user's preferred user-interface languages, most preferred first, as the system lists
// them. Linux: the entries of LANGUAGE (colon-separated, empty entries kept in place);
// Windows: GetUserPreferredUILanguages. Empty when the system gives no list.
#include <string>
#include <vector>

namespace dornix::platform {

std::vector<std::string> preferred_ui_languages();

}  // namespace dornix::platform
