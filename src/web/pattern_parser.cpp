// URLPattern Standard, Parsing (https://urlpattern.spec.whatwg.org/#parsing): the pattern text of
// one component into its part list, literal text canonicalised by the component's encoding
// callback.

#include "web/pattern_internal.hpp"

#include <utility>

namespace dornix::web::pattern_detail {

namespace {

// URLPattern Standard, generate a segment wildcard regexp
// (https://urlpattern.spec.whatwg.org/#generate-a-segment-wildcard-regexp), with escape a regexp
// string (https://urlpattern.spec.whatwg.org/#escape-a-regexp-string). Written in the standard's
// own dialect: the parser only compares with it, to see a group that means the same as ":name".
std::u32string standard_segment_wildcard(const Options& options) {
  std::u32string escaped;
  for (const char32_t c : options.delimiter) {
    if (std::u32string_view(U".+*?^${}()[]|/\\").find(c) != std::u32string_view::npos) {
      escaped += U'\\';
    }
    escaped += c;
  }
  return U"[^" + escaped + U"]+?";
}

// URLPattern Standard, full wildcard regexp value
// (https://urlpattern.spec.whatwg.org/#full-wildcard-regexp-value).
const std::u32string kStandardFullWildcard = U".*";

// URLPattern Standard, pattern parser (https://urlpattern.spec.whatwg.org/#pattern-parser).
class PatternParser {
 public:
  // Steps 1 and 2 of parse a pattern string.
  PatternParser(const std::u32string& input, const Options& options, Encoder encode)
      : tokens_(tokenize(input, Policy::Strict)),
        options_(options),
        encode_(encode),
        segment_wildcard_(standard_segment_wildcard(options)) {}

  // Steps 3 and 4 of parse a pattern string.
  std::vector<Part> parse() {
    while (index_ < tokens_.size()) {
      // 3.1.-3.3.
      const Token* char_token = try_consume(TokenType::Char);
      const Token* name_token = try_consume(TokenType::Name);
      const Token* wildcard_token = try_consume_regexp_or_wildcard(name_token);
      // 3.4. A name or wildcard, with the character before it as a possible prefix.
      if (name_token != nullptr || wildcard_token != nullptr) {
        std::u32string prefix;
        if (char_token != nullptr) prefix = char_token->value;
        if (!prefix.empty() && prefix != options_.prefix) {
          pending_ += prefix;
          prefix.clear();
        }
        flush_pending();
        const Token* modifier_token = try_consume_modifier();
        add_part(prefix, name_token, wildcard_token, U"", modifier_token);
        continue;
      }
      // 3.5.-3.7. Fixed text collects until something else comes.
      const Token* fixed_token = char_token;
      if (fixed_token == nullptr) fixed_token = try_consume(TokenType::EscapedChar);
      if (fixed_token != nullptr) {
        pending_ += fixed_token->value;
        continue;
      }
      // 3.8.-3.9. A group "{prefix name-or-wildcard suffix}" and its modifier.
      if (try_consume(TokenType::Open) != nullptr) {
        const std::u32string prefix = consume_text();
        const Token* group_name = try_consume(TokenType::Name);
        const Token* group_wildcard = try_consume_regexp_or_wildcard(group_name);
        const std::u32string suffix = consume_text();
        consume_required(TokenType::Close);
        const Token* modifier_token = try_consume_modifier();
        add_part(prefix, group_name, group_wildcard, suffix, modifier_token);
        continue;
      }
      // 3.10.-3.11.
      flush_pending();
      consume_required(TokenType::End);
    }
    return std::move(parts_);
  }

 private:
  // try to consume a token (https://urlpattern.spec.whatwg.org/#try-to-consume-a-token).
  const Token* try_consume(TokenType type) {
    if (index_ >= tokens_.size() || tokens_[index_].type != type) return nullptr;
    return &tokens_[index_++];
  }
  // try to consume a regexp or wildcard token
  // (https://urlpattern.spec.whatwg.org/#try-to-consume-a-regexp-or-wildcard-token).
  const Token* try_consume_regexp_or_wildcard(const Token* name_token) {
    const Token* token = try_consume(TokenType::Regexp);
    if (name_token == nullptr && token == nullptr) token = try_consume(TokenType::Asterisk);
    return token;
  }
  // try to consume a modifier token (https://urlpattern.spec.whatwg.org/#try-to-consume-a-modifier-token).
  const Token* try_consume_modifier() {
    const Token* token = try_consume(TokenType::OtherModifier);
    if (token != nullptr) return token;
    return try_consume(TokenType::Asterisk);
  }
  // consume a required token (https://urlpattern.spec.whatwg.org/#consume-a-required-token).
  void consume_required(TokenType type) {
    if (try_consume(type) == nullptr) throw PatternError("invalid URL pattern syntax");
  }
  // consume text (https://urlpattern.spec.whatwg.org/#consume-text).
  std::u32string consume_text() {
    std::u32string result;
    for (;;) {
      const Token* token = try_consume(TokenType::Char);
      if (token == nullptr) token = try_consume(TokenType::EscapedChar);
      if (token == nullptr) return result;
      result += token->value;
    }
  }
  std::string encode(const std::u32string& text) const { return encode_(encode_utf8(text)); }

  // maybe add a part from the pending fixed value
  // (https://urlpattern.spec.whatwg.org/#maybe-add-a-part-from-the-pending-fixed-value).
  void flush_pending() {
    if (pending_.empty()) return;
    std::string value = encode(pending_);
    pending_.clear();
    parts_.push_back({PartType::FixedText, std::move(value), Modifier::None, U"", "", ""});
  }

  // add a part (https://urlpattern.spec.whatwg.org/#add-a-part).
  void add_part(const std::u32string& prefix, const Token* name_token, const Token* wildcard_token,
                const std::u32string& suffix, const Token* modifier_token) {
    // 1.-2.
    Modifier modifier = Modifier::None;
    if (modifier_token != nullptr) {
      if (modifier_token->value == U"?") modifier = Modifier::Optional;
      if (modifier_token->value == U"*") modifier = Modifier::ZeroOrMore;
      if (modifier_token->value == U"+") modifier = Modifier::OneOrMore;
    }
    // 3. Plain text stays pending.
    if (name_token == nullptr && wildcard_token == nullptr && modifier == Modifier::None) {
      pending_ += prefix;
      return;
    }
    // 4.
    flush_pending();
    // 5. Fixed text with a modifier.
    if (name_token == nullptr && wildcard_token == nullptr) {
      if (prefix.empty()) return;
      parts_.push_back({PartType::FixedText, encode(prefix), modifier, U"", "", ""});
      return;
    }
    // 6.-9.
    std::u32string regexp_value;
    if (wildcard_token == nullptr) {
      regexp_value = segment_wildcard_;
    } else if (wildcard_token->type == TokenType::Asterisk) {
      regexp_value = kStandardFullWildcard;
    } else {
      regexp_value = wildcard_token->value;
    }
    // 10.-12. A group written out as one of the two wildcards is that wildcard.
    PartType type = PartType::Regexp;
    if (regexp_value == segment_wildcard_) {
      type = PartType::SegmentWildcard;
      regexp_value.clear();
    } else if (regexp_value == kStandardFullWildcard) {
      type = PartType::FullWildcard;
      regexp_value.clear();
    }
    if (type == PartType::Regexp) {
      // Departure from the standard: regular-expression groups are refused. Their dialect is
      // not RE2's; refusing them keeps a pattern from meaning something other than what its
      // author read.
      throw PatternError("regular-expression groups are not supported in URL patterns");
    }
    // 13.-15.
    std::u32string name;
    if (name_token != nullptr) {
      name = name_token->value;
    } else {
      const std::string number = std::to_string(next_numeric_name_++);
      name.assign(number.begin(), number.end());
    }
    // 16. is a duplicate name (https://urlpattern.spec.whatwg.org/#is-a-duplicate-name).
    for (const auto& part : parts_) {
      if (part.name == name) throw PatternError("URL pattern repeats a group name");
    }
    // 17.-20.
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

}  // namespace

// URLPattern Standard, parse a pattern string (https://urlpattern.spec.whatwg.org/#parse-a-pattern-string).
std::vector<Part> parse_pattern_string(const std::u32string& input, const Options& options, Encoder encode) {
  return PatternParser(input, options, encode).parse();
}

}  // namespace dornix::web::pattern_detail
