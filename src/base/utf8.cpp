/*
 * Decodes, checks and converts between UTF-8 and UTF-16. One validator decides what a UTF-8
 * sequence is, and decoding, lossy repair and the validity check all build on it. Each loop
 * advances by the length reported for the current step, which is at least one even for bad input,
 * so the loops end.
 */
#include "base/utf8.hpp"

#include <cstdint>

namespace dornix::base {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid sequence at `s[i]`, or 0 when it is not one (the maximal-subpart rule:
// an invalid sequence is replaced by one U+FFFD per maximal prefix of a valid one).
std::size_t valid_sequence(std::string_view s, std::size_t i, std::size_t* invalid_len) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t c = b(i);
  *invalid_len = 1;
  // One ASCII byte is a whole sequence.
  if (c < 0x80) return 1;
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;
  // C0 and C1 could only begin overlong forms, so they fall through to the refusal below, as do
  // stray continuation bytes and F5 upwards.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    // The second byte is narrowed for four lead bytes: E0 and F0 would otherwise admit overlong
    // forms, ED the surrogates, and F4 values above U+10FFFF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // Text cut short counts as one bad run: E2 82 at the end reports 2 bytes, hence one
    // replacement.
    if (i + k >= s.size()) {
      *invalid_len = k;
      return 0;
    }
    std::uint8_t cc = b(i + k);
    std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    // The offending byte is left out of the bad run, so in E2 41 only E2 is replaced and 41 is
    // read again as a letter.
    if (cc < l || cc > h) {
      *invalid_len = k;
      return 0;
    }
  }
  return need + 1;
}

// The code point of the valid sequence of `len` bytes at `s[i]`.
char32_t decode_valid(std::string_view s, std::size_t i, std::size_t len) {
  auto c = static_cast<std::uint8_t>(s[i]);
  if (len == 1) return c;
  // The mask strips the length bits of the lead byte. For E2 82 AC, len 3 gives mask 0x0F and cp
  // 2, then 0x82, then 0x20AC.
  char32_t cp = c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3F);
  return cp;
}

}  // namespace

Utf8Step next_utf8(std::string_view s, std::size_t i) {
  std::size_t bad = 1;
  const std::size_t n = valid_sequence(s, i, &bad);
  if (n == 0) return {U'\uFFFD', bad, false};
  return {decode_valid(s, i, n), n, true};
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t bad = 1;
    std::size_t n = valid_sequence(s, i, &bad);
    if (n) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append(kReplacement);
      i += bad;
    }
  }
  return out;
}

std::string utf8_lossy(std::span<const unsigned char> bytes) {
  return utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Does no range check: a surrogate or a value above U+10FFFF would be encoded as it stands, so
// callers must pass valid code points.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t bad = 1;
    const std::size_t n = valid_sequence(s, i, &bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::u16string utf8_to_utf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    // Bad bytes arrive here as U+FFFD, so the conversion does not fail but may lose input.
    const Utf8Step step = next_utf8(s, i);
    i += step.length;
    char32_t c = step.code_point;
    if (c >= 0x10000) {
      // Above U+FFFF a surrogate pair is needed: U+1F600 less 0x10000 is 0xF600, which splits into
      // D83D and DE00.
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

namespace {

// The code point at `units[i]` and the units it takes; nothing for an unpaired surrogate.
std::optional<char32_t> next_utf16(std::u16string_view units, std::size_t i, std::size_t& length) {
  const char32_t c = units[i];
  length = 1;
  if (c >= 0xDC00 && c <= 0xDFFF) return std::nullopt;
  if (c < 0xD800 || c > 0xDBFF) return c;
  if (i + 1 >= units.size()) return std::nullopt;
  const char32_t low = units[i + 1];
  // The length stays 1 here, so a lossy caller replaces only the high surrogate and reads the next
  // unit on its own.
  if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
  length = 2;
  return 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
}

}  // namespace

// Strict form: one unpaired surrogate discards the whole result, while an empty input gives an
// empty string.
std::optional<std::string> utf16_to_utf8(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size();) {
    std::size_t length = 1;
    const std::optional<char32_t> c = next_utf16(units, i, length);
    if (!c) return std::nullopt;
    append_utf8(out, *c);
    i += length;
  }
  return out;
}

std::string utf16_to_utf8_lossy(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size();) {
    std::size_t length = 1;
    // next_utf16 sets the length even when it returns nothing, so the index moves past the
    // replaced unit.
    append_utf8(out, next_utf16(units, i, length).value_or(U'\uFFFD'));
    i += length;
  }
  return out;
}

}  // namespace dornix::base
