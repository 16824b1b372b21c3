// URLPattern Standard, Canonicalization, Encoding callbacks (each linked below): the literal
// text of each component in the form the URL parser gives that component, so that it compares
// with parsed addresses. The standard runs the basic URL parser over a dummy URL with a state
// override; we call the parser's building blocks for that state (web/url.hpp) directly.

#include "web/pattern_internal.hpp"

#include <cstdint>

#include "base/ascii.hpp"
#include "web/url.hpp"

namespace dornix::web::pattern_detail {

using base::ascii_lower;
using base::is_ascii_alpha;
using base::is_ascii_digit;
using base::is_ascii_hex;

// canonicalize a protocol (https://urlpattern.spec.whatwg.org/#canonicalize-a-protocol).
// Departure from the standard: value must be a scheme as written. Parsing value +
// "://dummy.invalid/", as the standard does, would also let through white space the parser
// strips and any text after a ':'.
std::string canonicalize_protocol(const std::string& value) {
  // 1.
  if (value.empty()) return value;
  // 2. "Let dummyURL be a new URL record." 3. "Let parseResult be the result of running the basic URL parser given
  // value followed by "://dummy.invalid/"" 4. "If parseResult is failure, then throw a TypeError." Here: an ASCII
  // alpha, then ASCII alphanumerics, '+', '-' or '.'; lower-cased.
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    const bool ok =
        i == 0 ? is_ascii_alpha(c) : (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.');
    if (!ok) throw PatternError("invalid protocol in URL pattern: " + value);
    out += ascii_lower(static_cast<char>(c));
  }
  // 5.
  return out;
}

// canonicalize a username (https://urlpattern.spec.whatwg.org/#canonicalize-a-username) and
// canonicalize a password (https://urlpattern.spec.whatwg.org/#canonicalize-a-password): what
// set the username / set the password do, percent-encoding with the userinfo set.
std::string canonicalize_userinfo(const std::string& value) {
  return url_detail::percent_encode(value, url_detail::EncodeSet::Userinfo);
}

// canonicalize a hostname (https://urlpattern.spec.whatwg.org/#canonicalize-a-hostname): the
// host parser of a special scheme, as the dummy URL's "https" gives.
std::string canonicalize_hostname(const std::string& value) {
  // 1.
  if (value.empty()) return value;
  // Departure from the standard: text that would end the host in an address is refused. The
  // hostname state stops there, mostly keeping the text before it, which would make the literal
  // mean less than it says.
  if (value.find_first_of(":/?#\\") != std::string::npos) {
    throw PatternError("invalid hostname in URL pattern: " + value);
  }
  // 2. "Let dummyURL be the result of creating a dummy URL." 3. "Let parseResult be the result of running basic URL
  // parser given value with dummyURL as url and hostname state as state override." 4. "If parseResult is failure,
  // then throw a TypeError." The rest of the hostname state: the host parser.
  auto host = url_detail::parse_host(value, false);
  if (!host) throw PatternError("invalid hostname in URL pattern: " + value);
  // 5.
  return *host;
}

// canonicalize an IPv6 hostname (https://urlpattern.spec.whatwg.org/#canonicalize-an-ipv6-hostname).
std::string canonicalize_ipv6_hostname(const std::string& value) {
  // 1.
  std::string out;
  // 2. Only hex digits, '[', ']' and ':', lower-cased.
  for (const char c : value) {
    if (!is_ascii_hex(static_cast<unsigned char>(c)) && c != '[' && c != ']' && c != ':') {
      throw PatternError("invalid IPv6 hostname in URL pattern: " + value);
    }
    out += ascii_lower(c);
  }
  // 3.
  return out;
}

// canonicalize a port (https://urlpattern.spec.whatwg.org/#canonicalize-a-port).
// Departure from the standard: digits only, kept as the number they write. The standard runs the
// port state over a dummy "https" URL, where "443" becomes the empty string of a default port
// whatever the pattern's protocol; the default port of the pattern's own protocol is dropped in
// UrlPattern::compile instead.
std::string canonicalize_port(const std::string& value) {
  // 1.
  if (value.empty()) return value;
  std::uint32_t port = 0;
  for (const char c : value) {
    if (!is_ascii_digit(static_cast<unsigned char>(c))) {
      throw PatternError("invalid port in URL pattern: " + value);
    }
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > 65535) throw PatternError("invalid port in URL pattern: " + value);
  }
  return std::to_string(port);
}

// canonicalize a pathname (https://urlpattern.spec.whatwg.org/#canonicalize-a-pathname).
std::string canonicalize_pathname(const std::string& value) {
  // 1.
  if (value.empty()) return value;
  // 2. "Let leading slash be true if the first code point in value is U+002F (/) and otherwise false." 3. "Let
  // modified value be "/-" if leading slash is false and otherwise the empty string." 4. "Append value to the end of
  // modified value." A piece that does not start with '/' is canonicalised as the rest of a segment, after "/-", so
  // that a leading "." or ".." is not taken for a whole dot segment.
  const bool leading_slash = value[0] == '/';
  // 5. "Let dummyURL be the result of creating a dummy URL." 6. "Empty dummyURL's path." 7. "Let parseResult be the
  // result of running basic URL parser given modified value with dummyURL as url and path start state as state
  // override." 8. "If parseResult is failure, then throw a TypeError." 9. "Let result be the result of URL path
  // serializing dummyURL."
  const std::string path = url_detail::parse_path(leading_slash ? value : "/-" + value, true);
  // 10. "If leading slash is false, then set result to the code point substring from 2 to the end of the string
  // within result." 11. "Return result."
  if (leading_slash) return path;
  // Departure from the standard: ".." here would remove text that comes before this piece in
  // the pattern, which a literal cannot do; refuse it rather than let the literal vanish.
  if (path.compare(0, 2, "/-") != 0) {
    throw PatternError("path text in URL pattern climbs out of its segment: " + value);
  }
  return path.substr(2);
}

// canonicalize an opaque pathname (https://urlpattern.spec.whatwg.org/#canonicalize-an-opaque-pathname):
// the opaque path state, which percent-encodes with the C0 control set.
std::string canonicalize_opaque_pathname(const std::string& value) {
  return url_detail::percent_encode(value, url_detail::EncodeSet::C0Control);
}

// canonicalize a search (https://urlpattern.spec.whatwg.org/#canonicalize-a-search): the query
// state of a special URL, which percent-encodes with the special-query set.
std::string canonicalize_search(const std::string& value) {
  return url_detail::percent_encode(value, url_detail::EncodeSet::SpecialQuery);
}

// canonicalize a hash (https://urlpattern.spec.whatwg.org/#canonicalize-a-hash): the fragment
// state, which percent-encodes with the fragment set.
std::string canonicalize_hash(const std::string& value) {
  return url_detail::percent_encode(value, url_detail::EncodeSet::Fragment);
}

}  // namespace dornix::web::pattern_detail
