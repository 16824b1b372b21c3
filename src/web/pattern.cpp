/*
 * Compiles glob patterns and URL patterns and matches labels and addresses against them. A glob
 * becomes a flat list of items compared with the label's code points. A URL pattern is split into
 * eight components, and each is tokenized again, parsed into parts and reduced to an exact text, a
 * match-all or an RE2 expression. Literal text is canonicalised while compiling, so that matching
 * can compare it directly with the fields of a parsed address. Malformed patterns throw
 * PatternError at compile time; an address that does not parse simply does not match.
 */
#include "web/pattern.hpp"

#include <re2/re2.h>
#include <unicode/uchar.h>

#include <cstddef>
#include <optional>
#include <utility>

#include "base/ascii.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace dornix::web {

namespace {

// --- UTF-8 <-> code points --------------------------------------------------------------

// Bytes that are not part of well-formed UTF-8 become code points above U+10FFFF, one per byte,
// so that comparisons stay byte-exact without ever equalling a real character.
constexpr char32_t kRawByteBase = 0x110000;

// A malformed byte takes one step of its own, so decoding picks up again at the very next byte:
// 0xFF becomes 0x1100FF. The output has at most one code point per input byte, which is what the
// reservation counts on.
std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const base::Utf8Step step = base::next_utf8(s, i);
    if (step.valid) {
      out += step.code_point;
      i += step.length;
    } else {
      out += static_cast<char32_t>(kRawByteBase + static_cast<unsigned char>(s[i]));
      ++i;
    }
  }
  return out;
}

// Reverses decode_utf8: code points from kRawByteBase up turn back into the single byte they stood
// for, so malformed input survives the round trip.
std::string encode_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char32_t c : s) {
    if (c >= kRawByteBase) {
      out += static_cast<char>(c - kRawByteBase);
    } else {
      base::append_utf8(out, c);
    }
  }
  return out;
}

using base::is_ascii_alpha;
using base::is_ascii_digit;
using base::is_ascii_hex;
constexpr char lower(char c) { return base::ascii_lower(c); }

}  // namespace

// ===== Glob patterns =====================================================================

GlobPattern GlobPattern::compile(std::string_view text) {
  GlobPattern g;
  g.text_ = std::string(text);
  const std::u32string p = decode_utf8(text);
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char32_t c = p[i];
    if (c == '*') {
      // "a**b" yields the same three items as "a*b", which spares matches() a second star to step
      // over.
      if (g.items_.empty() || g.items_.back().kind != Item::Kind::any_run) {
        g.items_.push_back({Item::Kind::any_run, 0, false, {}});
      }
    } else if (c == '?') {
      g.items_.push_back({Item::Kind::any_one, 0, false, {}});
    } else if (c == '\\') {
      if (i + 1 >= p.size()) throw PatternError("glob pattern ends in an escape: " + g.text_);
      g.items_.push_back({Item::Kind::literal, p[++i], false, {}});
    } else if (c == '[') {
      // j scans the members while i stays on the '['. "[!a-c_]" gives a negated set with the
      // ranges a-c and _-_; a single member is stored as a range of one.
      Item set{Item::Kind::set, 0, false, {}};
      std::size_t j = i + 1;
      if (j < p.size() && (p[j] == '!' || p[j] == '^')) {
        set.negated = true;
        ++j;
      }
      bool closed = false;
      // Lets ']' be a member when it comes first, also after the negation sign: "[!]]" accepts any
      // character but ']'.
      bool first = true;
      while (j < p.size()) {
        char32_t lo = p[j];
        if (lo == ']' && !first) {
          closed = true;
          break;
        }
        first = false;
        if (lo == '\\') {
          // Leaves the loop with closed still false, so an escape at the end of the text is
          // reported as an unclosed set.
          if (++j >= p.size()) break;
          lo = p[j];
        }
        ++j;
        char32_t hi = lo;
        // Needs a member after the '-', so "[a-]" holds 'a' and '-'. Either end of a range may be
        // escaped.
        if (j + 1 < p.size() && p[j] == '-' && p[j + 1] != ']') {
          j += 1;
          hi = p[j];
          if (hi == '\\') {
            if (++j >= p.size()) break;
            hi = p[j];
          }
          ++j;
          if (hi < lo) throw PatternError("glob pattern has a reversed range: " + g.text_);
        }
        set.ranges.emplace_back(lo, hi);
      }
      if (!closed) throw PatternError("glob pattern has an unclosed '[': " + g.text_);
      g.items_.push_back(std::move(set));
      i = j;
    } else {
      g.items_.push_back({Item::Kind::literal, c, false, {}});
    }
  }
  return g;
}

bool GlobPattern::item_matches(const Item& item, char32_t c) const {
  switch (item.kind) {
    case Item::Kind::literal:
      return c == item.ch;
    case Item::Kind::any_one:
      return true;
    case Item::Kind::set: {
      bool in = false;
      for (const auto& [lo, hi] : item.ranges) in = in || (c >= lo && c <= hi);
      // Flips the answer for a negated set; an ordinary set returns the membership as it is.
      return in != item.negated;
    }
    case Item::Kind::any_run:
      break;
  }
  return false;
}

// For "*ab" against "aab", the star first takes nothing: 'a' matches, then 'b' fails on the second
// 'a'. The star grows to one character, matching restarts after it, and "ab" fits.
bool GlobPattern::matches(std::string_view label) const {
  // Greedy match that, on a mismatch, lets the most recent '*' take one more character:
  // O(pattern * label) in the worst case, never exponential.
  const std::u32string s = decode_utf8(label);
  std::size_t pi = 0, si = 0;
  std::optional<std::size_t> star_pi;
  std::size_t star_si = 0;
  while (si < s.size()) {
    if (pi < items_.size() && items_[pi].kind == Item::Kind::any_run) {
      star_pi = pi++;
      star_si = si;
    } else if (pi < items_.size() && item_matches(items_[pi], s[si])) {
      ++pi;
      ++si;
    } else if (star_pi) {
      pi = *star_pi + 1;
      si = ++star_si;
    } else {
      // No star has been passed, so there is nothing left to widen.
      return false;
    }
  }
  while (pi < items_.size() && items_[pi].kind == Item::Kind::any_run) ++pi;
  // Stars left over match the empty rest, whereas any other leftover item means that the label was
  // too short.
  return pi == items_.size();
}

// ===== URL patterns ======================================================================

namespace {

// These values index Init, the compiled components and the array of address fields in
// UrlPattern::matches, which lists its entries in this order. A change here has to be made there
// as well.
enum Comp : std::size_t {
  kProtocol,
  kUsername,
  kPassword,
  kHostname,
  kPort,
  kPathname,
  kSearch,
  kHash,
  kComponentCount
};

// --- Tokenizer --------------------------------------------------------------------------

enum class TokenType { open, close, regexp, name, ch, escaped_char, other_modifier, asterisk, end, invalid_char };

// index is where the token starts in the source, syntax characters included, while value leaves
// them out: for ":id" at position 5, index is 5 and value is "id". The constructor-string parser
// relies on index to cut out source text.
struct Token {
  TokenType type;
  std::size_t index;
  std::u32string value;
};

enum class Policy { strict, lenient };

// Raw-byte code points lie outside Unicode and are turned away before ICU is asked. Digits may
// continue a name but not start one, so ":80" is not a named group.
bool is_valid_name_code_point(char32_t c, bool first) {
  if (c == '$' || c == '_') return true;
  if (c >= kRawByteBase) return false;
  if (first) return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ID_START) != 0;
  return c == 0x200C || c == 0x200D || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ID_CONTINUE) != 0;
}

// index marks the start of the current token and next looks ahead of it; adding a token moves
// index forward. The list ends with an end token placed at the input's length, so it is not empty
// even for empty input, and both parsers depend on that.
std::vector<Token> tokenize(const std::u32string& in, Policy policy) {
  std::vector<Token> tokens;
  std::size_t index = 0;
  std::size_t next = 0;
  const auto add = [&](TokenType type, std::size_t next_pos, std::size_t value_pos, std::size_t value_len) {
    tokens.push_back({type, index, in.substr(value_pos, value_len)});
    index = next_pos;
  };
  const auto add_len = [&](TokenType type, std::size_t next_pos, std::size_t value_pos) {
    add(type, next_pos, value_pos, next_pos - value_pos);
  };
  const auto error = [&](std::size_t next_pos, std::size_t value_pos) {
    if (policy == Policy::strict) throw PatternError("invalid URL pattern syntax");
    add_len(TokenType::invalid_char, next_pos, value_pos);
  };

  while (index < in.size()) {
    next = index;
    char32_t c = in[next++];
    if (c == '*') {
      add_len(TokenType::asterisk, next, index);
      continue;
    }
    if (c == '+' || c == '?') {
      add_len(TokenType::other_modifier, next, index);
      continue;
    }
    if (c == '\\') {
      if (index == in.size() - 1) {
        error(next, index);
        continue;
      }
      // The value is the character after the backslash, while the token's index stays on the
      // backslash itself.
      const std::size_t escaped_index = next;
      ++next;
      add_len(TokenType::escaped_char, next, escaped_index);
      continue;
    }
    if (c == '{') {
      add_len(TokenType::open, next, index);
      continue;
    }
    if (c == '}') {
      add_len(TokenType::close, next, index);
      continue;
    }
    if (c == ':') {
      // name_pos moves past accepted characters alone, so the one that ends the name is left for
      // the next token. In ":id/x" the name is "id" and the '/' is read again.
      std::size_t name_pos = next;
      const std::size_t name_start = name_pos;
      while (name_pos < in.size()) {
        next = name_pos;
        c = in[next++];
        if (!is_valid_name_code_point(c, name_pos == name_start)) break;
        name_pos = next;
      }
      if (name_pos <= name_start) {
        error(name_start, index);
        continue;
      }
      add_len(TokenType::name, name_pos, name_start);
      continue;
    }
    // Scans to the matching ')'. The group must be ASCII, must not be empty or start with '?', and
    // may nest only groups that begin with "(?". Under the lenient policy a failure records the
    // '(' alone and scanning resumes right after it.
    if (c == '(') {
      int depth = 1;
      std::size_t regexp_pos = next;
      const std::size_t regexp_start = regexp_pos;
      bool failed = false;
      while (regexp_pos < in.size()) {
        next = regexp_pos;
        c = in[next++];
        if (c > 0x7F) {
          error(regexp_start, index);
          failed = true;
          break;
        }
        if (regexp_pos == regexp_start && c == '?') {
          error(regexp_start, index);
          failed = true;
          break;
        }
        // An escaped character is skipped as a pair, so "\)" neither closes the group nor changes
        // the depth.
        if (c == '\\') {
          if (regexp_pos == in.size() - 1) {
            error(regexp_start, index);
            failed = true;
            break;
          }
          c = in[next++];
          if (c > 0x7F) {
            error(regexp_start, index);
            failed = true;
            break;
          }
          regexp_pos = next;
          continue;
        }
        if (c == ')') {
          if (--depth == 0) {
            regexp_pos = next;
            break;
          }
        } else if (c == '(') {
          ++depth;
          // A '(' as the last character has no successor; testing for it here keeps the lookahead
          // below within the input.
          if (regexp_pos == in.size() - 1) {
            error(regexp_start, index);
            failed = true;
            break;
          }
          const std::size_t temporary = next;
          c = in[next++];
          if (c != '?') {
            error(regexp_start, index);
            failed = true;
            break;
          }
          // The '?' was only peeked at, so the next round reads it as an ordinary character.
          next = temporary;
        }
        regexp_pos = next;
      }
      if (failed) continue;
      if (depth != 0) {
        error(regexp_start, index);
        continue;
      }
      // regexp_pos is already past the closing ')', hence the 1 taken off. For "(ab)" at position
      // 0, the start is 1 and regexp_pos is 4, which leaves a length of 2.
      const std::size_t regexp_length = regexp_pos - regexp_start - 1;
      if (regexp_length == 0) {
        error(regexp_start, index);
        continue;
      }
      add(TokenType::regexp, regexp_pos, regexp_start, regexp_length);
      continue;
    }
    add_len(TokenType::ch, next, index);
  }
  // Both parsers detect the end of input by this token, not by running out of the list.
  add_len(TokenType::end, index, index);
  return tokens;
}

// --- Pattern parser ---------------------------------------------------------------------

enum class PartType { fixed_text, regexp, segment_wildcard, full_wildcard };
enum class Modifier { none, optional, zero_or_more, one_or_more };

// One step of a parsed component. Fixed text uses value and leaves name, prefix and suffix empty;
// a wildcard keeps the text around it in prefix and suffix, so that a modifier applies to them
// too.
struct Part {
  PartType type;
  std::string value;  // fixed text (canonical, UTF-8) or a regular expression
  Modifier modifier;
  std::u32string name;
  std::string prefix, suffix;  // canonical, UTF-8
};

// The delimiter is the character that a named group does not cross. The prefix is the character
// that joins the group right after it, so that in a path "/:id?" makes the slash optional together
// with the name.
struct Options {
  std::u32string delimiter;  // one code point or empty
  std::u32string prefix;     // one code point or empty
};

const Options kDefaultOptions{U"", U""};
const Options kHostnameOptions{U".", U""};
const Options kPathnameOptions{U"/", U"/"};

using Encoder = std::string (*)(const std::string&);

// The regular expressions that the standard writes for the two wildcards; a group written
// out as one of them means the wildcard itself.
std::u32string standard_segment_wildcard(const Options& options) {
  // This text is compared with what a pattern spells out and is not given to RE2. For a path it is
  // "[^\/]+?", for a hostname "[^\.]+?", and without a delimiter "[^]+?".
  std::u32string escaped;
  for (const char32_t c : options.delimiter) {
    if (std::u32string_view(U".+*?^${}()[]|/\\").find(c) != std::u32string_view::npos) {
      escaped += U'\\';
    }
    escaped += c;
  }
  return U"[^" + escaped + U"]+?";
}
const std::u32string kStandardFullWildcard = U".*";

// The same wildcard in a form RE2 accepts. RE2 has no empty negated class, so without a delimiter
// it becomes any character, with (?s:) letting the dot take a newline too.
std::string re2_segment_wildcard(const Options& options) {
  if (options.delimiter.empty()) return "(?s:.)+?";
  return "[^" + RE2::QuoteMeta(encode_utf8(options.delimiter)) + "]+?";
}
const std::string kRe2FullWildcard = "(?s:.)*";

// Turns the tokens of one component into parts. Adjacent plain text gathers in pending_, so that
// it is canonicalised as one piece, and is flushed before a group or at the end. An object serves
// for one parse, since the result is moved out and the position is not reset.
class PatternParser {
 public:
  PatternParser(const std::u32string& input, const Options& options, Encoder encode)
      : tokens_(tokenize(input, Policy::strict)),
        options_(options),
        encode_(encode),
        segment_wildcard_(standard_segment_wildcard(options)) {}

  // Each round tries a group with an optional character before it, then plain text, then a braced
  // group, then the end. For the path "/a/:id", '/' and 'a' go to pending_; the next '/' is
  // followed by a name, so it becomes that group's prefix. The parts are the fixed text "/a" and a
  // segment wildcard named "id".
  std::vector<Part> parse() {
    while (index_ < tokens_.size()) {
      const Token* char_token = try_consume(TokenType::ch);
      const Token* name_token = try_consume(TokenType::name);
      const Token* wildcard_token = try_consume_regexp_or_wildcard(name_token);
      if (name_token != nullptr || wildcard_token != nullptr) {
        std::u32string prefix;
        if (char_token != nullptr) prefix = char_token->value;
        // A character other than the configured prefix is ordinary text: in the path "/v:id", 'v'
        // joins pending_ and the group has no prefix.
        if (!prefix.empty() && prefix != options_.prefix) {
          pending_ += prefix;
          prefix.clear();
        }
        flush_pending();
        const Token* modifier_token = try_consume_modifier();
        add_part(prefix, name_token, wildcard_token, U"", modifier_token);
        continue;
      }
      const Token* fixed_token = char_token;
      if (fixed_token == nullptr) fixed_token = try_consume(TokenType::escaped_char);
      if (fixed_token != nullptr) {
        pending_ += fixed_token->value;
        continue;
      }
      if (try_consume(TokenType::open) != nullptr) {
        // Inside braces any text may serve as prefix or suffix, so "{-:id}?" makes the dash
        // optional along with the name.
        const std::u32string prefix = consume_text();
        const Token* group_name = try_consume(TokenType::name);
        const Token* group_wildcard = try_consume_regexp_or_wildcard(group_name);
        const std::u32string suffix = consume_text();
        // Braces do not nest: a second '{' is not text, so it ends up here and throws, as does a
        // second group.
        consume_required(TokenType::close);
        const Token* modifier_token = try_consume_modifier();
        add_part(prefix, group_name, group_wildcard, suffix, modifier_token);
        continue;
      }
      flush_pending();
      // Whatever token is left over, such as a stray '}' or a modifier with nothing before it,
      // fails here.
      consume_required(TokenType::end);
    }
    return std::move(parts_);
  }

 private:
  // The returned pointer stays valid because tokens_ is not changed after construction. When the
  // type differs, nothing is consumed, so callers can try one type after another.
  const Token* try_consume(TokenType type) {
    if (index_ >= tokens_.size() || tokens_[index_].type != type) return nullptr;
    return &tokens_[index_++];
  }
  const Token* try_consume_regexp_or_wildcard(const Token* name_token) {
    const Token* token = try_consume(TokenType::regexp);
    // After a name, '*' is left for try_consume_modifier: ":id*" repeats the named group, while a
    // bare "*" is a wildcard of its own.
    if (name_token == nullptr && token == nullptr) token = try_consume(TokenType::asterisk);
    return token;
  }
  const Token* try_consume_modifier() {
    const Token* token = try_consume(TokenType::other_modifier);
    if (token != nullptr) return token;
    // The tokenizer gives '*' its own type, so it has to be accepted separately here; in "**" the
    // second star is the modifier of the first.
    return try_consume(TokenType::asterisk);
  }
  void consume_required(TokenType type) {
    if (try_consume(type) == nullptr) throw PatternError("invalid URL pattern syntax");
  }
  std::u32string consume_text() {
    std::u32string result;
    for (;;) {
      const Token* token = try_consume(TokenType::ch);
      if (token == nullptr) token = try_consume(TokenType::escaped_char);
      if (token == nullptr) return result;
      result += token->value;
    }
  }
  std::string encode(const std::u32string& text) const { return encode_(encode_utf8(text)); }

  void flush_pending() {
    if (pending_.empty()) return;
    // Encoding may throw, which ends the whole compilation.
    std::string value = encode(pending_);
    pending_.clear();
    parts_.push_back({PartType::fixed_text, std::move(value), Modifier::none, U"", "", ""});
  }

  void add_part(const std::u32string& prefix, const Token* name_token, const Token* wildcard_token,
                const std::u32string& suffix, const Token* modifier_token) {
    Modifier modifier = Modifier::none;
    if (modifier_token != nullptr) {
      if (modifier_token->value == U"?") modifier = Modifier::optional;
      if (modifier_token->value == U"*") modifier = Modifier::zero_or_more;
      if (modifier_token->value == U"+") modifier = Modifier::one_or_more;
    }
    // Braces around plain text without a modifier mean nothing, so "{abc}" joins the surrounding
    // literal. consume_text has then taken all of the text as prefix, which leaves the suffix
    // empty.
    if (name_token == nullptr && wildcard_token == nullptr && modifier == Modifier::none) {
      pending_ += prefix;
      return;
    }
    flush_pending();
    if (name_token == nullptr && wildcard_token == nullptr) {
      // "{}?" repeats nothing and adds no part.
      if (prefix.empty()) return;
      parts_.push_back({PartType::fixed_text, encode(prefix), modifier, U"", "", ""});
      return;
    }
    std::u32string regexp_value;
    if (wildcard_token == nullptr) {
      regexp_value = segment_wildcard_;
    } else if (wildcard_token->type == TokenType::asterisk) {
      regexp_value = kStandardFullWildcard;
    } else {
      regexp_value = wildcard_token->value;
    }
    PartType type = PartType::regexp;
    // A group written out as a wildcard counts as that wildcard, so "(.*)" means the same as "*".
    // Other expressions keep the regexp type and are refused below.
    if (regexp_value == segment_wildcard_) {
      type = PartType::segment_wildcard;
      regexp_value.clear();
    } else if (regexp_value == kStandardFullWildcard) {
      type = PartType::full_wildcard;
      regexp_value.clear();
    }
    if (type == PartType::regexp) {
      // Their dialect is not RE2's; refusing them keeps a pattern from meaning something
      // other than what its author read.
      throw PatternError("regular-expression groups are not supported in URL patterns");
    }
    std::u32string name;
    if (name_token != nullptr) {
      name = name_token->value;
    } else {
      // Unnamed groups are numbered from 0. A written name cannot start with a digit, so the two
      // kinds do not collide.
      const std::string number = std::to_string(next_numeric_name_++);
      name.assign(number.begin(), number.end());
    }
    for (const auto& part : parts_) {
      if (part.name == name) throw PatternError("URL pattern repeats a group name");
    }
    parts_.push_back({type, encode_utf8(regexp_value), modifier, std::move(name), encode(prefix), encode(suffix)});
  }

  std::vector<Token> tokens_;
  Options options_;
  Encoder encode_;
  std::u32string segment_wildcard_;
  std::vector<Part> parts_;
  std::u32string pending_;
  std::size_t index_ = 0;
  std::size_t next_numeric_name_ = 0;
};

std::string modifier_text(Modifier m) {
  switch (m) {
    case Modifier::none:
      return "";
    case Modifier::optional:
      return "?";
    case Modifier::zero_or_more:
      return "*";
    case Modifier::one_or_more:
      return "+";
  }
  return "";
}

// Joins the parts into one expression anchored at both ends. Literal text is quoted, so a '.' in a
// hostname matches just a dot. The path "/a/:id" gives, leaving out the quoting backslashes,
// ^/a(?:/([^/]+?))$.
std::string generate_regexp(const std::vector<Part>& parts, const Options& options) {
  std::string result = "^";
  for (const auto& part : parts) {
    const std::string mod = modifier_text(part.modifier);
    if (part.type == PartType::fixed_text) {
      if (part.modifier == Modifier::none) {
        result += RE2::QuoteMeta(part.value);
      } else {
        result += "(?:" + RE2::QuoteMeta(part.value) + ")" + mod;
      }
      continue;
    }
    const std::string value =
        part.type == PartType::segment_wildcard ? re2_segment_wildcard(options) : kRe2FullWildcard;
    const std::string prefix = RE2::QuoteMeta(part.prefix);
    const std::string suffix = RE2::QuoteMeta(part.suffix);
    const bool single = part.modifier == Modifier::none || part.modifier == Modifier::optional;
    if (part.prefix.empty() && part.suffix.empty()) {
      if (single) {
        result += "(" + value + ")" + mod;
      } else {
        // The repetition sits inside the capture, so the group covers the whole repeated run and
        // not just its last round.
        result += "((?:" + value + ")" + mod + ")";
      }
      continue;
    }
    if (single) {
      result += "(?:" + prefix + "(" + value + ")" + suffix + ")" + mod;
      continue;
    }
    // Further rounds must be separated by suffix and prefix. For "/:p+" the expression is a slash,
    // one segment, then any number of slash-and-segment pairs, so "/a/b" matches and "/a//b" does
    // not. The '?' added for zero_or_more lets the whole run be absent.
    result += "(?:" + prefix + "((?:" + value + ")(?:" + suffix + prefix + "(?:" + value + "))*)" + suffix + ")";
    if (part.modifier == Modifier::zero_or_more) result += "?";
  }
  return result + "$";
}

// --- Canonicalisation of the literal text of each component -----------------------------

std::string canonicalize_protocol(const std::string& value) {
  // Each literal piece is checked on its own, so a piece that follows a group must start with a
  // letter as well. Letters are lowered: "HTTPS" becomes "https".
  if (value.empty()) return value;
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    const bool ok =
        i == 0 ? is_ascii_alpha(c) : (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.');
    if (!ok) throw PatternError("invalid protocol in URL pattern: " + value);
    out += lower(static_cast<char>(c));
  }
  return out;
}

std::string canonicalize_userinfo(const std::string& value) {
  return url_detail::percent_encode(value, url_detail::EncodeSet::userinfo);
}

std::string canonicalize_hostname(const std::string& value) {
  if (value.empty()) return value;
  // Text that would end the host in an address makes the literal mean less than it says;
  // refuse it instead of silently keeping only its start.
  if (value.find_first_of(":/?#\\") != std::string::npos) {
    throw PatternError("invalid hostname in URL pattern: " + value);
  }
  auto host = url_detail::parse_host(value, false);
  if (!host) throw PatternError("invalid hostname in URL pattern: " + value);
  return *host;
}

// A literal piece such as "[2001:" in front of a wildcard is no complete address, so the
// characters are checked one by one instead of parsing a host. Hexadecimal digits are lowered; a
// dot is refused, and with it a dotted IPv4 ending.
std::string canonicalize_ipv6_hostname(const std::string& value) {
  std::string out;
  for (const char c : value) {
    if (!is_ascii_hex(static_cast<unsigned char>(c)) && c != '[' && c != ']' && c != ':') {
      throw PatternError("invalid IPv6 hostname in URL pattern: " + value);
    }
    out += lower(c);
  }
  return out;
}

std::string canonicalize_port(const std::string& value) {
  if (value.empty()) return value;
  std::uint32_t port = 0;
  for (const char c : value) {
    if (!is_ascii_digit(static_cast<unsigned char>(c))) {
      throw PatternError("invalid port in URL pattern: " + value);
    }
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing after each digit keeps the number from overflowing however long the text is. Leading
    // zeros vanish on the way out: "0080" becomes "80".
    if (port > 65535) throw PatternError("invalid port in URL pattern: " + value);
  }
  return std::to_string(port);
}

std::string canonicalize_pathname(const std::string& value) {
  if (value.empty()) return value;
  // A piece that does not start with '/' is canonicalised as the rest of a segment, so that a
  // leading "." or ".." is not taken for a whole dot segment.
  const bool leading_slash = value[0] == '/';
  // The added "/-" makes the piece part of a segment and is cut off again at the end. For "b/../c"
  // the parser sees "/-b/../c" and returns "/c"; the marker is gone, so the piece is refused.
  const std::string path = url_detail::parse_path(leading_slash ? value : "/-" + value, true);
  if (leading_slash) return path;
  // "..": the piece would remove text that comes before it in the pattern, which a literal
  // cannot do; refuse it rather than let the literal vanish.
  if (path.compare(0, 2, "/-") != 0) {
    throw PatternError("path text in URL pattern climbs out of its segment: " + value);
  }
  return path.substr(2);
}

std::string canonicalize_opaque_pathname(const std::string& value) {
  return url_detail::percent_encode(value, url_detail::EncodeSet::c0_control);
}

std::string canonicalize_search(const std::string& value) {
  return url_detail::percent_encode(value, url_detail::EncodeSet::special_query);
}

std::string canonicalize_hash(const std::string& value) {
  return url_detail::percent_encode(value, url_detail::EncodeSet::fragment);
}

// Decides on the hostname encoder before anything is tokenized, so the raw text is examined:
// "[::1]", "{[::1]}" and an escaped bracket all count.
bool is_ipv6_address_pattern(const std::u32string& s) {
  if (s.size() < 2) return false;
  return s[0] == '[' || ((s[0] == '{' || s[0] == '\\') && s[1] == '[');
}

}  // namespace

// ===== Compiled component ================================================================

class UrlPattern::Component {
 public:
  // Parses and canonicalises one component, then picks the cheapest way to match it. An empty
  // pattern has no parts and matches the empty value alone, while "*" matches anything, including
  // an empty value.
  Component(const std::u32string& input, Encoder encode, const Options& options) {
    const std::vector<Part> parts = PatternParser(input, options, encode).parse();
    // The common shapes, a plain text and a lone "*", need no regular expression.
    if (parts.empty()) {
      kind_ = Kind::exact;
      return;
    }
    if (parts.size() == 1 && parts[0].modifier == Modifier::none) {
      if (parts[0].type == PartType::fixed_text) {
        kind_ = Kind::exact;
        exact_ = parts[0].value;
        return;
      }
      if (parts[0].type == PartType::full_wildcard && parts[0].prefix.empty() && parts[0].suffix.empty()) {
        kind_ = Kind::any;
        return;
      }
    }
    RE2::Options re_options;
    // Logging is off because a failure is reported through the exception below.
    re_options.set_log_errors(false);
    re_options.set_case_sensitive(true);
    regexp_ = std::make_unique<RE2>(generate_regexp(parts, options), re_options);
    if (!regexp_->ok()) throw PatternError("URL pattern does not compile: " + regexp_->error());
  }

  bool matches(std::string_view value) const {
    switch (kind_) {
      case Kind::any:
        return true;
      case Kind::exact:
        return value == exact_;
      case Kind::regexp:
        // The whole value has to match, not a part of it.
        return RE2::FullMatch(value, *regexp_);
    }
    return false;
  }

  // Tries the scheme names against the compiled pattern instead of comparing its text, so
  // "http{s}?" and "*" count as special too.
  bool matches_special_scheme() const {
    for (const char* scheme : {"ftp", "file", "http", "https", "ws", "wss"}) {
      if (matches(scheme)) return true;
    }
    return false;
  }

 private:
  enum class Kind { any, exact, regexp };
  Kind kind_ = Kind::regexp;
  std::string exact_;
  std::unique_ptr<RE2> regexp_;
};

namespace {

using Component = UrlPattern::Component;
using Init = std::array<std::optional<std::u32string>, kComponentCount>;

// Splits a constructor string into components, as the standard's constructor-string parser.
class ConstructorStringParser {
 public:
  explicit ConstructorStringParser(const std::u32string& input)
      : input_(input), tokens_(tokenize(input, Policy::lenient)) {}

  Init parse() {
    while (index_ < tokens_.size()) {
      increment_ = 1;
      if (tokens_[index_].type == TokenType::end) {
        // No ':' was found, so the text is read as a bare fragment, query or path. compile() then
        // rejects it for having no protocol.
        if (state_ == State::init) {
          rewind();
          if (is_hash_prefix()) {
            change_state(State::hash, 1);
          } else if (is_search_prefix()) {
            change_state(State::search, 1);
          } else {
            change_state(State::pathname, 0);
          }
          index_ += increment_;
          continue;
        }
        if (state_ == State::authority) {
          rewind_and_set(State::hostname);
          index_ += increment_;
          continue;
        }
        change_state(State::done, 0);
        break;
      }
      if (tokens_[index_].type == TokenType::open) {
        ++group_depth_;
        index_ += increment_;
        continue;
      }
      // Within braces no character divides components, so the '/' in "{/a}?" starts no path. The
      // closing brace itself goes on to step(), where it matches no case.
      if (group_depth_ > 0) {
        if (tokens_[index_].type == TokenType::close) {
          --group_depth_;
        } else {
          index_ += increment_;
          continue;
        }
      }
      step();
      index_ += increment_;
    }
    if (result_[kHostname] && !result_[kPort]) result_[kPort] = U"";
    return result_;
  }

 private:
  // While in authority it is still open whether the text holds credentials or a host; an '@' or
  // the first character after the host decides, and the text is then scanned again.
  enum class State { init, protocol, authority, username, password, hostname, port, pathname, search, hash, done };

  void step() {
    switch (state_) {
      case State::init:
        if (is_char(index_, ':')) rewind_and_set(State::protocol);
        break;
      case State::protocol:
        if (is_char(index_, ':')) {
          compute_protocol_matches_special_scheme();
          State next = State::pathname;
          std::size_t skip = 1;
          // With "//" after the colon three tokens are skipped, without it one. A special scheme
          // still expects a host in that case; for other schemes the rest is the path.
          if (is_char(index_ + 1, '/') && is_char(index_ + 2, '/')) {
            next = State::authority;
            skip = 3;
          } else if (protocol_special_) {
            next = State::authority;
          }
          change_state(next, skip);
        }
        break;
      case State::authority:
        if (is_char(index_, '@')) {
          rewind_and_set(State::username);
        } else if (is_char(index_, '/') || is_search_prefix() || is_hash_prefix()) {
          rewind_and_set(State::hostname);
        }
        break;
      case State::username:
        if (is_char(index_, ':')) {
          change_state(State::password, 1);
        } else if (is_char(index_, '@')) {
          change_state(State::hostname, 1);
        }
        break;
      case State::password:
        if (is_char(index_, '@')) change_state(State::hostname, 1);
        break;
      case State::hostname:
        // Colons between brackets belong to an IPv6 address: in "[::1]:80" just the last one
        // starts the port.
        if (is_char(index_, '[')) {
          ++ipv6_depth_;
        } else if (is_char(index_, ']')) {
          --ipv6_depth_;
        } else if (is_char(index_, ':') && ipv6_depth_ == 0) {
          change_state(State::port, 1);
        } else if (is_char(index_, '/')) {
          // Nothing is skipped here, as the '/' is part of the path, whereas ':', '?' and '#' are
          // separators and are stepped over.
          change_state(State::pathname, 0);
        } else if (is_search_prefix()) {
          change_state(State::search, 1);
        } else if (is_hash_prefix()) {
          change_state(State::hash, 1);
        }
        break;
      case State::port:
        if (is_char(index_, '/')) {
          change_state(State::pathname, 0);
        } else if (is_search_prefix()) {
          change_state(State::search, 1);
        } else if (is_hash_prefix()) {
          change_state(State::hash, 1);
        }
        break;
      case State::pathname:
        if (is_search_prefix()) {
          change_state(State::search, 1);
        } else if (is_hash_prefix()) {
          change_state(State::hash, 1);
        }
        break;
      case State::search:
        if (is_hash_prefix()) change_state(State::hash, 1);
        break;
      case State::hash:
      case State::done:
        break;
    }
  }

  // Lookahead past the end yields the end token, so callers may test index_ + 1 and index_ + 2
  // without a bounds check.
  const Token& safe_token(std::size_t i) const { return i < tokens_.size() ? tokens_[i] : tokens_.back(); }

  // A character that the pattern syntax does not claim: plain, escaped or invalid.
  bool is_char(std::size_t i, char32_t c) const {
    const Token& t = safe_token(i);
    if (t.value.size() != 1 || t.value[0] != c) return false;
    return t.type == TokenType::ch || t.type == TokenType::escaped_char || t.type == TokenType::invalid_char;
  }
  bool is_hash_prefix() const { return is_char(index_, '#'); }
  bool is_search_prefix() const {
    if (is_char(index_, '?')) return true;
    const Token& t = safe_token(index_);
    if (t.value != U"?") return false;
    if (index_ == 0) return true;
    // A '?' after a name, a group or a wildcard is a modifier, and elsewhere it starts the query:
    // "/:id?" has an optional name, "/a?x" has the query "x". After a wildcard the query mark has
    // to be escaped, which the first test above accepts.
    const TokenType prev = safe_token(index_ - 1).type;
    return !(prev == TokenType::name || prev == TokenType::regexp || prev == TokenType::close ||
             prev == TokenType::asterisk);
  }

  // Cuts from the source text and not from token values, so braces, escapes and names survive for
  // the strict tokenizing that each component goes through later.
  std::u32string component_string() const {
    const std::size_t start = safe_token(component_start_).index;
    const std::size_t end = tokens_[index_].index;
    return input_.substr(start, end - start);
  }

  static std::optional<Comp> component_of(State s) {
    switch (s) {
      case State::protocol:
        return kProtocol;
      case State::username:
        return kUsername;
      case State::password:
        return kPassword;
      case State::hostname:
        return kHostname;
      case State::port:
        return kPort;
      case State::pathname:
        return kPathname;
      case State::search:
        return kSearch;
      case State::hash:
        return kHash;
      default:
        return std::nullopt;
    }
  }

  void change_state(State next, std::size_t skip) {
    if (const auto comp = component_of(state_)) result_[*comp] = component_string();
    if (state_ != State::init && next != State::done) {
      const bool before_host = state_ == State::protocol || state_ == State::authority || state_ == State::username ||
                               state_ == State::password;
      const bool before_path = before_host || state_ == State::hostname || state_ == State::port;
      const bool before_search = before_path || state_ == State::pathname;
      if (before_host &&
          (next == State::port || next == State::pathname || next == State::search || next == State::hash) &&
          !result_[kHostname]) {
        result_[kHostname] = U"";
      }
      if (before_path && (next == State::search || next == State::hash) && !result_[kPathname]) {
        result_[kPathname] = protocol_special_ ? U"/" : U"";
      }
      if (before_search && next == State::hash && !result_[kSearch]) result_[kSearch] = U"";
    }
    state_ = next;
    index_ += skip;
    component_start_ = index_;
    increment_ = 0;
  }

  void rewind() {
    index_ = component_start_;
    increment_ = 0;
  }
  // Unlike change_state, this stores nothing: the same text is about to be read again under
  // another state.
  void rewind_and_set(State s) {
    rewind();
    state_ = s;
  }

  void compute_protocol_matches_special_scheme() {
    // Compiled as a component because the protocol may itself be a pattern, as in "http{s}?://h".
    // A malformed one throws at this point.
    const Component protocol(component_string(), canonicalize_protocol, kDefaultOptions);
    protocol_special_ = protocol.matches_special_scheme();
  }

  // A reference, so the input has to outlive the parser.
  const std::u32string& input_;
  std::vector<Token> tokens_;
  Init result_;
  std::size_t component_start_ = 0;
  std::size_t index_ = 0;
  std::size_t increment_ = 1;
  int group_depth_ = 0;
  int ipv6_depth_ = 0;
  bool protocol_special_ = false;
  State state_ = State::init;
};

bool all_digits(std::u32string_view s) {
  if (s.empty()) return false;
  for (const char32_t c : s) {
    if (!is_ascii_digit(c)) return false;
  }
  return true;
}

}  // namespace

// The order of steps matters: the text is split, gaps are widened to "*", a default port is
// dropped, and then the components are compiled from the final texts.
UrlPattern UrlPattern::compile(std::string_view text) {
  UrlPattern pattern;
  pattern.text_ = std::string(text);
  const std::u32string input = decode_utf8(text);
  Init init = ConstructorStringParser(input).parse();
  if (!init[kProtocol]) throw PatternError("URL pattern has no protocol: " + pattern.text_);

  // Prefix and suffix characters that belong to the address syntax, not to the component.
  std::u32string& protocol = *init[kProtocol];
  if (!protocol.empty() && protocol.back() == ':') protocol.pop_back();
  if (init[kSearch] && !init[kSearch]->empty() && init[kSearch]->front() == '?') {
    init[kSearch]->erase(0, 1);
  }
  if (init[kHash] && !init[kHash]->empty() && init[kHash]->front() == '#') {
    init[kHash]->erase(0, 1);
  }

  // A pattern that names an origin and nothing after it is about the origin: any path, query
  // and fragment.
  if (!init[kPathname] || init[kPathname]->empty() || *init[kPathname] == U"/") {
    init[kPathname] = U"*";
  }
  if (!init[kSearch] || init[kSearch]->empty()) init[kSearch] = U"*";
  if (!init[kHash] || init[kHash]->empty()) init[kHash] = U"*";
  // Fills what the splitting left unset, such as the user name and password, so a pattern without
  // them does not restrict them.
  for (auto& component : init) {
    if (!component) component = U"*";
  }

  // "http://h:80" is "http://h": addresses never carry their scheme's default port.
  std::string protocol_text;
  for (const char32_t c : protocol) {
    // Code points above ASCII get a placeholder, since narrowing them to a char could produce the
    // letters of a real scheme.
    protocol_text += c < 0x80 ? lower(static_cast<char>(c)) : '\x7f';
  }
  if (const auto port = url_detail::default_port(protocol_text);
      port && all_digits(*init[kPort]) && init[kPort]->size() <= 5) {
    std::uint32_t value = 0;
    for (const char32_t c : *init[kPort]) value = value * 10 + (c - '0');
    if (value == *port) init[kPort] = U"";
  }

  auto& c = pattern.components_;
  const auto protocol_component =
      std::make_shared<const Component>(*init[kProtocol], canonicalize_protocol, kDefaultOptions);
  c[kProtocol] = protocol_component;
  c[kUsername] = std::make_shared<const Component>(*init[kUsername], canonicalize_userinfo, kDefaultOptions);
  c[kPassword] = std::make_shared<const Component>(*init[kPassword], canonicalize_userinfo, kDefaultOptions);
  c[kHostname] = std::make_shared<const Component>(
      *init[kHostname], is_ipv6_address_pattern(*init[kHostname]) ? canonicalize_ipv6_hostname : canonicalize_hostname,
      kHostnameOptions);
  c[kPort] = std::make_shared<const Component>(*init[kPort], canonicalize_port, kDefaultOptions);
  // Special schemes have paths made of segments, so names stop at '/' and dot segments are
  // resolved. For other schemes the path is one opaque text with no delimiter.
  if (protocol_component->matches_special_scheme()) {
    c[kPathname] = std::make_shared<const Component>(*init[kPathname], canonicalize_pathname, kPathnameOptions);
  } else {
    c[kPathname] = std::make_shared<const Component>(*init[kPathname], canonicalize_opaque_pathname, kDefaultOptions);
  }
  c[kSearch] = std::make_shared<const Component>(*init[kSearch], canonicalize_search, kDefaultOptions);
  c[kHash] = std::make_shared<const Component>(*init[kHash], canonicalize_hash, kDefaultOptions);
  return pattern;
}

bool UrlPattern::matches(const Url& url) const {
  // Listed in the order of Comp. An absent port, query or fragment is compared as empty text,
  // which is why an empty component pattern matches it.
  const std::array<std::string, kComponentCount> values = {
      url.scheme,
      url.username,
      url.password,
      url.host,
      url.port ? std::to_string(*url.port) : std::string(),
      url.path,
      url.query.value_or(""),
      url.fragment.value_or(""),
  };
  for (std::size_t i = 0; i < kComponentCount; ++i) {
    // A pattern whose components were not filled in matches nothing.
    if (!components_[i] || !components_[i]->matches(values[i])) return false;
  }
  return true;
}

bool UrlPattern::matches(std::string_view href) const {
  const auto url = parse_url(href);
  return url && matches(*url);
}

}  // namespace dornix::web
