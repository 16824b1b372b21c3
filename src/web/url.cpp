// The URL Standard (https://url.spec.whatwg.org/) for absolute URLs: percent-encoding, the basic
// URL parser without a base URL or state override, and the URL serializer; hosts are parsed in
// url_host.cpp. Validation errors are not reported: only what makes a URL fail matters here.

#include "web/url.hpp"
#include "base/ascii.hpp"
#include "base/utf8.hpp"

#include <array>
#include <cstddef>
#include <vector>

namespace dornix::web {

namespace url_detail {
namespace {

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

}  // namespace url_detail

namespace {

using namespace url_detail;

// A URL's path while parsing, as the list of segments the standard keeps.
struct PathBuilder {
  std::vector<std::string> segments;
  bool file = false;

  // URL Standard, 4.2 URL miscellaneous: shorten a URL's path
  // (https://url.spec.whatwg.org/#shorten-a-urls-path), steps 3 and 4: 3. "If url's scheme is "file", path's
  // size is 1, and path[0] is a normalized Windows drive letter, then return." 4. "Remove path's last item, if any."
  void shorten() {
    if (file && segments.size() == 1 && is_normalized_windows_drive_letter(segments[0])) return;
    if (!segments.empty()) segments.pop_back();
  }
  // URL Standard, 4.5 URL serializing: URL path serializer
  // (https://url.spec.whatwg.org/#url-path-serializer), steps 2 to 4: 2. "Let output be the empty string."
  // 3. "For each segment of url's path: append U+002F (/) followed by segment to output." 4. "Return output."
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
  // 1.3. "Remove any leading and trailing C0 control or space from input." (1.1. makes the URL, 1.2. and 2. are
  // validation errors alone.) 3. "Remove all ASCII tab or newline from input."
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

  // 4. "Let state be state override if given, or scheme start state otherwise." 5. "Set encoding to the result of
  // getting an output encoding from encoding": UTF-8. 6. "Let buffer be the empty string." 7. "Let atSignSeen,
  // insideBrackets, and passwordTokenSeen be false." 8. "Let pointer be a pointer for input." (6.-8. are the
  // members' work.) 9. "Keep running the following state machine by switching on state." 10. "Return url."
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
    // scheme start state, 1. "If c is an ASCII alpha, append c, lowercased, to buffer, and set state to scheme
    // state." 2. "Otherwise, if state override is not given, set state to no scheme state", which fails here.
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
    // host state, 2.1. "If buffer is the empty string, host-missing validation error, return failure." and 3.1.
    // "If url is special and buffer is the empty string, ... return failure." 2.2. and 3.2. need a state override.
    // 2.3. and 3.3. "Let host be the result of host parsing buffer with url is not special." 2.4. and 3.4. "If host
    // is failure, then return failure." 2.5. and 3.5. "Set url's host to host" (then the port or path start state).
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
    // 1.2. "Otherwise, if buffer is the empty string": "Set url's host to the empty string." 1.3. "Let host be the
    // result of host parsing buffer with url is not special." ... "If host is "localhost", then set host to the
    // empty string."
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
    // 1. "If c is U+003F (?), then set url's query to the empty string and state to query state." 2. "Otherwise, if
    // c is U+0023 (#), then set url's fragment to the empty string and state to fragment state."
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
      // query state, 3. "Append c to buffer" until 2. "c is U+0023 (#)" or the end; 2.1. "Let
      // queryPercentEncodeSet be the special-query percent-encode set if url is special; otherwise the query
      // percent-encode set." 2.2. "Percent-encode after encoding ... and append the result to url's query."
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
  // 4. "Append the result of URL path serializing url to output." 5. "If url's query is non-null, append U+003F (?),
  // followed by url's query, to output." 6. "If exclude fragment is false and url's fragment is non-null, then
  // append U+0023 (#), followed by url's fragment, to output."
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
