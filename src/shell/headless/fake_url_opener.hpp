#pragma once
// A URL opener for tests: records the addresses and succeeds, or fails with a set text.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/services/open_url.hpp"

namespace dornix::shell {

class FakeUrlOpener final : public UrlOpenerService {
 public:
  void fail_with(std::optional<std::string> error) {
    std::lock_guard guard(mutex_);
    error_ = std::move(error);
  }
  std::vector<std::string> opened() const {
    std::lock_guard guard(mutex_);
    return opened_;
  }
  base::Expected<void> open_url(const std::string& url) override {
    std::lock_guard guard(mutex_);
    opened_.push_back(url);
    if (error_) return base::Error{*error_};
    return {};
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
  std::optional<std::string> error_;
};

}  // namespace dornix::shell
