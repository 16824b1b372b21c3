#pragma once
// Opening an address with the user's default handler for it (the browser for web pages).
// A window system provides a UrlOpenerService; the shell plugin keeps it as managed state.
#include <memory>
#include <string>

#include "base/expected.hpp"

namespace dornix::shell {

class UrlOpenerService {
 public:
  virtual ~UrlOpenerService() = default;
  // Any thread. Hands the address to the system's default handler as it is, never to a
  // command line; an error carries the system's text.
  virtual base::Expected<void> open_url(const std::string& url) = 0;
};

// The shell plugin's managed state. No scope applies here: callers that open addresses for
// pages check them first.
class UrlOpener {
 public:
  explicit UrlOpener(std::shared_ptr<UrlOpenerService> service) : service_(std::move(service)) {}
  base::Expected<void> open_external_url(const std::string& url) const { return service_->open_url(url); }

 private:
  std::shared_ptr<UrlOpenerService> service_;
};

}  // namespace dornix::shell
