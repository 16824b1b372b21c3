/*
 * Builds the wording, buttons and changelog address of the update offer in English or Spanish, and
 * turns the user's answer back into a choice. Button labels come from one table that also serves
 * to recognise the answer, so both steps must be given the same language.
 */
#include "update/offer.hpp"

namespace dornix::update {

namespace {

// The product's web host, which serves the changelog pages.
constexpr std::string_view kWebHost = "https://dornix.dev";

// Filled by position, so the order must follow the fields of OfferTexts.
constexpr OfferTexts kEnglish{"Update available", "Install", "What's new", "Later", "/en/changelog"};
constexpr OfferTexts kSpanish{"Actualizacion disponible", "Instalar", "Novedades", "Despues", "/changelog"};

}  // namespace

const OfferTexts& offer_texts(bool is_spanish) { return is_spanish ? kSpanish : kEnglish; }

// `notes_block` must bring its own leading blank line; when it is empty the question follows the
// version sentence directly. Versions 1.2.0 and 1.1.0 read "v1.2.0 (you have v1.1.0)."
std::string format_offer_message(bool is_spanish, std::string_view version, std::string_view current_version,
                                 std::string_view notes_block) {
  std::string out =
      is_spanish ? "Hay una nueva version de Dornix disponible: v" : "A new version of Dornix is available: v";
  out += version;
  out += is_spanish ? " (tenes v" : " (you have v";
  out += current_version;
  out += ").";
  out += notes_block;
  out += "\n\n";
  out += is_spanish ? "\u00bfDescargar e instalar ahora?" : "Download and install now?";
  return out;
}

std::string changelog_url(bool is_spanish) {
  return std::string(kWebHost) + std::string(offer_texts(is_spanish).changelog_path);
}

// Once the count reaches kMaxWhatsNewShows the middle button is dropped, leaving install and
// later.
shell::MessageButtons offer_buttons(bool is_spanish, std::uint8_t whats_new_count) {
  const auto& t = offer_texts(is_spanish);
  if (whats_new_count < kMaxWhatsNewShows)
    return shell::MessageButtons::yes_no_cancel_custom(std::string(t.install), std::string(t.whats_new),
                                                       std::string(t.later));
  return shell::MessageButtons::ok_cancel_custom(std::string(t.install), std::string(t.later));
}

// An answer arrives either as a button's label or as a plain value. An unknown label ends the
// offer just as the later button does, so nothing is installed without a clear yes.
OfferChoice read_offer_answer(bool is_spanish, const shell::MessageAnswer& answer) {
  const auto& t = offer_texts(is_spanish);
  if (const auto* label = std::get_if<std::string>(&answer)) {
    if (*label == t.install) return OfferChoice::Install;
    if (*label == t.whats_new) return OfferChoice::WhatsNew;
    return OfferChoice::End;
  }
  const auto plain = std::get<shell::PlainAnswer>(answer);
  return plain == shell::PlainAnswer::Yes || plain == shell::PlainAnswer::Ok ? OfferChoice::Install : OfferChoice::End;
}

std::string_view success_message(bool is_spanish) {
  return is_spanish ? "Actualizacion instalada. La app se reiniciara ahora."
                    : "Update installed. The app will restart now.";
}

std::string failure_message(bool is_spanish, std::string_view error) {
  std::string out = is_spanish ? "No se pudo instalar la actualizacion: " : "Could not install the update: ";
  out += error;
  return out;
}

}  // namespace dornix::update
