#pragma once
// The release notes shown in the update offer: the section of the user's language, cleaned of
// control characters, trimmed and cut to a bounded length.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace dornix::update {

inline constexpr std::string_view kSpanishNotesMarker = "Novedades:";
inline constexpr std::string_view kEnglishNotesMarker = "What's new:";
inline constexpr std::size_t kReleaseNotesMaxChars = 800;
inline constexpr std::string_view kNotesCutSuffix = "\u2026";

// Unicode scalar values in `text` (a byte that does not decode counts as one).
std::size_t count_chars(std::string_view text);

struct TruncatedNotes {
  std::string text;
  std::string_view suffix;  // the cut suffix when the text was cut, else empty
};

// `notes` is cleaned and trimmed. At most kReleaseNotesMaxChars characters are kept; a longer
// text ends before the last line feed among them, when there is one.
TruncatedNotes truncate_release_notes(std::string_view notes);

// The notes block: empty, or two line feeds, the notes and the cut suffix.
std::string extract_release_notes(const std::optional<std::string>& body, bool is_spanish);

}  // namespace dornix::update
