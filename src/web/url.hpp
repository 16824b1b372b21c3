#pragma once

// Absolute-URL parsing and serialisation with the semantics browsers use, so that the shell
// decides on a page's address exactly as the web view understood it (the access table keys on
// scheme, host and port, and a parser that disagreed with the browser's would let a crafted
// address look like a trusted origin).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dornix::web {

struct Url {
  std::string scheme;              // lower-case, without ':'
  std::string username, password;  // percent-encoded, as serialised
  // Serialised host: a lower-case ASCII domain (internationalised names in their "xn--" form),
  // an IPv4 address in dotted decimal, an IPv6 address as "[...]" in compressed form, or an
  // opaque host of a non-special scheme. Empty for "file" URLs without host.
  std::string host;
  // Whether the URL has an authority at all. Only non-special URLs can lack one
  // ("mailto:x", "foo:/x"); "foo:///x" has one with an empty host.
  bool has_host = false;
  std::optional<std::uint16_t> port;    // absent when not given or equal to the scheme's default
  std::string path;                     // serialised path ("/..." for special schemes, or opaque)
  std::optional<std::string> query;     // without '?'
  std::optional<std::string> fragment;  // without '#'

  std::string href() const;
  // The path is opaque (not a list of segments) when there is no authority and it does not
  // begin with '/', as in "mailto:someone".
  bool has_opaque_path() const;

  bool operator==(const Url&) const = default;
};

// Parses an absolute URL. Returns nullopt for relative references and for anything the URL
// standard calls a failure. Input bytes that are not valid UTF-8 are read as U+FFFD.
std::optional<Url> parse_url(std::string_view input);

// Building blocks of the parser, also used to canonicalise the literal parts of URL patterns.
namespace url_detail {

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

bool is_special_scheme(std::string_view scheme);
std::optional<std::uint16_t> default_port(std::string_view scheme);
// Percent-encodes every byte of `input` in `set` (bytes >= 0x80 are in every set).
std::string percent_encode(std::string_view input, EncodeSet set);
// The host parser: `opaque` is true for non-special schemes. Returns the serialised host.
std::optional<std::string> parse_host(std::string_view input, bool opaque);
// Runs the path parser over `input` as if it were a whole path of a URL of a special
// (`special` true) or non-special scheme: percent-encodes and removes dot segments; '?' and
// '#' are path characters here. Returns the serialised path.
std::string parse_path(std::string_view input, bool special);

}  // namespace url_detail

}  // namespace dornix::web
