#pragma once

// What the stages of the pattern compilers share; not for use outside src/web. The URL-pattern
// stages follow the URLPattern Standard (https://urlpattern.spec.whatwg.org/), one file each:
//   pattern_code_points.cpp         pattern text as code points (also used by glob patterns)
//   pattern_tokenizer.cpp           Tokenizing
//   pattern_parser.cpp              Parsing (pattern string -> part list)
//   pattern_canonicalize.cpp        Canonicalization: the encoding callbacks
//   pattern_component.cpp           compile a component, and the regular expression it runs
//   pattern_constructor_string.cpp  Constructor string parsing
//   url_pattern.cpp                 create a URL pattern, and match

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "web/pattern.hpp"

namespace re2 {
class RE2;
}

namespace dornix::web {

namespace pattern_detail {

// Text a URL pattern cannot hold, thrown from deep in the stages; UrlPattern::compile turns it
// into its error, so it never leaves src/web.
struct PatternError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// --- Code points (pattern_code_points.cpp) ---------------------------------------------

// Bytes that are not part of well-formed UTF-8 become code points above U+10FFFF, one per byte,
// so that comparisons stay byte-exact without ever equalling a real character.
constexpr char32_t kRawByteBase = 0x110000;

std::u32string decode_utf8(std::string_view s);
std::string encode_utf8(std::u32string_view s);

// --- The eight components, in the standard's order ---------------------------------------

enum Comp : std::size_t { Protocol, Username, Password, Hostname, Port, Pathname, Search, Hash, ComponentCount };

// What the constructor-string parser yields: the text of each component it found.
using Init = std::array<std::optional<std::u32string>, Comp::ComponentCount>;

// --- Tokenizing (pattern_tokenizer.cpp) --------------------------------------------------

enum class TokenType { Open, Close, Regexp, Name, Char, EscapedChar, OtherModifier, Asterisk, End, InvalidChar };

struct Token {
  TokenType type;
  std::size_t index;
  std::u32string value;
};

enum class Policy { Strict, Lenient };

std::vector<Token> tokenize(const std::u32string& in, Policy policy);  // strict: throws PatternError

// --- Parsing (pattern_parser.cpp) ------------------------------------------------------

enum class PartType { FixedText, Regexp, SegmentWildcard, FullWildcard };
enum class Modifier { None, Optional, ZeroOrMore, OneOrMore };

struct Part {
  PartType type;
  std::string value;  // fixed text (canonical, UTF-8) or a regular expression
  Modifier modifier;
  std::u32string name;
  std::string prefix, suffix;  // canonical, UTF-8
};

struct Options {
  std::u32string delimiter;  // one code point or empty
  std::u32string prefix;     // one code point or empty
};

// URLPattern Standard, Internals: default options, hostname options, pathname options
// (https://urlpattern.spec.whatwg.org/#default-options).
inline const Options kDefaultOptions{U"", U""};
inline const Options kHostnameOptions{U".", U""};
inline const Options kPathnameOptions{U"/", U"/"};

// An encoding callback: canonicalises the literal text of one component.
using Encoder = std::string (*)(const std::string&);

std::vector<Part> parse_pattern_string(const std::u32string& input, const Options& options, Encoder encode);

// --- Canonicalization (pattern_canonicalize.cpp) ---------------------------------------
// Each throws PatternError for text the component cannot hold.

std::string canonicalize_protocol(const std::string& value);
std::string canonicalize_userinfo(const std::string& value);  // username and password alike
std::string canonicalize_hostname(const std::string& value);
std::string canonicalize_ipv6_hostname(const std::string& value);
std::string canonicalize_port(const std::string& value);
std::string canonicalize_pathname(const std::string& value);
std::string canonicalize_opaque_pathname(const std::string& value);
std::string canonicalize_search(const std::string& value);
std::string canonicalize_hash(const std::string& value);

// --- Regular expressions (pattern_component.cpp) ---------------------------------------

std::string generate_regexp(const std::vector<Part>& parts, const Options& options);

// --- Constructor string parsing (pattern_constructor_string.cpp) ------------------------

Init parse_constructor_string(const std::u32string& input);

}  // namespace pattern_detail

// --- One compiled component (pattern_component.cpp) --------------------------------------

class UrlPattern::Component {
 public:
  // Throws PatternError.
  Component(const std::u32string& input, pattern_detail::Encoder encode, const pattern_detail::Options& options);
  ~Component();

  bool matches(std::string_view value) const;
  bool matches_special_scheme() const;

 private:
  enum class Kind { Any, Exact, Regexp };
  Kind kind_ = Kind::Regexp;
  std::string exact_;
  std::unique_ptr<re2::RE2> regexp_;
};

}  // namespace dornix::web
