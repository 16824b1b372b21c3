#include "shell/ipc/open_scope.hpp"

#include <re2/re2.h>

#include <utility>

namespace dornix::shell {

UrlOpenScope::UrlOpenScope(std::string expression, std::shared_ptr<const re2::RE2> re)
    : expression_(std::move(expression)), re_(std::move(re)) {}

base::Expected<UrlOpenScope> UrlOpenScope::make(std::string_view expression) {
  re2::RE2::Options options;  // UTF-8, case-sensitive, leftmost-first, "." excludes "\n"
  options.set_encoding(re2::RE2::Options::EncodingUTF8);
  options.set_case_sensitive(true);
  options.set_dot_nl(false);
  options.set_never_nl(false);
  options.set_longest_match(false);
  options.set_posix_syntax(false);
  options.set_log_errors(false);  // the error goes into the Expected instead
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(expression.data(), expression.size()), options);
  if (!re->ok()) return base::Error{"invalid URL-opening expression: " + re->error()};
  return UrlOpenScope(std::string(expression), std::move(re));
}

bool UrlOpenScope::allows(std::string_view url) const {
  // FullMatch anchors both ends even if the expression itself were not anchored.
  return re2::RE2::FullMatch(re2::StringPiece(url.data(), url.size()), *re_);
}

}  // namespace dornix::shell
