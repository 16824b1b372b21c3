/*
 * Checks the wording and the answer logic of the update offer without opening a dialog. A language
 * flag picks the texts, a count of earlier "What's new" views picks the button set, and the answer
 * that comes back, either a label or a plain button, is mapped to install, show the changelog or
 * end. Labels written by the button builder have to equal those the answer reader compares with,
 * in the same language.
 */
#include <gtest/gtest.h>

#include <string>

#include "update/offer.hpp"

namespace dornix::update {
namespace {

using shell::MessageAnswer;
using shell::MessageButtons;
using shell::PlainAnswer;

TEST(OfferMessage, BothLanguagesWithAndWithoutNotes) {
  struct Case {
    bool spanish;
    // Notes arrive with their own leading blank line and go between the version sentence and the
    // question, so an empty string leaves no gap in the message.
    std::string notes;
    std::string expected;
  } cases[] = {
      {false, "", "A new version of Dornix is available: v0.2.0 (you have v0.1.23).\n\nDownload and install now?"},
      {false, "\n\nWhat's new:\n- a",
       "A new version of Dornix is available: v0.2.0 (you have v0.1.23).\n\nWhat's new:\n- a\n\nDownload and install "
       "now?"},
      {true, "",
       "Hay una nueva version de Dornix disponible: v0.2.0 (tenes v0.1.23).\n\n\u00bfDescargar e instalar ahora?"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_offer_message(c.spanish, "0.2.0", "0.1.23", c.notes), c.expected);
}

TEST(OfferTexts, LanguagesAndChangelog) {
  EXPECT_EQ(offer_texts(false).title, "Update available");
  EXPECT_EQ(offer_texts(true).title, "Actualizacion disponible");
  EXPECT_EQ(offer_texts(true).later, "Despues");
  EXPECT_EQ(changelog_url(false), "https://dornix.dev/en/changelog");
  EXPECT_EQ(changelog_url(true), "https://dornix.dev/changelog");
  EXPECT_EQ(failure_message(false, "`Download request failed with status: 404 Not Found`"),
            "Could not install the update: `Download request failed with status: 404 Not Found`");
  EXPECT_EQ(failure_message(true, "x"), "No se pudo instalar la actualizacion: x");
  EXPECT_EQ(success_message(true), "Actualizacion instalada. La app se reiniciara ahora.");
}

TEST(OfferButtons, ThreeButtonsUntilWhatsNewWasShownTwice) {
  // Counts 0 and 1 still offer the changelog button. From a count of 2 the middle label disappears
  // and the dialog changes to a two-button layout.
  for (std::uint8_t count : {0, 1}) {
    auto b = offer_buttons(false, count);
    EXPECT_EQ(b.places, MessageButtons::Places::YesNoCancel);
    EXPECT_EQ(b.labels, (std::vector<std::string>{"Install", "What's new", "Later"}));
  }
  auto two = offer_buttons(true, 2);
  EXPECT_EQ(two.places, MessageButtons::Places::OkCancel);
  EXPECT_EQ(two.labels, (std::vector<std::string>{"Instalar", "Despues"}));
}

TEST(OfferAnswer, LabelsMatchExactlyAndPlainAnswersByKind) {
  // A label is compared byte for byte with the labels of the current language, so a different
  // case, a leading space or the other language's word falls through to End. Plain answers ignore
  // the language: Yes and Ok install, No and Cancel end the offer.
  struct Case {
    bool spanish;
    MessageAnswer answer;
    OfferChoice expected;
  } cases[] = {
      {false, std::string("Install"), OfferChoice::Install},
      {false, std::string("What's new"), OfferChoice::WhatsNew},
      {false, std::string("Later"), OfferChoice::End},
      {false, std::string("install"), OfferChoice::End},
      {false, std::string(" Install"), OfferChoice::End},
      {false, std::string("Instalar"), OfferChoice::End},
      {true, std::string("Instalar"), OfferChoice::Install},
      {true, std::string("Novedades"), OfferChoice::WhatsNew},
      {false, PlainAnswer::Yes, OfferChoice::Install},
      {false, PlainAnswer::Ok, OfferChoice::Install},
      {false, PlainAnswer::No, OfferChoice::End},
      {true, PlainAnswer::Cancel, OfferChoice::End},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_offer_answer(c.spanish, c.answer), c.expected) << shell::message_answer_text(c.answer);
}

TEST(MessageButtonsAnswer, CustomLabelTakesThePlaceOfItsStandardButton) {
  auto b = MessageButtons::yes_no_cancel_custom("A", "B", "C");
  // No is the second place of a yes/no/cancel dialog, so it yields the second label, "B". With no
  // custom labels the plain answer comes back unchanged.
  EXPECT_EQ(answer_for_place(b, PlainAnswer::No), MessageAnswer(std::string("B")));
  EXPECT_EQ(answer_for_place(MessageButtons::ok_cancel(), PlainAnswer::Cancel), MessageAnswer(PlainAnswer::Cancel));
  EXPECT_EQ(shell::message_answer_text(PlainAnswer::Ok), "Ok");
}

}  // namespace
}  // namespace dornix::update
