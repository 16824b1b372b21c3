// The URL Standard's host parsing and serializing (https://url.spec.whatwg.org/#hosts-(domains-and-ip-addresses)):
// IPv4 and IPv6 addresses, domains through UTS #46, opaque hosts, and the host parser that
// chooses among them. Validation errors are not reported: only what makes a host fail matters.

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "web/url.hpp"

#include <unicode/uidna.h>

#include <array>
#include <cstddef>
#include <vector>

namespace dornix::web::url_detail {
namespace {

constexpr std::uint64_t kIpv4Overflow = std::uint64_t{1} << 40;

using base::hex_value;
using base::is_ascii_digit;
using base::is_ascii_hex;
using base::percent_decode;
constexpr char to_lower(char c) { return base::ascii_lower(c); }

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
  // 3. "Let R be 10." 4. "If input contains at least two code points and the first two code points are either "0X"
  // or "0x"": "Remove the first two code points from input." "Set R to 16." 5. "Otherwise, if input contains at
  // least two code points and the first code point is U+0030 (0)": "Remove the first code point from input." "Set R
  // to 8." (validationError, 2., is not kept.)
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  // 6. "If input is the empty string, then return (0, true)." 7. "If input contains a code point that is not a
  // radix-R digit, then return failure." 8. "Let output be the mathematical integer value that is represented by
  // input in radix-R notation". 9. "Return (output, validationError)."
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
  // 5. "If parsing last as an IPv4 number does not return failure, then return true." 6. "Return false."
  return parse_ipv4_number(last).has_value();
}

// URL Standard, 3.5 Host parsing: IPv4 parser (https://url.spec.whatwg.org/#concept-ipv4-parser).
std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  // 1. "Let parts be the result of strictly splitting input on U+002E (.)." 2. "If the last item in parts is the
  // empty string": "If parts's size is greater than 1, then remove the last item from parts."
  auto parts = split_on_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  // 3.
  if (parts.size() > 4) return std::nullopt;
  // 4. "Let numbers be an empty list." 5. "For each part of parts": "If result is failure, IPv4-non-numeric-part
  // validation error, return failure." "Append result[0] to numbers." (6. is a validation error alone.)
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
  // 9. "Let ipv4 be the last item in numbers." 10. "Remove the last item from numbers." (the loop stops before it)
  // 11.-12. "For each n of numbers": "Increment ipv4 by n * 256^(3 - counter)." 13. "Return ipv4."
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    address += numbers[i] << (8 * (3 - i));
  }
  return static_cast<std::uint32_t>(address);
}

// URL Standard, 3.6 Host serializing: IPv4 serializer (https://url.spec.whatwg.org/#concept-ipv4-serializer),
// the four numbers written from the first rather than prepended from the last.
std::string serialize_ipv4(std::uint32_t address) {
  // 1. "Let output be the empty string." 2. "Let n be the value of address." 3. "For each i in the range 1 to 4,
  // inclusive": "Prepend n % 256, serialized, to output." "If i is not 4, then prepend U+002E (.) to output."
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
  // 1. "Let address be a new IPv6 address whose IPv6 pieces are all 0." 2. "Let pieceIndex be 0." 3. "Let compress
  // be null." 4. "Let pointer be a pointer for input."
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
    // 6.3. "Let value and length be 0." 6.4. "While length is less than 4 and c is an ASCII hex digit, set value to
    // value * 0x10 + c interpreted as hexadecimal number, and increase pointer and length by 1."
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && at(p) != -1 && is_ascii_hex(static_cast<unsigned char>(at(p)))) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<unsigned char>(at(p))));
      ++p;
      ++length;
    }
    // 6.5. They were the start of an IPv4 address in the last two pieces.
    if (at(p) == '.') {
      // 6.5.1. "If length is 0, ... return failure." 6.5.2. "Decrease pointer by length." 6.5.3. "If pieceIndex is
      // greater than 6, ... return failure." 6.5.4. "Let numbersSeen be 0."
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      // 6.5.5.
      while (at(p) != -1) {
        // 6.5.5.1. "Let ipv4Piece be null." 6.5.5.2. "If numbersSeen is greater than 0": "If c is a U+002E (.) and
        // numbersSeen is less than 4, then increase pointer by 1." "Otherwise, ... return failure."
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
        // 6.5.5.5. "Set address[pieceIndex] to address[pieceIndex] * 0x100 + ipv4Piece." 6.5.5.6. "Increase
        // numbersSeen by 1." 6.5.5.7. "If numbersSeen is 2 or 4, then increase pieceIndex by 1."
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      // 6.5.6. "If numbersSeen is not 4, ... return failure." 6.5.7. "Break."
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    // 6.6. "Otherwise, if c is U+003A (:)": "Increase pointer by 1." "If c is the EOF code point, ... return
    // failure." 6.7. "Otherwise, if c is not the EOF code point, ... return failure."
    if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    // 6.8. "Set address[pieceIndex] to value." 6.9. "Increase pieceIndex by 1."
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
  // 2. "Let compress be an index to the first IPv6 piece in the first longest sequences of address's IPv6 pieces
  // that are 0." 3. "If there is no sequence of address's IPv6 pieces that are 0 that is longer than 1, then set
  // compress to null."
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
    // 5.1. "If ignore0 is true and address[pieceIndex] is 0, then continue." 5.2. "Otherwise, if ignore0 is true,
    // set ignore0 to false."
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    // 5.3.
    if (compress && *compress == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    // 5.4. "Append address[pieceIndex], represented as the shortest possible lowercase hexadecimal number, to
    // output." 5.5. "If pieceIndex is not 7, then append U+003A (:) to output."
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
  // 2. "If input contains a code point that is not a URL code point and not U+0025 (%), invalid-URL-unit validation
  // error." 3. "If input contains a U+0025 (%) and the two code points following it are not ASCII hex digits,
  // invalid-URL-unit validation error." Validation errors alone.
  // 4.
  return percent_encode(input, EncodeSet::C0Control);
}

}  // namespace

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
  // 5. "Let asciiDomain be the result of running domain to ASCII with domain and false." 6. "If asciiDomain is
  // failure, then return failure."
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

}  // namespace dornix::web::url_detail
