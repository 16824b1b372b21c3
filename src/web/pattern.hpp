#pragma once

// The two pattern kinds of the access table: glob patterns for window and web-view labels, and
// URL patterns (constructor-string syntax of the URL Pattern standard) for remote origins.
// Both are compiled once and then only matched, from any thread.

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "web/url.hpp"

namespace dornix::web {

// '*' matches any run of characters, '?' exactly one, "[...]" one of a class ("[!...]" or
// "[^...]" negated, "a-z" ranges, a ']' right after the opening bracket is a member), '\' makes
// the next character literal. Characters are Unicode code points; matching is case-sensitive
// and covers the whole label.
class GlobPattern {
 public:
  static base::Expected<GlobPattern> compile(std::string_view text);
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  struct Item {
    enum class Kind { Literal, AnyOne, AnyRun, Set } kind;
    char32_t ch = 0;
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;  // inclusive
  };
  bool item_matches(const Item& item, char32_t c) const;

  std::string text_;
  std::vector<Item> items_;
};

// Parsed from a constructor string such as "http://127.0.0.1:*" into the eight components of a
// URL. Supported in each component: literal text, "*", named groups ":name", groups "{...}"
// and the modifiers '?', '*', '+'. Regular-expression groups "(...)" other than the two that
// mean the same as ":name" and "*" are refused with an error rather than being given a
// meaning of our own. A missing pathname, or one that is empty or "/", matches any path; a
// missing or empty search or hash matches any query or fragment.
class UrlPattern {
 public:
  static base::Expected<UrlPattern> compile(std::string_view text);
  bool matches(const Url& url) const;
  bool matches(std::string_view href) const;  // an address that does not parse never matches
  const std::string& text() const { return text_; }

  class Component;  // one compiled component; defined in pattern_internal.hpp

 private:
  std::string text_;
  std::array<std::shared_ptr<const Component>, 8> components_;
};

}  // namespace dornix::web
