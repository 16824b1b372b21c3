// The URL Standard (https://url.spec.whatwg.org/) for absolute URLs: percent-encoding, the host
// parser and serialisers, the basic URL parser without a base URL or state override, and the
// URL serializer. Validation errors are not reported: only what makes a URL fail matters here.

#include "web/url.hpp"
#include "base/ascii.hpp"
#include "base/utf8.hpp"

#include <unicode/uidna.h>

#include <array>
#include <cstddef>
#include <vector>

namespace dornix::web {

namespace url_detail {
namespace {

constexpr std::uint64_t kIpv4Overflow = std::uint64_t{1} << 40;

using base::hex_value;
using base::is_ascii_alnum;
using base::is_ascii_alpha;
using base::is_ascii_digit;
using base::is_ascii_hex;
using base::percent_decode;
constexpr char to_lower(char c) { return base::ascii_lower(c); }

// URL Standard, 1.3 Percent-encoded bytes: the percent-encode sets
// (https://url.spec.whatwg.org/#c0-control-percent-encode-set and those after it), each the one
// before it in this order plus a few code points.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;  // the C0 control set, shared by all
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return in_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_set(c, EncodeSet::Query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

// URL Standard, 1.3 Percent-encoded bytes: percent-encode after encoding
// (https://url.spec.whatwg.org/#string-percent-encode-after-encoding), steps 5.3.4 and 5.3.5 for
// one byte of a code point's UTF-8: kept when not in the set, else percent-encoded
// (https://url.spec.whatwg.org/#percent-encode).
void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (in_set(c, set)) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  } else {
    out += static_cast<char>(c);
  }
}

// URL Standard, forbidden host code point (https://url.spec.whatwg.org/#forbidden-host-code-point).
bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// URL Standard, forbidden domain code point (https://url.spec.whatwg.org/#forbidden-domain-code-point).
bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// --- IPv4 -------------------------------------------------------------------------------

// URL Standard, 3.5 Host parsing: IPv4 number parser (https://url.spec.whatwg.org/#ipv4-number-parser).
// Departure from the standard: values above 2^32 saturate instead of growing without bound,
// which is all the caller needs to reject them.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  // 1.
  if (input.empty()) return std::nullopt;
  // 3.-5. The radix, from a "0x" or "0" prefix.
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  // 6.-9. (an empty rest is 0)
  std::uint64_t value = 0;
  for (const char ch : input) {
    const auto c = static_cast<unsigned char>(ch);
    unsigned digit = 0;
    if (radix == 16 && is_ascii_hex(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (radix == 10 && is_ascii_digit(c)) {
      digit = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    if (value > kIpv4Overflow) value = kIpv4Overflow;
  }
  return value;
}

// Infra, strictly split a string (https://infra.spec.whatwg.org/#strictly-split) on '.'.
std::vector<std::string_view> split_on_dots(std::string_view input) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = input.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(input.substr(start));
      return parts;
    }
    parts.push_back(input.substr(start, dot - start));
    start = dot + 1;
  }
}

// URL Standard, 3.5 Host parsing: ends in a number checker
// (https://url.spec.whatwg.org/#ends-in-a-number-checker).
bool ends_in_a_number(std::string_view input) {
  // 1.
  auto parts = split_on_dots(input);
  // 2.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  // 3.
  const std::string_view last = parts.back();
  // 4.
  if (!last.empty()) {
    bool all_digits = true;
    for (const char c : last) all_digits = all_digits && is_ascii_digit(c);
    if (all_digits) return true;
  }
  // 5.-6.
  return parse_ipv4_number(last).has_value();
}

// URL Standard, 3.5 Host parsing: IPv4 parser (https://url.spec.whatwg.org/#concept-ipv4-parser).
std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  // 1.-2.
  auto parts = split_on_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  // 3.
  if (parts.size() > 4) return std::nullopt;
  // 4.-5.
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  // 7.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // 8.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  // 9.-13.
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    address += numbers[i] << (8 * (3 - i));
  }
  return static_cast<std::uint32_t>(address);
}

// URL Standard, 3.6 Host serializing: IPv4 serializer (https://url.spec.whatwg.org/#concept-ipv4-serializer),
// the four numbers written from the first rather than prepended from the last.
std::string serialize_ipv4(std::uint32_t address) {
  // 1.-3.
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) out += '.';
  }
  // 4.
  return out;
}

// --- IPv6 -------------------------------------------------------------------------------

using Ipv6 = std::array<std::uint16_t, 8>;

// URL Standard, 3.5 Host parsing: IPv6 parser (https://url.spec.whatwg.org/#concept-ipv6-parser).
// `piece` is pieceIndex, `p` the pointer and at(p) its code point c (-1 for EOF).
std::optional<Ipv6> parse_ipv6(std::string_view input) {
  // 1.-4.
  Ipv6 address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : -1; };
  // 5. A leading "::".
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece;
    compress = piece;
  }
  // 6.
  while (at(p) != -1) {
    // 6.1.
    if (piece == 8) return std::nullopt;
    // 6.2. "::" inside.
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    // 6.3.-6.4. Up to four hex digits.
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && at(p) != -1 && is_ascii_hex(static_cast<unsigned char>(at(p)))) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<unsigned char>(at(p))));
      ++p;
      ++length;
    }
    // 6.5. They were the start of an IPv4 address in the last two pieces.
    if (at(p) == '.') {
      // 6.5.1.-6.5.4.
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      // 6.5.5.
      while (at(p) != -1) {
        // 6.5.5.1.-6.5.5.2.
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        // 6.5.5.3.
        if (at(p) == -1 || !is_ascii_digit(static_cast<unsigned char>(at(p)))) return std::nullopt;
        // 6.5.5.4. A decimal number without leading zero, at most 255.
        while (at(p) != -1 && is_ascii_digit(static_cast<unsigned char>(at(p)))) {
          const unsigned number = static_cast<unsigned>(at(p) - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // 6.5.5.5.-6.5.5.7.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      // 6.5.6.-6.5.7.
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    // 6.6.-6.7.
    if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    // 6.8.-6.9.
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // 7. The pieces after "::" move to the end.
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    // 8.
    return std::nullopt;
  }
  // 9.
  return address;
}

// URL Standard, 3.6 Host serializing: IPv6 serializer (https://url.spec.whatwg.org/#concept-ipv6-serializer).
std::string serialize_ipv6(const Ipv6& address) {
  // 2.-3. The first longest run of two or more zero pieces is written as "::".
  std::optional<std::size_t> compress;
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  // 1., 4.
  std::string out;
  bool ignore0 = false;
  // 5.
  for (std::size_t i = 0; i < 8; ++i) {
    // 5.1.-5.2.
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    // 5.3.
    if (compress && *compress == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    // 5.4.-5.5. The shortest lower-case hex.
    const unsigned v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned nibble = (v >> shift) & 0xF;
      if (nibble != 0 || started || shift == 0) {
        out += kHex[nibble];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  // 6.
  return out;
}

// --- Domains ----------------------------------------------------------------------------

const UIDNA* uts46() {
  // One immutable converter for the process; ICU allows concurrent use of a UIDNA.
  static const UIDNA* const instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const UIDNA* idna = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
        &status);
    return U_SUCCESS(status) ? idna : nullptr;
  }();
  return instance;
}

// URL Standard, 3.3 IDNA: domain to ASCII (https://url.spec.whatwg.org/#concept-domain-to-ascii),
// with beStrict false.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  // 1. Unicode ToASCII, which for an ASCII domain without an "xn--" label is lower-casing.
  bool ascii = true;
  for (const char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  bool punycode_label = false;
  for (const auto label : split_on_dots(domain)) {
    if (label.size() >= 4 && to_lower(label[0]) == 'x' && to_lower(label[1]) == 'n' && label[2] == '-' &&
        label[3] == '-') {
      punycode_label = true;
    }
  }
  std::string result;
  if (ascii && !punycode_label) {
    result.reserve(domain.size());
    for (const char c : domain) result += to_lower(c);
  } else {
    const UIDNA* idna = uts46();
    if (idna == nullptr || domain.size() > 0x7FFFFFF) return std::nullopt;
    std::string out(domain.size() * 4 + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
      UErrorCode status = U_ZERO_ERROR;
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      const int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                               static_cast<int32_t>(out.size()), &info, &status);
      if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
        out.assign(static_cast<std::size_t>(n) + 1, '\0');
        continue;
      }
      if (U_FAILURE(status)) return std::nullopt;
      // 2. Any error is a failure but those of hyphen placement and DNS lengths, which step 1
      // does not check (CheckHyphens and VerifyDnsLength false).
      constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                    UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                    UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
      if ((info.errors & ~kIgnored) != 0) return std::nullopt;
      out.resize(static_cast<std::size_t>(n));
      result = std::move(out);
      break;
    }
  }
  // 3.
  if (result.empty()) return std::nullopt;
  for (const char c : result) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80) {
      return std::nullopt;
    }
  }
  // 5.
  return result;
}

// URL Standard, 3.5 Host parsing: opaque-host parser (https://url.spec.whatwg.org/#concept-opaque-host-parser).
std::optional<std::string> parse_opaque_host(std::string_view input) {
  // 1.
  for (const char c : input) {
    if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) return std::nullopt;
  }
  // 2.-3. are validation errors alone.
  // 4.
  return percent_encode(input, EncodeSet::C0Control);
}

// --- Paths ------------------------------------------------------------------------------

// URL Standard, Windows drive letter (https://url.spec.whatwg.org/#windows-drive-letter) and
// normalized Windows drive letter (https://url.spec.whatwg.org/#normalized-windows-drive-letter).
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}

// Infra, ASCII case-insensitive match (https://infra.spec.whatwg.org/#ascii-case-insensitive).
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  }
  return true;
}
// URL Standard, single-dot URL path segment (https://url.spec.whatwg.org/#single-dot-path-segment)
// and double-dot URL path segment (https://url.spec.whatwg.org/#double-dot-path-segment).
bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

}  // namespace

// URL Standard, 4.2 URL miscellaneous: special scheme (https://url.spec.whatwg.org/#special-scheme)
// and default port (https://url.spec.whatwg.org/#default-port).
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// URL Standard, 1.3 Percent-encoded bytes: UTF-8 percent-encode
// (https://url.spec.whatwg.org/#string-utf-8-percent-encode) a string that is already UTF-8.
std::string percent_encode(std::string_view input, EncodeSet set) {
  std::string out;
  out.reserve(input.size());
  for (const char c : input) append_encoded(out, static_cast<unsigned char>(c), set);
  return out;
}

// URL Standard, 3.5 Host parsing: host parser (https://url.spec.whatwg.org/#concept-host-parser),
// returning the host serialized (3.6 Host serializing, https://url.spec.whatwg.org/#concept-host-serializer).
std::optional<std::string> parse_host(std::string_view input, bool opaque) {
  // 1. An IPv6 address in brackets.
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return "[" + serialize_ipv6(*address) + "]";
  }
  // 2.
  if (opaque) return parse_opaque_host(input);
  // 4. UTF-8 decode without BOM of the percent-decoding.
  const std::string domain = percent_decode(input);
  if (!base::is_valid_utf8(domain)) return std::nullopt;  // would decode to U+FFFD, never valid
  // 5.-6.
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  // 7.
  if (ends_in_a_number(*ascii)) {
    const auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::nullopt;
    return serialize_ipv4(*v4);
  }
  // 8.
  return ascii;
}

}  // namespace url_detail

namespace {

using namespace url_detail;

// A URL's path while parsing, as the list of segments the standard keeps.
struct PathBuilder {
  std::vector<std::string> segments;
  bool file = false;

  // URL Standard, 4.2 URL miscellaneous: shorten a URL's path
  // (https://url.spec.whatwg.org/#shorten-a-urls-path), steps 3 and 4.
  void shorten() {
    if (file && segments.size() == 1 && is_normalized_windows_drive_letter(segments[0])) return;
    if (!segments.empty()) segments.pop_back();
  }
  // URL Standard, 4.5 URL serializing: URL path serializer
  // (https://url.spec.whatwg.org/#url-path-serializer), steps 2 to 4.
  std::string serialize() const {
    std::string out;
    for (const auto& s : segments) {
      out += '/';
      out += s;
    }
    return out;
  }
};

// URL Standard, 4.4 URL parsing: path state (https://url.spec.whatwg.org/#path-state). Consumes
// input from `p` to the end, or (when `stop_at_query` is set, as without a state override) to
// the first '?' or '#', which it leaves unconsumed for the query and fragment states (steps 1.6
// and 1.7 are the caller's).
std::size_t run_path_state(std::string_view in, std::size_t p, bool special, bool stop_at_query, std::string buffer,
                           PathBuilder& path) {
  for (;; ++p) {
    const bool eof = p >= in.size();
    const char c = eof ? '\0' : in[p];
    const bool slash = !eof && (c == '/' || (special && c == '\\'));
    // 1. The end of a segment.
    if (eof || slash || (stop_at_query && (c == '?' || c == '#'))) {
      if (is_double_dot(buffer)) {
        // 1.2.
        path.shorten();
        if (!slash) path.segments.emplace_back();
      } else if (is_single_dot(buffer) && !slash) {
        // 1.3.
        path.segments.emplace_back();
      } else if (!is_single_dot(buffer)) {
        // 1.4.
        if (path.file && path.segments.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
        path.segments.push_back(buffer);
      }
      // 1.5.
      buffer.clear();
      if (!slash) return p;
    } else {
      // 2.3.
      append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
    }
  }
}

// URL Standard, 4.4 URL parsing: port state (https://url.spec.whatwg.org/#port-state), step 2.1.1
// and 2.1.2: the digits as a number, at most 2^16 - 1.
std::optional<std::uint16_t> parse_port_digits(std::string_view digits) {
  std::uint32_t value = 0;
  for (const char c : digits) {
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Infra, C0 control or space (https://infra.spec.whatwg.org/#c0-control-or-space).
bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// URL Standard, 4.4 URL parsing: basic URL parser (https://url.spec.whatwg.org/#concept-basic-url-parser),
// given no base URL, no url and no state override.
// Departure from the standard: the state machine does not run code point by code point. Each
// member function below does, over the whole text its states would read, what those states do
// (the authority, for example, is cut at its last '@' rather than buffered and read again);
// the states each one stands for are named on it.
class Parser {
 public:
  // 1.-3. Leading and trailing C0 control or space, and every ASCII tab or newline, removed.
  explicit Parser(std::string_view bytes) {
    const std::string decoded = base::utf8_lossy(bytes);
    const std::string_view raw = decoded;
    std::size_t b = 0, e = raw.size();
    while (b < e && is_c0_or_space(raw[b])) ++b;
    while (e > b && is_c0_or_space(raw[e - 1])) --e;
    std::string cleaned;
    cleaned.reserve(e - b);
    for (std::size_t i = b; i < e; ++i) {
      if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') cleaned += raw[i];
    }
    in_ = std::move(cleaned);
  }

  // 4.-9. The state machine, from the scheme start state.
  std::optional<Url> run() {
    if (!scheme()) return std::nullopt;
    special_ = is_special_scheme(url_.scheme);
    path_.file = url_.scheme == "file";
    // Where the scheme state goes after the ':', its steps 2.5 to 2.9 (2.6 needs a base URL).
    bool ok = false;
    if (url_.scheme == "file") {
      // 2.5.
      ok = file();
    } else if (special_) {
      // 2.7. The special authority slashes state and the special authority ignore slashes state
      // (https://url.spec.whatwg.org/#special-authority-ignore-slashes-state): any number of '/'
      // and '\'.
      while (p_ < in_.size() && (in_[p_] == '/' || in_[p_] == '\\')) ++p_;
      ok = authority();
    } else if (starts_with("//")) {
      // 2.8. and the path or authority state (https://url.spec.whatwg.org/#path-or-authority-state), 1.
      p_ += 2;
      ok = authority();
    } else if (starts_with("/")) {
      // 2.8. and the path or authority state, 2.
      ok = path_start();
    } else {
      // 2.9.
      opaque_path();
      ok = true;
    }
    if (!ok) return std::nullopt;
    query_and_fragment();
    return std::move(url_);
  }

 private:
  bool starts_with(std::string_view s) const { return in_.compare(p_, s.size(), s) == 0; }
  bool at_end() const { return p_ >= in_.size(); }
  char cur() const { return in_[p_]; }

  // scheme start state (https://url.spec.whatwg.org/#scheme-start-state) and scheme state
  // (https://url.spec.whatwg.org/#scheme-state), up to its step 2.4; run() does the rest.
  // Without a base URL, the no scheme state can only fail.
  bool scheme() {
    // scheme start state, 1.-2.
    if (at_end() || !is_ascii_alpha(cur())) return false;
    // scheme state, 1.
    std::string s;
    while (!at_end() && (is_ascii_alnum(cur()) || cur() == '+' || cur() == '-' || cur() == '.')) {
      s += to_lower(cur());
      ++p_;
    }
    // scheme state, 3.
    if (at_end() || cur() != ':') return false;
    // scheme state, 2.2.
    ++p_;
    url_.scheme = std::move(s);
    return true;
  }

  bool is_authority_end(char c) const { return c == '/' || c == '?' || c == '#' || (special_ && c == '\\'); }

  // authority state (https://url.spec.whatwg.org/#authority-state), host state
  // (https://url.spec.whatwg.org/#host-state) and port state (https://url.spec.whatwg.org/#port-state):
  // user info up to the last '@', then host and port.
  bool authority() {
    url_.has_host = true;
    std::size_t end = p_;
    while (end < in_.size() && !is_authority_end(in_[end])) ++end;
    const std::string_view auth = std::string_view(in_).substr(p_, end - p_);
    const std::size_t at = auth.rfind('@');
    std::string_view host_port = auth;
    if (at != std::string_view::npos) {
      // authority state, 1.: an earlier '@' is "%40" in the user info, and the first ':'
      // divides username from password.
      const std::string_view info = auth.substr(0, at);
      const std::size_t colon = info.find(':');
      url_.username = percent_encode(info.substr(0, colon), EncodeSet::Userinfo);
      if (colon != std::string_view::npos) {
        url_.password = percent_encode(info.substr(colon + 1), EncodeSet::Userinfo);
      }
      host_port = auth.substr(at + 1);
      if (host_port.empty()) return false;  // credentials without a host (authority state, 2.1.)
    }
    // host state, 2. and 4.: the port starts at the first ':' outside brackets.
    bool brackets = false;
    std::size_t colon = std::string_view::npos;
    for (std::size_t i = 0; i < host_port.size(); ++i) {
      if (host_port[i] == '[') brackets = true;
      if (host_port[i] == ']') brackets = false;
      if (host_port[i] == ':' && !brackets) {
        colon = i;
        break;
      }
    }
    // host state, 2.1.-2.5. and 3.1.-3.5.
    const std::string_view host_text = host_port.substr(0, colon);
    if (host_text.empty() && (special_ || colon != std::string_view::npos)) return false;
    auto host = parse_host(host_text, !special_);
    if (!host) return false;
    url_.host = std::move(*host);
    // port state
    if (colon != std::string_view::npos) {
      const std::string_view digits = host_port.substr(colon + 1);
      for (const char c : digits) {
        if (!is_ascii_digit(c)) return false;
      }
      if (!digits.empty()) {
        const auto port = parse_port_digits(digits);
        if (!port) return false;
        if (*port != default_port(url_.scheme)) url_.port = port;
      }
    }
    p_ = end;
    return path_start();
  }

  // file state (https://url.spec.whatwg.org/#file-state) and file slash state
  // (https://url.spec.whatwg.org/#file-slash-state), without a base URL.
  bool file() {
    url_.has_host = true;
    url_.host.clear();
    if (!at_end() && (cur() == '/' || cur() == '\\')) {
      ++p_;
      if (!at_end() && (cur() == '/' || cur() == '\\')) {
        ++p_;
        return file_host();
      }
    }
    p_ = run_path_state(in_, p_, true, true, {}, path_);
    url_.path = path_.serialize();
    return true;
  }

  // file host state (https://url.spec.whatwg.org/#file-host-state).
  bool file_host() {
    std::size_t end = p_;
    while (end < in_.size() && !is_authority_end(in_[end])) ++end;
    const std::string_view buffer = std::string_view(in_).substr(p_, end - p_);
    p_ = end;
    // 1.1. "file://C|/x" names a drive, not a host: the letter is the first path segment.
    if (is_windows_drive_letter(buffer)) {
      p_ = run_path_state(in_, p_, true, true, std::string(buffer), path_);
      url_.path = path_.serialize();
      return true;
    }
    // 1.2.-1.3.
    if (!buffer.empty()) {
      auto host = parse_host(buffer, false);
      if (!host) return false;
      if (*host != "localhost") url_.host = std::move(*host);
    }
    return path_start();
  }

  // path start state (https://url.spec.whatwg.org/#path-start-state), then the path state.
  bool path_start() {
    // 1.
    if (special_) {
      if (!at_end() && (cur() == '/' || cur() == '\\')) ++p_;
      p_ = run_path_state(in_, p_, true, true, {}, path_);
    } else if (!at_end() && cur() != '?' && cur() != '#') {
      // 4. ('?' and '#', steps 2 and 3, are left to query_and_fragment)
      if (cur() == '/') ++p_;
      p_ = run_path_state(in_, p_, false, true, {}, path_);
    }
    url_.path = path_.serialize();
    return true;
  }

  // opaque path state (https://url.spec.whatwg.org/#cannot-be-a-base-url-path-state).
  void opaque_path() {
    std::string out;
    // 1.-2. A '?' or '#' ends it.
    for (; !at_end() && cur() != '?' && cur() != '#'; ++p_) {
      if (cur() == ' ') {
        // 3. A space before '?' or '#' is encoded so that serialising cannot lose it.
        const bool before_delimiter = p_ + 1 < in_.size() && (in_[p_ + 1] == '?' || in_[p_ + 1] == '#');
        out += before_delimiter ? "%20" : " ";
      } else {
        // 4.
        append_encoded(out, static_cast<unsigned char>(cur()), EncodeSet::C0Control);
      }
    }
    url_.path = std::move(out);
  }

  // query state (https://url.spec.whatwg.org/#query-state), UTF-8 only, and fragment state
  // (https://url.spec.whatwg.org/#fragment-state).
  void query_and_fragment() {
    if (!at_end() && cur() == '?') {
      ++p_;
      // query state, 2.-3.: everything up to the '#', encoded with the set of 2.1.
      const std::size_t end = std::min(in_.find('#', p_), in_.size());
      url_.query = percent_encode(std::string_view(in_).substr(p_, end - p_),
                                  special_ ? EncodeSet::SpecialQuery : EncodeSet::Query);
      p_ = end;
    }
    if (!at_end() && cur() == '#') {
      ++p_;
      // fragment state, 1.
      url_.fragment = percent_encode(std::string_view(in_).substr(p_), EncodeSet::Fragment);
      p_ = in_.size();
    }
  }

  std::string in_;
  std::size_t p_ = 0;
  bool special_ = false;
  Url url_;
  PathBuilder path_;
};

}  // namespace

namespace url_detail {

// URL Standard, 4.4 URL parsing: the path start state and path state as run with a state override
// over a URL whose path is empty (https://url.spec.whatwg.org/#path-start-state).
std::string parse_path(std::string_view input, bool special) {
  PathBuilder path;
  std::size_t p = 0;
  if (!input.empty() && (input[0] == '/' || (special && input[0] == '\\'))) p = 1;
  run_path_state(input, p, special, false, {}, path);
  return path.serialize();
}

}  // namespace url_detail

// URL Standard, 4.2 URL miscellaneous: has an opaque path (https://url.spec.whatwg.org/#url-opaque-path),
// read from the serialised record: no authority, and a path that is not "/...".
bool Url::has_opaque_path() const {
  return !has_host && !is_special_scheme(scheme) && host.empty() && !port && (path.empty() || path[0] != '/');
}

// URL Standard, 4.5 URL serializing: URL serializer (https://url.spec.whatwg.org/#concept-url-serializer),
// the fragment included. A record built by hand with a special scheme, a host, user info or a
// port has a host, even if `has_host` is false.
std::string Url::href() const {
  // 1.
  std::string out = scheme + ":";
  const bool authority = has_host || is_special_scheme(scheme) || !host.empty() || !username.empty() ||
                         !password.empty() || port.has_value();
  // 2.
  if (authority) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += '@';
    }
    out += host;
    if (port) out += ":" + std::to_string(*port);
  } else if (path.size() > 1 && path[0] == '/' && path[1] == '/') {
    // 3. Without "/." the empty first segment would be read back as an authority.
    out += "/.";
  }
  // 4.-6.
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  // 7.
  return out;
}

// URL Standard, 4.4 URL parsing: the basic URL parser
// (https://url.spec.whatwg.org/#concept-basic-url-parser), with no base URL.
std::optional<Url> parse_url(std::string_view input) { return Parser(input).run(); }

}  // namespace dornix::web
