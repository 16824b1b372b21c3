#pragma once
// Opening addresses through GIO's default handler for their scheme.
#include <memory>

#include "shell/services/open_url.hpp"

namespace dornix::shell::gtk {

std::shared_ptr<UrlOpenerService> make_url_opener();

}  // namespace dornix::shell::gtk
