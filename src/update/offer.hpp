#pragma once
// The texts of the update dialogs in both languages, and how an answer of the offer is read.
#include <cstdint>
#include <string>
#include <string_view>

#include "shell/services/dialogs.hpp"

namespace dornix::update {

inline constexpr std::uint8_t kMaxWhatsNewShows = 2;

struct OfferTexts {
  std::string_view title;
  std::string_view install;
  std::string_view whats_new;
  std::string_view later;
  std::string_view changelog_path;
};
const OfferTexts& offer_texts(bool is_spanish);

// The offer's message: the version sentence, the notes block and the question.
std::string format_offer_message(bool is_spanish, std::string_view version, std::string_view current_version,
                                 std::string_view notes_block);

// The changelog page of the language on the product's web host.
std::string changelog_url(bool is_spanish);

// Three buttons while What's new has been chosen less than kMaxWhatsNewShows times, then two.
shell::MessageButtons offer_buttons(bool is_spanish, std::uint8_t whats_new_count);

enum class OfferChoice { Install, WhatsNew, End };
OfferChoice read_offer_answer(bool is_spanish, const shell::MessageAnswer& answer);

// The dialogs after the install decision.
inline constexpr std::string_view kResultTitle = "Dornix";
std::string_view success_message(bool is_spanish);
std::string failure_message(bool is_spanish, std::string_view error);

}  // namespace dornix::update
