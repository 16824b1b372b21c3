#include "shell/gtk/url_opener.hpp"

#include <gio/gio.h>

namespace dornix::shell::gtk {

namespace {

class GioUrlOpener final : public UrlOpenerService {
 public:
  base::Expected<void> open_url(const std::string& url) override {
    // The handler registered for the scheme gets the address as one argument of its own.
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
    std::string text = error != nullptr && error->message != nullptr ? error->message : "no handler for the address";
    if (error != nullptr) g_error_free(error);
    return base::Error{std::move(text)};
  }
};

}  // namespace

std::shared_ptr<UrlOpenerService> make_url_opener() { return std::make_shared<GioUrlOpener>(); }

}  // namespace dornix::shell::gtk
