// Glob patterns for window and web-view labels. The syntax is our own (documented in
// pattern.hpp); no standard applies.

#include "web/pattern.hpp"

#include <cstddef>
#include <optional>
#include <utility>

#include "web/pattern_internal.hpp"

namespace dornix::web {

using pattern_detail::decode_utf8;

// Compiles the text in one pass over its code points. A trailing escape, an unclosed set and a
// reversed range come back as errors. "a*[0-9]" becomes a Literal, an AnyRun and a Set with one
// range.
base::Expected<GlobPattern> GlobPattern::compile(std::string_view text) {
  GlobPattern g;
  g.text_ = std::string(text);
  const std::u32string p = decode_utf8(text);
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char32_t c = p[i];
    if (c == '*') {
      // Adjacent stars match the same labels as one, so they share an item.
      if (g.items_.empty() || g.items_.back().kind != Item::Kind::AnyRun) {
        g.items_.push_back({Item::Kind::AnyRun, 0, false, {}});
      }
    } else if (c == '?') {
      g.items_.push_back({Item::Kind::AnyOne, 0, false, {}});
    } else if (c == '\\') {
      if (i + 1 >= p.size()) return base::Error{"glob pattern ends in an escape: " + g.text_};
      g.items_.push_back({Item::Kind::Literal, p[++i], false, {}});
    } else if (c == '[') {
      Item set{Item::Kind::Set, 0, false, {}};
      std::size_t j = i + 1;
      if (j < p.size() && (p[j] == '!' || p[j] == '^')) {
        set.negated = true;
        ++j;
      }
      bool closed = false;
      // A ']' in first place is a member, not the end: "[]a]" accepts ']' or 'a', and "[]" is
      // unclosed.
      bool first = true;
      while (j < p.size()) {
        char32_t lo = p[j];
        if (lo == ']' && !first) {
          closed = true;
          break;
        }
        first = false;
        if (lo == '\\') {
          if (++j >= p.size()) break;
          lo = p[j];
        }
        ++j;
        char32_t hi = lo;
        // A '-' forms a range just when a member follows it; in "[a-]" it stands for itself.
        if (j + 1 < p.size() && p[j] == '-' && p[j + 1] != ']') {
          j += 1;
          hi = p[j];
          if (hi == '\\') {
            if (++j >= p.size()) break;
            hi = p[j];
          }
          ++j;
          if (hi < lo) return base::Error{"glob pattern has a reversed range: " + g.text_};
        }
        set.ranges.emplace_back(lo, hi);
      }
      if (!closed) return base::Error{"glob pattern has an unclosed '[': " + g.text_};
      g.items_.push_back(std::move(set));
      // j is on the closing ']'; the loop's own increment steps past it.
      i = j;
    } else {
      g.items_.push_back({Item::Kind::Literal, c, false, {}});
    }
  }
  return g;
}

bool GlobPattern::item_matches(const Item& item, char32_t c) const {
  switch (item.kind) {
    case Item::Kind::Literal:
      return c == item.ch;
    case Item::Kind::AnyOne:
      return true;
    case Item::Kind::Set: {
      bool in = false;
      for (const auto& [lo, hi] : item.ranges) in = in || (c >= lo && c <= hi);
      return in != item.negated;
    }
    // matches() handles runs itself before it calls here.
    case Item::Kind::AnyRun:
      break;
  }
  return false;
}

// The whole label must match. For "a*c" against "abcbc", the star first takes "b" and 'c' matches,
// but label text is left over; the star then grows to "bcb" and the last 'c' fits. No character is
// special to '*', so it also runs across separators.
bool GlobPattern::matches(std::string_view label) const {
  // Greedy match that, on a mismatch, lets the most recent '*' take one more character:
  // O(pattern * label) in the worst case, never exponential.
  const std::u32string s = decode_utf8(label);
  std::size_t pi = 0, si = 0;
  std::optional<std::size_t> star_pi;
  std::size_t star_si = 0;
  while (si < s.size()) {
    if (pi < items_.size() && items_[pi].kind == Item::Kind::AnyRun) {
      star_pi = pi++;
      star_si = si;
    } else if (pi < items_.size() && item_matches(items_[pi], s[si])) {
      ++pi;
      ++si;
    } else if (star_pi) {
      pi = *star_pi + 1;
      si = ++star_si;
    } else {
      return false;
    }
  }
  while (pi < items_.size() && items_[pi].kind == Item::Kind::AnyRun) ++pi;
  return pi == items_.size();
}

}  // namespace dornix::web
