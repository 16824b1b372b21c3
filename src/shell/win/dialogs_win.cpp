// Message dialogs are task dialogs (comctl32 version 6, which the executable's manifest
// asks for), the file choosers the common item dialogs. Each runs modal on a thread of its
// own, so the main loop goes on while the user answers; the answer is handed back to the main
// thread. The dialogs have no owner window: the shell's windows stay usable meanwhile, as on
// the other desktops.
#include <windows.h>
// After windows.h, which they need.
#include <commctrl.h>
#include <shobjidl.h>

#include <cstring>
#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "shell/win/services.hpp"
#include "shell/win/thread_poster.hpp"

namespace dornix::shell::win {

namespace {

constexpr int kFirstCustomButton = 100;

using TaskDialogIndirectFn = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);

// Null when the common controls in use have no task dialog (no version-6 manifest).
TaskDialogIndirectFn task_dialog_function() {
  static const TaskDialogIndirectFn fn = [] {
    HMODULE comctl = LoadLibraryW(L"comctl32.dll");
    FARPROC found = comctl ? GetProcAddress(comctl, "TaskDialogIndirect") : nullptr;
    TaskDialogIndirectFn fn = nullptr;
    static_assert(sizeof fn == sizeof found);
    std::memcpy(&fn, &found, sizeof fn);  // a function pointer of the right type, by its bits
    return fn;
  }();
  return fn;
}

// Button texts read '&' as the mark of a mnemonic; a label shows as given.
std::wstring plain_label(const std::string& text) {
  std::wstring out;
  for (wchar_t c : base::widen(text)) {
    if (c == L'&') out += L'&';
    out += c;
  }
  return out;
}

std::wstring standard_label(PlainAnswer place) {
  switch (place) {
    case PlainAnswer::Yes:
      return L"Yes";
    case PlainAnswer::No:
      return L"No";
    case PlainAnswer::Ok:
      return L"OK";
    case PlainAnswer::Cancel:
      return L"Cancel";
  }
  return L"OK";
}

int common_id(PlainAnswer place) {
  switch (place) {
    case PlainAnswer::Yes:
      return IDYES;
    case PlainAnswer::No:
      return IDNO;
    case PlainAnswer::Ok:
      return IDOK;
    case PlainAnswer::Cancel:
      return IDCANCEL;
  }
  return IDCANCEL;
}

TASKDIALOG_COMMON_BUTTON_FLAGS common_flag(PlainAnswer place) {
  switch (place) {
    case PlainAnswer::Yes:
      return TDCBF_YES_BUTTON;
    case PlainAnswer::No:
      return TDCBF_NO_BUTTON;
    case PlainAnswer::Ok:
      return TDCBF_OK_BUTTON;
    case PlainAnswer::Cancel:
      return TDCBF_CANCEL_BUTTON;
  }
  return TDCBF_OK_BUTTON;
}

// The answer of the button the dialog ended with. Custom buttons are numbered from
// kFirstCustomButton in the order of the places; IDCANCEL alone is the close box or Escape.
MessageAnswer answer_of(const MessageButtons& buttons, int pressed) {
  const auto places = buttons.place_list();
  if (!buttons.labels.empty()) {
    const int index = pressed - kFirstCustomButton;
    if (index >= 0 && static_cast<std::size_t>(index) < places.size())
      return answer_for_place(buttons, places[static_cast<std::size_t>(index)]);
    return PlainAnswer::Cancel;
  }
  for (PlainAnswer place : places)
    if (pressed == common_id(place)) return place;
  return PlainAnswer::Cancel;
}

// Blocks the calling thread until the user answers.
MessageAnswer run_task_dialog(const MessageDialog& spec) {
  const auto places = spec.buttons.place_list();
  const std::wstring title = base::widen(spec.title);
  const std::wstring content = base::widen(spec.message);
  // With labels every place is a button of ours, a place without its label showing the
  // standard text; without labels the standard buttons serve.
  const bool use_labels = !spec.buttons.labels.empty();
  std::vector<std::wstring> labels;
  std::vector<TASKDIALOG_BUTTON> custom;
  for (std::size_t i = 0; use_labels && i < places.size(); ++i)
    labels.push_back(i < spec.buttons.labels.size() ? plain_label(spec.buttons.labels[i]) : standard_label(places[i]));
  for (std::size_t i = 0; i < labels.size(); ++i)
    custom.push_back(TASKDIALOG_BUTTON{kFirstCustomButton + static_cast<int>(i), labels[i].c_str()});
  const MessageButtons& buttons = spec.buttons;

  TASKDIALOGCONFIG config{};
  config.cbSize = sizeof config;
  config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION;
  config.pszWindowTitle = title.c_str();
  config.pszContent = content.c_str();
  switch (spec.kind) {
    case MessageKind::Info:
      config.pszMainIcon = TD_INFORMATION_ICON;
      break;
    case MessageKind::Warning:
      config.pszMainIcon = TD_WARNING_ICON;
      break;
    case MessageKind::Error:
      config.pszMainIcon = TD_ERROR_ICON;
      break;
  }
  if (use_labels) {
    config.pButtons = custom.data();
    config.cButtons = static_cast<UINT>(custom.size());
    config.nDefaultButton = kFirstCustomButton;
  } else {
    for (PlainAnswer place : places) config.dwCommonButtons |= common_flag(place);
    config.nDefaultButton = common_id(places.front());
  }

  int pressed = IDCANCEL;
  if (TaskDialogIndirectFn task_dialog = task_dialog_function()) {
    if (FAILED(task_dialog(&config, &pressed, nullptr, nullptr))) {
      base::log("dialog", "the task dialog could not be shown");
      return PlainAnswer::Cancel;
    }
    return answer_of(buttons, pressed);
  }
  // Without the task dialog only the standard buttons can be shown; a dialog whose buttons
  // carry labels is not shown in a form that would answer another label.
  if (use_labels) {
    base::log("dialog", "no task dialog here: the common controls in use are older than version 6");
    return PlainAnswer::Cancel;
  }
  UINT type = MB_OK;
  switch (spec.buttons.places) {
    case MessageButtons::Places::Ok:
      type = MB_OK;
      break;
    case MessageButtons::Places::OkCancel:
      type = MB_OKCANCEL;
      break;
    case MessageButtons::Places::YesNo:
      type = MB_YESNO;
      break;
    case MessageButtons::Places::YesNoCancel:
      type = MB_YESNOCANCEL;
      break;
  }
  type |= spec.kind == MessageKind::Error     ? MB_ICONERROR
          : spec.kind == MessageKind::Warning ? MB_ICONWARNING
                                              : MB_ICONINFORMATION;
  pressed = MessageBoxW(nullptr, content.c_str(), title.c_str(), type | MB_SETFOREGROUND);
  return answer_of(buttons, pressed);
}

// The common item dialogs, on a thread with its own single-threaded COM apartment.
struct ComApartment {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  ~ComApartment() {
    if (SUCCEEDED(hr)) CoUninitialize();
  }
};

template <class T>
struct ComPtr {
  T* p = nullptr;
  ~ComPtr() {
    if (p) p->Release();
  }
  T** out() { return &p; }
  T* operator->() const { return p; }
};

std::optional<std::string> item_path(IShellItem* item) {
  wchar_t* path = nullptr;
  if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &path)) || path == nullptr) return std::nullopt;
  std::string out = base::narrow(path);
  CoTaskMemFree(path);
  return out;
}

// Title, filters and starting place; a default path that names no folder gives the name a
// save dialog proposes and the folder above it.
void prepare(IFileDialog* dialog, const FileDialog& spec, bool save) {
  if (!spec.title.empty()) dialog->SetTitle(base::widen(spec.title).c_str());
  std::vector<std::wstring> names, patterns;
  for (const auto& f : spec.filters) {
    std::wstring pattern;
    for (const auto& ext : f.extensions) {
      if (!pattern.empty()) pattern += L';';
      pattern += L"*." + base::widen(ext);
    }
    if (pattern.empty()) pattern = L"*.*";
    names.push_back(base::widen(f.name));
    patterns.push_back(std::move(pattern));
  }
  std::vector<COMDLG_FILTERSPEC> filters;
  for (std::size_t i = 0; i < names.size(); ++i) filters.push_back({names[i].c_str(), patterns[i].c_str()});
  if (!filters.empty()) dialog->SetFileTypes(static_cast<UINT>(filters.size()), filters.data());
  if (!spec.default_path || spec.default_path->empty()) return;
  std::wstring path = base::widen(*spec.default_path);
  for (auto& c : path)
    if (c == L'/') c = L'\\';
  const DWORD attributes = GetFileAttributesW(path.c_str());
  std::wstring folder = path, name;
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    const auto slash = path.find_last_of(L'\\');
    folder = slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
    name = slash == std::wstring::npos ? path : path.substr(slash + 1);
  }
  ComPtr<IShellItem> place;
  if (!folder.empty() && SUCCEEDED(SHCreateItemFromParsingName(folder.c_str(), nullptr, IID_PPV_ARGS(place.out()))))
    dialog->SetFolder(place.p);
  if (!name.empty() && save) dialog->SetFileName(name.c_str());
}

std::optional<std::vector<std::string>> run_open_dialog(const FileDialog& spec) {
  ComApartment com;
  ComPtr<IFileOpenDialog> dialog;
  if (FAILED(com.hr) ||
      FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(dialog.out()))))
    return std::nullopt;
  FILEOPENDIALOGOPTIONS options = 0;
  dialog->GetOptions(&options);
  options |= FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST;
  if (spec.directory)
    options |= FOS_PICKFOLDERS;
  else
    options |= FOS_FILEMUSTEXIST;
  if (spec.multiple) options |= FOS_ALLOWMULTISELECT;
  dialog->SetOptions(options);
  prepare(dialog.p, spec, false);
  if (FAILED(dialog->Show(nullptr))) return std::nullopt;  // cancelled
  ComPtr<IShellItemArray> items;
  if (FAILED(dialog->GetResults(items.out()))) return std::nullopt;
  DWORD count = 0;
  items->GetCount(&count);
  std::vector<std::string> paths;
  for (DWORD i = 0; i < count; ++i) {
    ComPtr<IShellItem> item;
    if (FAILED(items->GetItemAt(i, item.out()))) continue;
    if (auto path = item_path(item.p)) paths.push_back(std::move(*path));
  }
  return paths;
}

std::optional<std::string> run_save_dialog(const FileDialog& spec) {
  ComApartment com;
  ComPtr<IFileSaveDialog> dialog;
  if (FAILED(com.hr) ||
      FAILED(CoCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(dialog.out()))))
    return std::nullopt;
  FILEOPENDIALOGOPTIONS options = 0;
  dialog->GetOptions(&options);
  dialog->SetOptions(options | FOS_FORCEFILESYSTEM | FOS_OVERWRITEPROMPT | FOS_PATHMUSTEXIST);
  prepare(dialog.p, spec, true);
  if (FAILED(dialog->Show(nullptr))) return std::nullopt;
  ComPtr<IShellItem> item;
  if (FAILED(dialog->GetResult(item.out()))) return std::nullopt;
  return item_path(item.p);
}

class WinDialogService final : public DialogService {
 public:
  void show_message(MessageDialog dialog, std::function<void(MessageAnswer)> done) override {
    run_apart([dialog = std::move(dialog)] { return run_task_dialog(dialog); }, std::move(done));
  }
  void pick_open(FileDialog dialog, std::function<void(std::optional<std::vector<std::string>>)> done) override {
    run_apart([dialog = std::move(dialog)] { return run_open_dialog(dialog); }, std::move(done));
  }
  void pick_save(FileDialog dialog, std::function<void(std::optional<std::string>)> done) override {
    run_apart([dialog = std::move(dialog)] { return run_save_dialog(dialog); }, std::move(done));
  }

 private:
  // Runs `body` on a thread of its own and `done` with its result on this (the main) thread.
  // When the main loop is gone before the answer, `done` is dropped unrun.
  template <class Body, class Done>
  void run_apart(Body body, Done done) {
    if (!poster_) poster_ = ThreadPoster::create();
    if (!poster_) return;  // `done` dropped: its waiter learns that no answer comes
    try {
      std::thread([main = poster_->sender(), body = std::move(body), done = std::move(done)]() mutable {
        auto result = body();
        main.post([done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
      }).detach();
    } catch (const std::system_error&) {
      base::log("dialog", "no thread for the dialog: it is not shown");
    }
  }

  std::unique_ptr<ThreadPoster> poster_;
};

}  // namespace

std::shared_ptr<DialogService> make_dialog_service() { return std::make_shared<WinDialogService>(); }

}  // namespace dornix::shell::win
