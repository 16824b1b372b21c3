// URLPattern Standard (https://urlpattern.spec.whatwg.org/): create a URL pattern from a
// constructor string, and match addresses against it.

#include "web/pattern.hpp"

#include <cstdint>

#include "base/ascii.hpp"
#include "web/pattern_internal.hpp"

namespace dornix::web {

using namespace pattern_detail;

namespace {

// URLPattern Standard, hostname pattern is an IPv6 address
// (https://urlpattern.spec.whatwg.org/#hostname-pattern-is-an-ipv6-address).
bool is_ipv6_address_pattern(const std::u32string& s) {
  // 1.
  if (s.size() < 2) return false;
  // 2. "Let input code points be input interpreted as a list of code points." 3. "If input code points[0] is U+005B
  // ([), then return true." 4. "If input code points[0] is U+007B ({) and input code points[1] is U+005B ([), then
  // return true." 5. The same with U+005C (\) first. 6. "Return false."
  return s[0] == '[' || ((s[0] == '{' || s[0] == '\\') && s[1] == '[');
}

bool all_digits(std::u32string_view s) {
  if (s.empty()) return false;
  for (const char32_t c : s) {
    if (!base::is_ascii_digit(c)) return false;
  }
  return true;
}

}  // namespace

// URLPattern Standard, create a URL pattern (https://urlpattern.spec.whatwg.org/#url-pattern-create),
// from a constructor string and without a base URL.
base::Expected<UrlPattern> UrlPattern::compile(std::string_view text) try {
  UrlPattern pattern;
  pattern.text_ = std::string(text);
  const std::u32string input = decode_utf8(text);
  // 2.1. "Set init to the result of running parse a constructor string given input." 2.2. "If baseURL is null and
  // init["protocol"] does not exist, then throw a TypeError."
  Init init = parse_constructor_string(input);
  if (!init[Comp::Protocol]) return base::Error{"URL pattern has no protocol: " + pattern.text_};

  // 4. What process a URLPatternInit (https://urlpattern.spec.whatwg.org/#process-a-urlpatterninit)
  // does to a pattern: prefix and suffix characters that belong to the address syntax, not to
  // the component, come off.
  std::u32string& protocol = *init[Comp::Protocol];
  if (!protocol.empty() && protocol.back() == ':') protocol.pop_back();
  if (init[Comp::Search] && !init[Comp::Search]->empty() && init[Comp::Search]->front() == '?') {
    init[Comp::Search]->erase(0, 1);
  }
  if (init[Comp::Hash] && !init[Comp::Hash]->empty() && init[Comp::Hash]->front() == '#') {
    init[Comp::Hash]->erase(0, 1);
  }

  // Departure from the standard: a pattern that names an origin and nothing after it is about
  // the origin, so a pathname that is empty or "/" and an empty search or hash match anything,
  // as a missing one does.
  if (!init[Comp::Pathname] || init[Comp::Pathname]->empty() || *init[Comp::Pathname] == U"/") {
    init[Comp::Pathname] = U"*";
  }
  if (!init[Comp::Search] || init[Comp::Search]->empty()) init[Comp::Search] = U"*";
  if (!init[Comp::Hash] || init[Comp::Hash]->empty()) init[Comp::Hash] = U"*";
  // 5. A missing component matches anything.
  for (auto& component : init) {
    if (!component) component = U"*";
  }

  // 6. "http://h:80" is "http://h": addresses never carry their scheme's default port.
  // Departure from the standard: the protocol is compared lower-cased, as it will be canonical.
  std::string protocol_text;
  for (const char32_t c : protocol) {
    protocol_text += c < 0x80 ? base::ascii_lower(static_cast<char>(c)) : '\x7f';
  }
  if (const auto port = url_detail::default_port(protocol_text);
      port && all_digits(*init[Comp::Port]) && init[Comp::Port]->size() <= 5) {
    std::uint32_t value = 0;
    for (const char32_t c : *init[Comp::Port]) value = value * 10 + (c - '0');
    if (value == *port) init[Comp::Port] = U"";
  }

  // 7. "Let urlPattern be a new URL pattern." 8.-18. Each component, in the standard's order: "Set urlPattern's
  // protocol component to the result of compiling a component given processedInit["protocol"], canonicalize a
  // protocol, and default options.", and so on. There is no ignore-case option.
  auto& c = pattern.components_;
  // 8. protocol, 9. username and 10. password: default options.
  const auto protocol_component =
      std::make_shared<const Component>(*init[Comp::Protocol], canonicalize_protocol, kDefaultOptions);
  c[Comp::Protocol] = protocol_component;
  c[Comp::Username] = std::make_shared<const Component>(*init[Comp::Username], canonicalize_userinfo, kDefaultOptions);
  c[Comp::Password] = std::make_shared<const Component>(*init[Comp::Password], canonicalize_userinfo, kDefaultOptions);
  // 11. "If the result running hostname pattern is an IPv6 address given processedInit["hostname"] is true", with
  // canonicalize an IPv6 hostname; 12. "Otherwise", with canonicalize a hostname; both with hostname options.
  c[Comp::Hostname] = std::make_shared<const Component>(
      *init[Comp::Hostname],
      is_ipv6_address_pattern(*init[Comp::Hostname]) ? canonicalize_ipv6_hostname : canonicalize_hostname,
      kHostnameOptions);
  // 13. port: default options.
  c[Comp::Port] = std::make_shared<const Component>(*init[Comp::Port], canonicalize_port, kDefaultOptions);
  // 14. "Let compileOptions be a copy of the default options with the ignore case property set to
  // options["ignoreCase"]": the default options. 15. "If the result of running protocol component matches a special
  // scheme given urlPattern's protocol component is true", canonicalize a pathname and pathname options;
  // 16. "Otherwise", canonicalize an opaque pathname and compileOptions.
  if (protocol_component->matches_special_scheme()) {
    c[Comp::Pathname] =
        std::make_shared<const Component>(*init[Comp::Pathname], canonicalize_pathname, kPathnameOptions);
  } else {
    c[Comp::Pathname] =
        std::make_shared<const Component>(*init[Comp::Pathname], canonicalize_opaque_pathname, kDefaultOptions);
  }
  // 17. search and 18. hash: compileOptions.
  c[Comp::Search] = std::make_shared<const Component>(*init[Comp::Search], canonicalize_search, kDefaultOptions);
  c[Comp::Hash] = std::make_shared<const Component>(*init[Comp::Hash], canonicalize_hash, kDefaultOptions);
  // 19.
  return pattern;
} catch (const PatternError& e) {
  return base::Error{e.what()};
}

// URLPattern Standard, match (https://urlpattern.spec.whatwg.org/#url-pattern-match), for a URL
// record: each component's value as the URL serialises it, the absent ones as the empty
// string, must match whole. Only whether all match is kept, not the groups.
bool UrlPattern::matches(const Url& url) const {
  // 1.-8. "Let protocol be the empty string.", and so for each component, set below. 9. "Let inputs be an empty
  // list." 10. "Append input to inputs." (not kept) 11. is for a URLPatternInit. 12.1. "Let url be input." 12.2. is
  // for a string (the overload below). 12.3. "Assert: url is a URL."
  const std::array<std::string, Comp::ComponentCount> values = {
      url.scheme,                                            // 12.4. "Set protocol to url's scheme."
      url.username,                                          // 12.5. "Set username to url's username."
      url.password,                                          // 12.6. "Set password to url's password."
      url.host,                                              // 12.7. "Set hostname to url's host, serialized"
      url.port ? std::to_string(*url.port) : std::string(),  // 12.8. "Set port to url's port, serialized"
      url.path,                                              // 12.9. "Set pathname to ... URL path serializing url."
      url.query.value_or(""),                                // 12.10. "Set search to url's query or the empty string"
      url.fragment.value_or(""),                             // 12.11. "Set hash to url's fragment or the empty string"
  };
  // 13.-20. One per component, in order: "Let protocolExecResult be RegExpBuiltinExec(urlPattern's protocol
  // component's regular expression, protocol)." ... "Let hashExecResult be ...". 21. "If protocolExecResult, ... or
  // hashExecResult are null then return null."
  for (std::size_t i = 0; i < Comp::ComponentCount; ++i) {
    if (!components_[i] || !components_[i]->matches(values[i])) return false;
  }
  // 22. "Let result be a new URLPatternResult." 23. "Set result["inputs"] to inputs." 24.-31. One per component:
  // "Set result["protocol"] to the result of creating a component match result ..." ... 32. "Return result." Of the
  // result only that it exists is kept.
  return true;
}

// match, for a string: the basic URL parser without a base URL (12.2.); an address that does
// not parse matches nothing.
bool UrlPattern::matches(std::string_view href) const {
  const auto url = parse_url(href);
  return url && matches(*url);
}

}  // namespace dornix::web
