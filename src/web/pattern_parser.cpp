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
      // 3.1. "Let char token be the result of running try to consume a token given parser and "char"." 3.2. "Let
      // name token be the result of running try to consume a token given parser and "name"." 3.3. "Let regexp or
      // wildcard token be the result of running try to consume a regexp or wildcard token given parser and name
      // token."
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
      // 3.5. "Let fixed token be char token." 3.6. "If fixed token is null, then set fixed token to the result of
      // running try to consume a token given parser and "escaped-char"." 3.7. "If fixed token is not null": "Append
      // fixed token's value to parser's pending fixed value." "Continue." Fixed text collects until something
      // else comes.
      const Token* fixed_token = char_token;
      if (fixed_token == nullptr) fixed_token = try_consume(TokenType::EscapedChar);
      if (fixed_token != nullptr) {
        pending_ += fixed_token->value;
        continue;
      }
      // 3.8. "Let open token be the result of running try to consume a token given parser and "open"." 3.9. "If open
      // token is not null": the prefix by consume text, a name token, a regexp or wildcard token, the suffix by
      // consume text, "Run consume a required token given parser and "close"", a modifier token, then add a part.
      // A group "{prefix name-or-wildcard suffix}" and its modifier.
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
      // 3.10. "Run maybe add a part from the pending fixed value given parser." 3.11. "Run consume a required token
      // given parser and "end"."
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
    // 1. "Let modifier be "none"." 2. "If modifier token is not null": "?" is "optional", "*" is "zero-or-more", "+"
    // is "one-or-more".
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
    // 6. "Let regexp value be the empty string." 7. "If regexp or wildcard token is null, then set regexp value to
    // parser's segment wildcard regexp." 8. "Otherwise if regexp or wildcard token's type is "asterisk", then set
    // regexp value to the full wildcard regexp value." 9. "Otherwise set regexp value to regexp or wildcard token's
    // value."
    std::u32string regexp_value;
    if (wildcard_token == nullptr) {
      regexp_value = segment_wildcard_;
    } else if (wildcard_token->type == TokenType::Asterisk) {
      regexp_value = kStandardFullWildcard;
    } else {
      regexp_value = wildcard_token->value;
    }
    // 10. "Let type be "regexp"." 11. "If regexp value is parser's segment wildcard regexp": "Set type to
    // "segment-wildcard"." "Set regexp value to the empty string." 12. "Otherwise if regexp value is the full
    // wildcard regexp value": the same with "full-wildcard". A group written out as one of the two wildcards is
    // that wildcard.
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
    // 13. "Let name be the empty string." 14. "If name token is not null, then set name to name token's value."
    // 15. "Otherwise if regexp or wildcard token is not null": "Set name to parser's next numeric name, serialized."
    // "Increment parser's next numeric name by 1."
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
    // 17. "Let encoded prefix be the result of running parser's encoding callback given prefix." 18. The same for
    // the suffix. 19. "Let part be a new part whose type is type, value is regexp value, modifier is modifier, name
    // is name, prefix is encoded prefix, and suffix is encoded suffix." 20. "Append part to parser's part list."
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
