#pragma once
// Native dialogs: message dialogs with standard or custom buttons, and the file choosers.
// A window system provides a DialogService; the dialog plugin keeps it as managed state
// (Dialogs), through which code on other threads opens a dialog and waits for its answer.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shell/core/handle.hpp"

namespace dornix::shell {

enum class MessageKind { Info, Warning, Error };

// What the user chose, when no custom label stands in that button's place, or how the dialog
// was closed without a button (Cancel).
enum class PlainAnswer { Yes, No, Ok, Cancel };
std::string_view plain_answer_text(PlainAnswer answer);  // "Yes", "No", "Ok", "Cancel"

// The buttons: a standard set, whose places custom labels may take.
struct MessageButtons {
  enum class Places { Ok, OkCancel, YesNo, YesNoCancel };
  Places places = Places::Ok;
  // Empty, or one label per place, in the order of the places' names.
  std::vector<std::string> labels;

  static MessageButtons ok() { return {Places::Ok, {}}; }
  static MessageButtons ok_cancel() { return {Places::OkCancel, {}}; }
  static MessageButtons yes_no() { return {Places::YesNo, {}}; }
  static MessageButtons yes_no_cancel() { return {Places::YesNoCancel, {}}; }
  static MessageButtons ok_custom(std::string ok) { return {Places::Ok, {std::move(ok)}}; }
  static MessageButtons ok_cancel_custom(std::string ok, std::string cancel) {
    return {Places::OkCancel, {std::move(ok), std::move(cancel)}};
  }
  static MessageButtons yes_no_cancel_custom(std::string yes, std::string no, std::string cancel) {
    return {Places::YesNoCancel, {std::move(yes), std::move(no), std::move(cancel)}};
  }
  // The places in order, and the label shown in each (the custom one, else the standard
  // text of the place).
  std::vector<PlainAnswer> place_list() const;
};

// The label text of the chosen button when it carried a custom label, else a plain answer.
using MessageAnswer = std::variant<PlainAnswer, std::string>;
// The label, or the plain answer's text.
std::string message_answer_text(const MessageAnswer& answer);
// The answer of a press on `place`: its custom label when it has one.
MessageAnswer answer_for_place(const MessageButtons& buttons, PlainAnswer place);

struct MessageDialog {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::Info;
  MessageButtons buttons;
  // The label of the window the dialog belongs to (a page's call); none for the shell's own.
  // The dialog stays above that window and goes with it; it blocks no other window.
  std::optional<std::string> owner = std::nullopt;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct FileDialog {
  std::string title;
  std::optional<std::string> default_path;
  std::vector<FileFilter> filters;
  bool directory = false;  // open only: pick folders
  bool multiple = false;   // open only: several picks
};

class DialogService {
 public:
  virtual ~DialogService() = default;
  // Called on the main thread. Each shows its dialog without blocking the loop and calls
  // `done` once, on the main thread, when the user has answered.
  virtual void show_message(MessageDialog dialog, std::function<void(MessageAnswer)> done) = 0;
  // The chosen paths; none when cancelled.
  virtual void pick_open(FileDialog dialog, std::function<void(std::optional<std::vector<std::string>>)> done) = 0;
  virtual void pick_save(FileDialog dialog, std::function<void(std::optional<std::string>)> done) = 0;
};

// The dialog plugin's managed state.
class Dialogs {
 public:
  explicit Dialogs(std::shared_ptr<DialogService> service) : service_(std::move(service)) {}

  // From any thread but the main one: opens the dialog on the main thread and blocks until
  // the user answers. Cancel when the loop no longer runs, or when called on the main thread
  // (which would wait for itself).
  MessageAnswer show_message_dialog(const AppHandle& app, MessageDialog dialog) const;

  DialogService& service() const { return *service_; }

 private:
  std::shared_ptr<DialogService> service_;
};

}  // namespace dornix::shell
