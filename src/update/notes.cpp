#include "update/notes.hpp"

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace dornix::update {

namespace {

std::size_t sequence_length(std::string_view text, std::size_t i) { return base::next_utf8(text, i).length; }

// General category Cc except the line feed.
bool is_removed_control(char32_t c) { return (c <= 0x1F && c != 0x0A) || (c >= 0x7F && c <= 0x9F); }

// `text` is valid UTF-8: removing a control can then join nothing into a new character.
std::string remove_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto step = base::next_utf8(text, i);
    if (!is_removed_control(step.code_point)) out.append(text.substr(i, step.length));
    i += step.length;
  }
  return out;
}

}  // namespace

std::size_t count_chars(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); i += sequence_length(text, i)) ++count;
  return count;
}

TruncatedNotes truncate_release_notes(std::string_view notes) {
  if (count_chars(notes) <= kReleaseNotesMaxChars) return {std::string(notes), {}};
  std::size_t end = 0;
  for (std::size_t kept = 0; kept < kReleaseNotesMaxChars; ++kept) end += sequence_length(notes, end);
  std::string_view head = notes.substr(0, end);
  if (const auto lf = head.rfind('\n'); lf != std::string_view::npos) head = head.substr(0, lf);
  return {std::string(head), kNotesCutSuffix};
}

std::string extract_release_notes(const std::optional<std::string>& body, bool is_spanish) {
  // Repaired first: each invalid sequence becomes U+FFFD, so no later removal can join two of
  // its bytes into a character (a C1 control among them).
  const std::string repaired = base::utf8_lossy(body ? std::string_view(*body) : std::string_view());
  const std::string_view text = base::trim_white_space(repaired);
  if (text.empty()) return {};
  const std::string_view marker = is_spanish ? kSpanishNotesMarker : kEnglishNotesMarker;
  const std::string_view closing = is_spanish ? kEnglishNotesMarker : kSpanishNotesMarker;

  std::string_view section = text;
  if (const auto start = text.find(marker); start != std::string_view::npos) {
    section = text.substr(start);
    if (const auto stop = section.find(closing, marker.size()); stop != std::string_view::npos)
      section = section.substr(0, stop);
    section = base::trim_white_space_end(section);
  }
  const std::string cleaned = remove_controls(section);
  const std::string_view notes = base::trim_white_space(cleaned);
  if (notes.empty()) return {};
  auto cut = truncate_release_notes(notes);
  std::string out = "\n\n";
  out += cut.text;
  out += cut.suffix;
  return out;
}

}  // namespace dornix::update
