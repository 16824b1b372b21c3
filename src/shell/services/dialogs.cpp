/*
 * Lets a thread other than the main one ask the user a question and wait for the choice. The
 * dialog is posted to the event loop, the service shows it there, and its callback fills a promise
 * on whose future the asking thread sleeps. The answer is a custom label or a plain answer, and
 * the text helpers turn either into a string.
 */
#include "shell/services/dialogs.hpp"

#include <future>

namespace dornix::shell {

std::string_view plain_answer_text(PlainAnswer answer) {
  switch (answer) {
    case PlainAnswer::Yes:
      return "Yes";
    case PlainAnswer::No:
      return "No";
    case PlainAnswer::Ok:
      return "Ok";
    case PlainAnswer::Cancel:
      return "Cancel";
  }
  return "Cancel";
}

std::vector<PlainAnswer> MessageButtons::place_list() const {
  switch (places) {
    case Places::Ok:
      return {PlainAnswer::Ok};
    case Places::OkCancel:
      return {PlainAnswer::Ok, PlainAnswer::Cancel};
    case Places::YesNo:
      return {PlainAnswer::Yes, PlainAnswer::No};
    case Places::YesNoCancel:
      return {PlainAnswer::Yes, PlainAnswer::No, PlainAnswer::Cancel};
  }
  return {PlainAnswer::Ok};
}

std::string message_answer_text(const MessageAnswer& answer) {
  if (const auto* label = std::get_if<std::string>(&answer)) return *label;
  return std::string(plain_answer_text(std::get<PlainAnswer>(answer)));
}

MessageAnswer answer_for_place(const MessageButtons& buttons, PlainAnswer place) {
  const auto places = buttons.place_list();
  // Labels pair with places by index, and a short list leaves the rest plain: for YesNo with the
  // single label "Save", Yes gives "Save" and No gives PlainAnswer::No.
  for (std::size_t i = 0; i < places.size() && i < buttons.labels.size(); ++i)
    if (places[i] == place) return buttons.labels[i];
  return place;
}

MessageAnswer Dialogs::show_message_dialog(const AppHandle& app, MessageDialog dialog) const {
  if (app.is_main_thread()) return PlainAnswer::Cancel;
  auto answer = std::make_shared<std::promise<MessageAnswer>>();
  auto future = answer->get_future();
  auto service = service_;
  const bool posted = app.run_on_main([service, answer, dialog = std::move(dialog)]() mutable {
    service->show_message(std::move(dialog), [answer](MessageAnswer a) {
      try {
        answer->set_value(std::move(a));
      } catch (const std::future_error&) {
        // answered twice: the first answer stands
      }
    });
  });
  // A task that was not posted will not answer, so waiting on the future would block for good.
  if (!posted) return PlainAnswer::Cancel;
  try {
    return future.get();
  } catch (const std::future_error&) {
    return PlainAnswer::Cancel;  // the loop ended before the dialog could open
  }
}

}  // namespace dornix::shell
