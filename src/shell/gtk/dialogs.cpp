/*
 * Puts message boxes and file choosers on screen without waiting for them. Each call builds a GTK
 * dialog, allocates a request that holds the caller's callback, connects both to the "response"
 * signal and returns. The answer arrives later in a response handler, which moves the callback out
 * of the request, destroys the dialog and only then calls back. The signal connection owns the
 * request and deletes it when the handler goes away with the dialog.
 */
#include "shell/gtk/dialogs.hpp"

#include <gtk/gtk.h>

#include <utility>

#include "shell/gtk/services.hpp"

namespace dornix::shell::gtk {

namespace {

// Used both to give each button its response id and to turn the id back into an answer, so the two
// directions cannot drift apart.
GtkResponseType response_of(PlainAnswer place) {
  switch (place) {
    case PlainAnswer::Yes:
      return GTK_RESPONSE_YES;
    case PlainAnswer::No:
      return GTK_RESPONSE_NO;
    case PlainAnswer::Ok:
      return GTK_RESPONSE_OK;
    case PlainAnswer::Cancel:
      return GTK_RESPONSE_CANCEL;
  }
  return GTK_RESPONSE_CANCEL;
}

GtkMessageType message_type(MessageKind kind) {
  switch (kind) {
    case MessageKind::Info:
      return GTK_MESSAGE_INFO;
    case MessageKind::Warning:
      return GTK_MESSAGE_WARNING;
    case MessageKind::Error:
      return GTK_MESSAGE_ERROR;
  }
  return GTK_MESSAGE_INFO;
}

// Keeps the buttons as well as the callback, because show_message() has long returned when the
// response has to be matched to a label.
struct MessageRequest {
  MessageButtons buttons;
  std::function<void(MessageAnswer)> done;
};

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* request = static_cast<MessageRequest*>(data);
  MessageAnswer answer = PlainAnswer::Cancel;  // the close box and Escape
  // With Yes and No on show, closing the box sends GTK_RESPONSE_DELETE_EVENT, which matches
  // neither place, so the answer stays Cancel although no such button was there.
  for (PlainAnswer place : request->buttons.place_list())
    if (response == response_of(place)) answer = answer_for_place(request->buttons, place);
  // Taken out first: destroying the dialog disconnects the handler that owns the request, so
  // nothing after that may rely on it.
  auto done = std::move(request->done);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (done) done(std::move(answer));
}

// Also runs when the dialog is destroyed along with its owner window; no response is sent then,
// and the callback is released without being called.
void free_message_request(gpointer data, GClosure*) { delete static_cast<MessageRequest*>(data); }

// The toolkit's own labels, translated as its own dialogs show them, with their mnemonics.
const char* standard_label(PlainAnswer place) {
  // The underscore is part of the lookup key. Where no translation is found, g_dgettext returns
  // the key itself, so the button still has a label.
  switch (place) {
    case PlainAnswer::Yes:
      return g_dgettext("gtk30", "_Yes");
    case PlainAnswer::No:
      return g_dgettext("gtk30", "_No");
    case PlainAnswer::Ok:
      return g_dgettext("gtk30", "_OK");
    case PlainAnswer::Cancel:
      return g_dgettext("gtk30", "_Cancel");
  }
  return g_dgettext("gtk30", "_OK");
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    // Extensions come without a dot: "png" becomes the pattern "*.png".
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    // The chooser takes over the new filter's floating reference, so there is nothing to release
    // here.
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

GtkWidget* file_chooser(const FileDialog& spec, GtkFileChooserAction action, const char* accept) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(spec.title.c_str(), nullptr, action, "_Cancel", GTK_RESPONSE_CANCEL,
                                                  accept, GTK_RESPONSE_ACCEPT, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  add_filters(chooser, spec.filters);
  // An existing directory is simply opened. For a save, the path is split, so "/tmp/new/a.txt"
  // suggests the name "a.txt" even if "/tmp/new" does not exist; only the folder change is
  // skipped. Otherwise the path is selected as a file.
  if (spec.default_path && !spec.default_path->empty()) {
    const std::string& path = *spec.default_path;
    if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, path.c_str());
    } else if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      gchar* dir = g_path_get_dirname(path.c_str());
      gchar* base = g_path_get_basename(path.c_str());
      if (g_file_test(dir, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, dir);
      gtk_file_chooser_set_current_name(chooser, base);
      g_free(dir);
      g_free(base);
    } else {
      gtk_file_chooser_set_filename(chooser, path.c_str());
    }
  }
  // GTK asks about an existing file before it sends the accept response, so on_save_response()
  // sees a name the user has already confirmed.
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  return dialog;
}

// Travels through the signal as an untyped pointer, so the handler and free_request() must name
// the same Done as the call that allocated it.
template <class Done>
struct ChooserRequest {
  Done done;
  bool multiple = false;
};

using OpenDone = std::function<void(std::optional<std::vector<std::string>>)>;
using SaveDone = std::function<void(std::optional<std::string>)>;

void on_open_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* request = static_cast<ChooserRequest<OpenDone>*>(data);
  std::optional<std::vector<std::string>> picked;
  if (response == GTK_RESPONSE_ACCEPT) {
    // Set before the names are read, so an accepted but empty selection gives an empty list, while
    // nullopt means cancelled.
    picked.emplace();
    // The caller owns both the list and its strings: each string is freed once copied, the nodes
    // after the loop.
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* n = names; n != nullptr; n = n->next) {
      picked->emplace_back(static_cast<char*>(n->data));
      g_free(n->data);
    }
    g_slist_free(names);
  }
  auto done = std::move(request->done);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (done) done(std::move(picked));
}

void on_save_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* request = static_cast<ChooserRequest<SaveDone>*>(data);
  std::optional<std::string> picked;
  if (response == GTK_RESPONSE_ACCEPT) {
    // The name is null when the choice has no local path; the caller then gets nullopt, as for a
    // cancel.
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      picked = name;
      g_free(name);
    }
  }
  auto done = std::move(request->done);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (done) done(std::move(picked));
}

template <class Request>
void free_request(gpointer data, GClosure*) {
  delete static_cast<Request*>(data);
}

// Has no fields, so several dialogs can be open at once, each with its own request.
class GtkDialogService final : public DialogService {
 public:
  void show_message(MessageDialog spec, std::function<void(MessageAnswer)> done) override {
    // A page's dialog stays with the page's window and goes when it goes; it is not modal, so
    // the other windows stay usable. The shell's own dialogs have no owner and keep above all.
    GtkWindow* owner = spec.owner ? window_labelled(*spec.owner) : nullptr;
    // The message goes in as an argument to "%s", so a percent sign in it is shown and not read as
    // a format.
    GtkWidget* dialog = gtk_message_dialog_new(owner, GTK_DIALOG_DESTROY_WITH_PARENT, message_type(spec.kind),
                                               GTK_BUTTONS_NONE, "%s", spec.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), spec.title.c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), owner != nullptr ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
    if (owner == nullptr) gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    const auto places = spec.buttons.place_list();
    GtkWidget* first = nullptr;
    // Labels pair with places by index: for two places and one label, the first button shows that
    // label and the second the toolkit's own.
    for (std::size_t i = 0; i < places.size(); ++i) {
      // A page's label is shown as given, with no mnemonic read into it.
      GtkWidget* button = i < spec.buttons.labels.size() ? gtk_button_new_with_label(spec.buttons.labels[i].c_str())
                                                         : gtk_button_new_with_mnemonic(standard_label(places[i]));
      // Without this the button could not become the default that is set after the loop.
      gtk_widget_set_can_default(button, TRUE);
      gtk_widget_show(button);
      gtk_dialog_add_action_widget(GTK_DIALOG(dialog), button, response_of(places[i]));
      if (first == nullptr) first = button;
    }
    // Must follow the loop, since GTK looks for a button already added with this response id.
    if (!places.empty()) gtk_dialog_set_default_response(GTK_DIALOG(dialog), response_of(places.front()));
    // Empties spec.buttons, so the labels must not be read below this point.
    auto* request = new MessageRequest{std::move(spec.buttons), std::move(done)};
    g_signal_connect_data(dialog, "response", G_CALLBACK(on_message_response), request, &free_message_request,
                          GConnectFlags(0));
    gtk_widget_show(dialog);
    // Return chooses the first button and Tab moves along the row, in the order given.
    if (first != nullptr) gtk_widget_grab_focus(first);
    gtk_window_present(GTK_WINDOW(dialog));
  }

  void pick_open(FileDialog spec, OpenDone done) override {
    // Folders come back through the same filename list as files, so one response handler serves
    // both.
    GtkWidget* dialog = file_chooser(
        spec, spec.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Open");
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), spec.multiple ? TRUE : FALSE);
    auto* request = new ChooserRequest<OpenDone>{std::move(done), spec.multiple};
    g_signal_connect_data(dialog, "response", G_CALLBACK(on_open_response), request,
                          &free_request<ChooserRequest<OpenDone>>, GConnectFlags(0));
    gtk_widget_show(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
  }

  // Yields at most one path; spec.multiple and spec.directory have no effect here.
  void pick_save(FileDialog spec, SaveDone done) override {
    GtkWidget* dialog = file_chooser(spec, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save");
    auto* request = new ChooserRequest<SaveDone>{std::move(done), false};
    g_signal_connect_data(dialog, "response", G_CALLBACK(on_save_response), request,
                          &free_request<ChooserRequest<SaveDone>>, GConnectFlags(0));
    gtk_widget_show(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
  }
};

}  // namespace

std::shared_ptr<DialogService> make_dialog_service() { return std::make_shared<GtkDialogService>(); }

}  // namespace dornix::shell::gtk
