// URLPattern Standard, Tokenizing (https://urlpattern.spec.whatwg.org/#tokenizing): pattern text
// into tokens, for the pattern-string parser (strict) and the constructor-string parser
// (lenient).

#include "web/pattern_internal.hpp"

#include <unicode/uchar.h>

namespace dornix::web::pattern_detail {

namespace {

// URLPattern Standard, is a valid name code point
// (https://urlpattern.spec.whatwg.org/#is-a-valid-name-code-point): IdentifierStart for the
// first code point of a name, IdentifierPart for the others.
bool is_valid_name_code_point(char32_t c, bool first) {
  if (c == '$' || c == '_') return true;
  if (c >= kRawByteBase) return false;  // a byte that is not UTF-8 is never part of a name
  if (first) return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ID_START) != 0;
  return c == 0x200C || c == 0x200D || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ID_CONTINUE) != 0;
}

}  // namespace

// URLPattern Standard, tokenize (https://urlpattern.spec.whatwg.org/#tokenize). `index` is the
// tokenizer's index, `next` its next index; the code point is read into `c`.
std::vector<Token> tokenize(const std::u32string& in, Policy policy) {
  std::vector<Token> tokens;
  std::size_t index = 0;
  std::size_t next = 0;
  // add a token (https://urlpattern.spec.whatwg.org/#add-a-token).
  const auto add = [&](TokenType type, std::size_t next_pos, std::size_t value_pos, std::size_t value_len) {
    tokens.push_back({type, index, in.substr(value_pos, value_len)});
    index = next_pos;
  };
  // add a token with default length (https://urlpattern.spec.whatwg.org/#add-a-token-with-default-length).
  const auto add_len = [&](TokenType type, std::size_t next_pos, std::size_t value_pos) {
    add(type, next_pos, value_pos, next_pos - value_pos);
  };
  // process a tokenizing error (https://urlpattern.spec.whatwg.org/#process-a-tokenizing-error).
  const auto error = [&](std::size_t next_pos, std::size_t value_pos) {
    if (policy == Policy::Strict) throw PatternError("invalid URL pattern syntax");
    add_len(TokenType::InvalidChar, next_pos, value_pos);
  };

  // 4. While the index is inside the input:
  while (index < in.size()) {
    // 4.1. Seek and get the next code point.
    next = index;
    char32_t c = in[next++];
    // 4.2. '*'
    if (c == '*') {
      add_len(TokenType::Asterisk, next, index);
      continue;
    }
    // 4.3. '+' or '?'
    if (c == '+' || c == '?') {
      add_len(TokenType::OtherModifier, next, index);
      continue;
    }
    // 4.4. '\': the next code point, escaped.
    if (c == '\\') {
      if (index == in.size() - 1) {
        error(next, index);
        continue;
      }
      const std::size_t escaped_index = next;
      ++next;
      add_len(TokenType::EscapedChar, next, escaped_index);
      continue;
    }
    // 4.5. '{'
    if (c == '{') {
      add_len(TokenType::Open, next, index);
      continue;
    }
    // 4.6. '}'
    if (c == '}') {
      add_len(TokenType::Close, next, index);
      continue;
    }
    // 4.7. ':' and a name.
    if (c == ':') {
      std::size_t name_pos = next;
      const std::size_t name_start = name_pos;
      // 4.7.3.
      while (name_pos < in.size()) {
        next = name_pos;
        c = in[next++];
        if (!is_valid_name_code_point(c, name_pos == name_start)) break;
        name_pos = next;
      }
      // 4.7.4.
      if (name_pos <= name_start) {
        error(name_start, index);
        continue;
      }
      // 4.7.5.
      add_len(TokenType::Name, name_pos, name_start);
      continue;
    }
    // 4.8. '(' and a regular expression up to its matching ')'.
    if (c == '(') {
      int depth = 1;
      std::size_t regexp_pos = next;
      const std::size_t regexp_start = regexp_pos;
      bool failed = false;
      // 4.8.5.
      while (regexp_pos < in.size()) {
        next = regexp_pos;
        c = in[next++];
        // 4.8.5.2. Only ASCII.
        if (c > 0x7F) {
          error(regexp_start, index);
          failed = true;
          break;
        }
        // 4.8.5.3. No '?' first.
        if (regexp_pos == regexp_start && c == '?') {
          error(regexp_start, index);
          failed = true;
          break;
        }
        // 4.8.5.4. '\' and the code point it escapes.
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
          // 4.8.5.5.
          if (--depth == 0) {
            regexp_pos = next;
            break;
          }
        } else if (c == '(') {
          // 4.8.5.6. A nested group must be a non-capturing one, "(?".
          ++depth;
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
          next = temporary;
        }
        // 4.8.5.7.
        regexp_pos = next;
      }
      // 4.8.6.
      if (failed) continue;
      // 4.8.7.
      if (depth != 0) {
        error(regexp_start, index);
        continue;
      }
      // 4.8.8. "Let regexp length be regexp position - regexp start - 1." 4.8.9. "If regexp length is zero": "Run
      // process a tokenizing error given tokenizer, regexp start, and tokenizer's index." "Continue."
      const std::size_t regexp_length = regexp_pos - regexp_start - 1;
      if (regexp_length == 0) {
        error(regexp_start, index);
        continue;
      }
      // 4.8.10.
      add(TokenType::Regexp, regexp_pos, regexp_start, regexp_length);
      continue;
    }
    // 4.9. Any other code point.
    add_len(TokenType::Char, next, index);
  }
  // 5.
  add_len(TokenType::End, index, index);
  // 6.
  return tokens;
}

}  // namespace dornix::web::pattern_detail
