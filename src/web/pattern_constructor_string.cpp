// URLPattern Standard, Constructor string parsing
// (https://urlpattern.spec.whatwg.org/#constructor-string-parsing): a pattern written as one
// address, such as "http://127.0.0.1:*", split into the text of its components.

#include "web/pattern_internal.hpp"

namespace dornix::web::pattern_detail {

namespace {

// URLPattern Standard, constructor string parser
// (https://urlpattern.spec.whatwg.org/#constructor-string-parser).
class ConstructorStringParser {
 public:
  // Step 1 of parse a constructor string.
  explicit ConstructorStringParser(const std::u32string& input)
      : input_(input), tokens_(tokenize(input, Policy::Lenient)) {}

  // Steps 2 to 4 of parse a constructor string.
  Init parse() {
    while (index_ < tokens_.size()) {
      // 2.1.
      increment_ = 1;
      // 2.2. The end of the input.
      if (tokens_[index_].type == TokenType::End) {
        // 2.2.1. Nothing but a path, a search or a hash: start over in that state.
        if (state_ == State::Init) {
          rewind();
          if (is_hash_prefix()) {
            change_state(State::Hash, 1);
          } else if (is_search_prefix()) {
            change_state(State::Search, 1);
          } else {
            change_state(State::Pathname, 0);
          }
          index_ += increment_;
          continue;
        }
        // 2.2.2. The authority had no '@': read it again as a hostname.
        if (state_ == State::Authority) {
          rewind_and_set(State::Hostname);
          index_ += increment_;
          continue;
        }
        // 2.2.3. "Run change state given parser, "done" and 0." 2.2.4. "Break."
        change_state(State::Done, 0);
        break;
      }
      // 2.3. is a group open: what is inside a group belongs to the component around it.
      if (tokens_[index_].type == TokenType::Open) {
        ++group_depth_;
        index_ += increment_;
        continue;
      }
      // 2.4. is a group close.
      if (group_depth_ > 0) {
        if (tokens_[index_].type == TokenType::Close) {
          --group_depth_;
        } else {
          index_ += increment_;
          continue;
        }
      }
      // 2.5.
      step();
      // 2.6.
      index_ += increment_;
    }
    // 3. A hostname without a port means the default port.
    if (result_[Comp::Hostname] && !result_[Comp::Port]) result_[Comp::Port] = U"";
    // 4.
    return result_;
  }

 private:
  // The states that collect a component share its index and order, so a state names its
  // component and compares with the others by position.
  enum class State : std::size_t {
    Protocol = Comp::Protocol,
    Username = Comp::Username,
    Password = Comp::Password,
    Hostname = Comp::Hostname,
    Port = Comp::Port,
    Pathname = Comp::Pathname,
    Search = Comp::Search,
    Hash = Comp::Hash,
    Init = Comp::ComponentCount,
    Authority,
    Done
  };

  // Step 2.5 of parse a constructor string: one token in the current state.
  void step() {
    switch (state_) {
      case State::Init:
        // 1. is a protocol suffix
        if (is_char(index_, ':')) rewind_and_set(State::Protocol);
        break;
      case State::Protocol:
        if (is_char(index_, ':')) {
          // 1.1. "Run compute protocol matches a special scheme flag given parser." 1.2. "Let next state be
          // "pathname"." 1.3. "Let skip be 1." 1.4. "If the result of running next is authority slashes given parser
          // is true": "Set next state to "authority"." "Set skip to 3." 1.5. "Otherwise if parser's protocol matches
          // a special scheme flag is true, then set next state to "authority"." 1.6. "Run change state given
          // parser, next state, and skip."
          compute_protocol_matches_special_scheme();
          State next = State::Pathname;
          std::size_t skip = 1;
          // next is authority slashes
          if (is_char(index_ + 1, '/') && is_char(index_ + 2, '/')) {
            next = State::Authority;
            skip = 3;
          } else if (protocol_special_) {
            next = State::Authority;
          }
          change_state(next, skip);
        }
        break;
      case State::Authority:
        // 1. is an identity terminator; 2. is a pathname start, a search or a hash prefix
        if (is_char(index_, '@')) {
          rewind_and_set(State::Username);
        } else if (is_char(index_, '/') || is_search_prefix() || is_hash_prefix()) {
          rewind_and_set(State::Hostname);
        }
        break;
      case State::Username:
        // 1. is a password prefix; 2. is an identity terminator
        if (is_char(index_, ':')) {
          change_state(State::Password, 1);
        } else if (is_char(index_, '@')) {
          change_state(State::Hostname, 1);
        }
        break;
      case State::Password:
        // 1. is an identity terminator
        if (is_char(index_, '@')) change_state(State::Hostname, 1);
        break;
      case State::Hostname:
        // 1. is an IPv6 open; 2. is an IPv6 close; 3. is a port prefix; then to_later_component: 4. "Otherwise if
        // the result of running is a pathname start given parser is true, then run change state given parser,
        // "pathname", and 0." 5. The same with is a search prefix, "search", and 1. 6. With is a hash prefix,
        // "hash", and 1.
        if (is_char(index_, '[')) {
          ++ipv6_depth_;
        } else if (is_char(index_, ']')) {
          --ipv6_depth_;
        } else if (is_char(index_, ':') && ipv6_depth_ == 0) {
          change_state(State::Port, 1);
        } else {
          to_later_component();
        }
        break;
      case State::Port:
      case State::Pathname:
      case State::Search:
        // All their steps.
        to_later_component();
        break;
      case State::Hash:
      case State::Done:
        // Nothing to do; "done" is never reached.
        break;
    }
  }

  // The last steps of the hostname, port, pathname and search states, alike in each: a
  // pathname start, a search prefix or a hash prefix moves on to that component, if it comes
  // after the current one.
  void to_later_component() {
    if (state_ < State::Pathname && is_char(index_, '/')) {
      change_state(State::Pathname, 0);
    } else if (state_ < State::Search && is_search_prefix()) {
      change_state(State::Search, 1);
    } else if (is_hash_prefix()) {
      change_state(State::Hash, 1);
    }
  }

  // get a safe token (https://urlpattern.spec.whatwg.org/#get-a-safe-token).
  const Token& safe_token(std::size_t i) const { return i < tokens_.size() ? tokens_[i] : tokens_.back(); }

  // is a non-special pattern char (https://urlpattern.spec.whatwg.org/#is-a-non-special-pattern-char):
  // a character that the pattern syntax does not claim, plain, escaped or invalid.
  bool is_char(std::size_t i, char32_t c) const {
    const Token& t = safe_token(i);
    if (t.value.size() != 1 || t.value[0] != c) return false;
    return t.type == TokenType::Char || t.type == TokenType::EscapedChar || t.type == TokenType::InvalidChar;
  }
  // is a hash prefix (https://urlpattern.spec.whatwg.org/#is-a-hash-prefix).
  bool is_hash_prefix() const { return is_char(index_, '#'); }
  // is a search prefix (https://urlpattern.spec.whatwg.org/#is-a-search-prefix): also a '?'
  // that cannot be a modifier, having nothing before it to modify.
  bool is_search_prefix() const {
    // 1.
    if (is_char(index_, '?')) return true;
    // 2.
    const Token& t = safe_token(index_);
    if (t.value != U"?") return false;
    // 3. "Let previous index be parser's token index - 1." 4. "If previous index is less than 0, then return true."
    if (index_ == 0) return true;
    // 5. "Let previous token be the result of running get a safe token given parser and previous index." 6. "If any
    // of the following are true, then return false": its type is "name", "regexp", "close" or "asterisk". 7. "Return
    // true."
    const TokenType prev = safe_token(index_ - 1).type;
    return !(prev == TokenType::Name || prev == TokenType::Regexp || prev == TokenType::Close ||
             prev == TokenType::Asterisk);
  }

  // make a component string (https://urlpattern.spec.whatwg.org/#make-a-component-string).
  std::u32string component_string() const {
    // 1. "Assert: parser's token index is less than parser's token list's size." 2. "Let token be parser's token
    // list[parser's token index]." 3. "Let component start token be the result of running get a safe token given
    // parser and parser's component start." 4. "Let component start input index be component start token's index."
    const std::size_t start = safe_token(component_start_).index;
    // 5.
    const std::size_t end = tokens_[index_].index;
    // 6.
    return input_.substr(start, end - start);
  }

  // change state (https://urlpattern.spec.whatwg.org/#change-state).
  void change_state(State next, std::size_t skip) {
    // 1. Leaving a component's state ends that component.
    if (state_ < State::Init) result_[static_cast<std::size_t>(state_)] = component_string();
    // 2. Components skipped over on the way to a later one are empty, not absent.
    if (state_ != State::Init && next != State::Done) {
      const bool before_host = state_ == State::Protocol || state_ == State::Authority || state_ == State::Username ||
                               state_ == State::Password;
      const bool before_path = before_host || state_ == State::Hostname || state_ == State::Port;
      const bool before_search = before_path || state_ == State::Pathname;
      // 2.1.
      if (before_host &&
          (next == State::Port || next == State::Pathname || next == State::Search || next == State::Hash) &&
          !result_[Comp::Hostname]) {
        result_[Comp::Hostname] = U"";
      }
      // 2.2.
      if (before_path && (next == State::Search || next == State::Hash) && !result_[Comp::Pathname]) {
        result_[Comp::Pathname] = protocol_special_ ? U"/" : U"";
      }
      // 2.3.
      if (before_search && next == State::Hash && !result_[Comp::Search]) result_[Comp::Search] = U"";
    }
    // 3. "Set parser's state to new state." 4. "Increment parser's token index by skip." 5. "Set parser's component
    // start to parser's token index." 6. "Set parser's token increment to 0."
    state_ = next;
    index_ += skip;
    component_start_ = index_;
    increment_ = 0;
  }

  // rewind (https://urlpattern.spec.whatwg.org/#rewind).
  void rewind() {
    index_ = component_start_;
    increment_ = 0;
  }
  // rewind and set state (https://urlpattern.spec.whatwg.org/#rewind-and-set-state).
  void rewind_and_set(State s) {
    rewind();
    state_ = s;
  }

  // compute protocol matches a special scheme flag
  // (https://urlpattern.spec.whatwg.org/#compute-protocol-matches-a-special-scheme-flag).
  void compute_protocol_matches_special_scheme() {
    // 1. "Let protocol string be the result of running make a component string given parser." 2. "Let protocol
    // component be the result of compiling a component given protocol string, canonicalize a protocol, and default
    // options."
    const UrlPattern::Component protocol(component_string(), canonicalize_protocol, kDefaultOptions);
    // 3.
    protocol_special_ = protocol.matches_special_scheme();
  }

  const std::u32string& input_;
  std::vector<Token> tokens_;
  Init result_;
  std::size_t component_start_ = 0;
  std::size_t index_ = 0;
  std::size_t increment_ = 1;
  int group_depth_ = 0;
  int ipv6_depth_ = 0;
  bool protocol_special_ = false;
  State state_ = State::Init;
};

}  // namespace

// URLPattern Standard, parse a constructor string
// (https://urlpattern.spec.whatwg.org/#parse-a-constructor-string).
Init parse_constructor_string(const std::u32string& input) { return ConstructorStringParser(input).parse(); }

}  // namespace dornix::web::pattern_detail
