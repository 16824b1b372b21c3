// URLPattern Standard, compile a component (https://urlpattern.spec.whatwg.org/#compile-a-component),
// with Converting part lists to regular expressions
// (https://urlpattern.spec.whatwg.org/#converting-part-lists-to-regular-expressions).
// Departure from the standard: the regular expression is RE2's, not ECMAScript's; the parts
// it is built from are plain text and the two wildcards, which both dialects read alike.

#include "web/pattern_internal.hpp"

#include <re2/re2.h>

namespace dornix::web {

namespace pattern_detail {

namespace {

// URLPattern Standard, convert a modifier to a string
// (https://urlpattern.spec.whatwg.org/#convert-a-modifier-to-a-string).
std::string modifier_text(Modifier m) {
  switch (m) {
    case Modifier::None:
      return "";
    case Modifier::Optional:
      return "?";
    case Modifier::ZeroOrMore:
      return "*";
    case Modifier::OneOrMore:
      return "+";
  }
  return "";
}

// The two wildcards in RE2's spelling. The standard's "[^]" (for no delimiter) and "." are
// written "(?s:.)": canonical component values hold no line break, so leaving it out of '.' as
// the standard does would change nothing.
std::string re2_segment_wildcard(const Options& options) {
  if (options.delimiter.empty()) return "(?s:.)+?";
  return "[^" + RE2::QuoteMeta(encode_utf8(options.delimiter)) + "]+?";
}
const std::string kRe2FullWildcard = "(?s:.)*";

}  // namespace

// URLPattern Standard, generate a regular expression and name list
// (https://urlpattern.spec.whatwg.org/#generate-a-regular-expression-and-name-list). The name
// list is not kept: nothing reads the groups. escape a regexp string is RE2::QuoteMeta.
std::string generate_regexp(const std::vector<Part>& parts, const Options& options) {
  // 1.
  std::string result = "^";
  // 3.
  for (const auto& part : parts) {
    const std::string mod = modifier_text(part.modifier);
    // 3.1.
    if (part.type == PartType::FixedText) {
      if (part.modifier == Modifier::None) {
        result += RE2::QuoteMeta(part.value);
      } else {
        result += "(?:" + RE2::QuoteMeta(part.value) + ")" + mod;
      }
      continue;
    }
    // 3.4. "Let regexp value be part's value." 3.5. "If part's type is "segment-wildcard", then set regexp value to
    // the result of running generate a segment wildcard regexp given options." 3.6. "Otherwise if part's type is
    // "full-wildcard", then set regexp value to full wildcard regexp value." Only the wildcards reach here (see
    // add_part). 3.2. "Assert: part's name is not the empty string." 3.3. "Append part's name to name list." (not
    // kept)
    const std::string value = part.type == PartType::SegmentWildcard ? re2_segment_wildcard(options) : kRe2FullWildcard;
    const std::string prefix = RE2::QuoteMeta(part.prefix);
    const std::string suffix = RE2::QuoteMeta(part.suffix);
    const bool single = part.modifier == Modifier::None || part.modifier == Modifier::Optional;
    // 3.7.
    if (part.prefix.empty() && part.suffix.empty()) {
      if (single) {
        result += "(" + value + ")" + mod;
      } else {
        result += "((?:" + value + ")" + mod + ")";
      }
      continue;
    }
    // 3.8.
    if (single) {
      result += "(?:" + prefix + "(" + value + ")" + suffix + ")" + mod;
      continue;
    }
    // 3.9.-3.10. Asserts: "part's modifier is "zero-or-more" or "one-or-more"", "part's prefix is not the empty
    // string or part's suffix is not the empty string". 3.11.-3.22. Append in turn "(?:", the escaped prefix,
    // "((?:", regexp value, ")(?:", the escaped suffix, the escaped prefix, "(?:", regexp value, "))*)", the
    // escaped suffix and ")". 3.23. "If part's modifier is "zero-or-more" then append "?" to the end of result."
    // A repeated group with a prefix or suffix: each repetition keeps them.
    result += "(?:" + prefix + "((?:" + value + ")(?:" + suffix + prefix + "(?:" + value + "))*)" + suffix + ")";
    if (part.modifier == Modifier::ZeroOrMore) result += "?";
  }
  // 4. "Append "$" to the end of result." 5. "Return (result, name list)."
  return result + "$";
}

}  // namespace pattern_detail

using namespace pattern_detail;

// URLPattern Standard, compile a component (https://urlpattern.spec.whatwg.org/#compile-a-component),
// steps 1, 2 and 6. The pattern string and the group names that the standard's component also
// keeps are not made: nothing reads them.
UrlPattern::Component::Component(const std::u32string& input, Encoder encode, const Options& options) {
  // 1.
  const std::vector<Part> parts = parse_pattern_string(input, options, encode);
  // Departure from the standard, for speed only: the common shapes, a plain text and a lone
  // "*", are compared without a regular expression, with the same result.
  if (parts.empty()) {
    kind_ = Kind::Exact;
    return;
  }
  if (parts.size() == 1 && parts[0].modifier == Modifier::None) {
    if (parts[0].type == PartType::FixedText) {
      kind_ = Kind::Exact;
      exact_ = parts[0].value;
      return;
    }
    if (parts[0].type == PartType::FullWildcard && parts[0].prefix.empty() && parts[0].suffix.empty()) {
      kind_ = Kind::Any;
      return;
    }
  }
  // 2. and 6. Matching is case-sensitive: 3. "Let flags be an empty string." 4. "If options's ignore case is true
  // then set flags to" flags with 'i'. 5. "Otherwise set flags to" flags without, as here: there is no ignore-case
  // option.
  RE2::Options re_options;
  re_options.set_log_errors(false);
  re_options.set_case_sensitive(true);
  regexp_ = std::make_unique<RE2>(generate_regexp(parts, options), re_options);
  if (!regexp_->ok()) throw PatternError("URL pattern does not compile: " + regexp_->error());
}

UrlPattern::Component::~Component() = default;

// Whether RegExpBuiltinExec of the component's regular expression over the value, as match
// (https://urlpattern.spec.whatwg.org/#url-pattern-match) runs it, gives a result; the
// expression is anchored at both ends.
bool UrlPattern::Component::matches(std::string_view value) const {
  switch (kind_) {
    case Kind::Any:
      return true;
    case Kind::Exact:
      return value == exact_;
    case Kind::Regexp:
      return RE2::FullMatch(value, *regexp_);
  }
  return false;
}

// URLPattern Standard, protocol component matches a special scheme
// (https://urlpattern.spec.whatwg.org/#protocol-component-matches-a-special-scheme).
bool UrlPattern::Component::matches_special_scheme() const {
  // 1. "Let special scheme list be a list populated with all of the special schemes." 2. "For each scheme of special
  // scheme list": "If test result is not null, then return true."
  for (const char* scheme : {"ftp", "file", "http", "https", "ws", "wss"}) {
    if (matches(scheme)) return true;
  }
  // 3.
  return false;
}

}  // namespace dornix::web
