#pragma once
// The URL-opening scope: which addresses the shell may hand to the user's default browser.
#include <memory>
#include <string>
#include <string_view>

#include "base/expected.hpp"

namespace re2 {
class RE2;
}

namespace dornix::shell {

// A compiled scope expression. An address is allowed only when the expression matches it
// whole; matching is case-sensitive, "." does not cross a line feed and "$" is the very
// end of the address. Cheap to copy; safe to share between threads.
class UrlOpenScope {
 public:
  // An error ("invalid URL-opening expression: ...") when the expression does not compile.
  static base::Expected<UrlOpenScope> make(std::string_view expression);

  bool allows(std::string_view url) const;
  const std::string& expression() const { return expression_; }

 private:
  UrlOpenScope(std::string expression, std::shared_ptr<const re2::RE2> re);

  std::string expression_;
  std::shared_ptr<const re2::RE2> re_;
};

}  // namespace dornix::shell
