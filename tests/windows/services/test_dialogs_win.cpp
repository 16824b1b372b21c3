// The dialogs on real system calls: task dialogs with custom labels, the page's alert() and
// confirm(), and the file choosers, each driven from a thread of the test's own as a user would.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "base/utf8.hpp"
#include "services_rig.hpp"
#include "shell/win/services.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace dornix::shell;
using namespace dornix::test;
namespace base = dornix::base;
namespace win = dornix::shell::win;

namespace {

HWND find_dialog(const std::wstring& title) {
  return wait_for(
      [&]() -> HWND {
        HWND dialog = FindWindowW(L"#32770", title.c_str());
        return dialog && IsWindowVisible(dialog) ? dialog : nullptr;
      },
      kWait);
}

std::vector<std::pair<HWND, std::wstring>> buttons_of(HWND dialog) {
  std::vector<std::pair<HWND, std::wstring>> out;
  EnumChildWindows(
      dialog,
      [](HWND child, LPARAM data) -> BOOL {
        wchar_t cls[64] = {};
        GetClassNameW(child, cls, 64);
        if (lstrcmpiW(cls, L"Button") != 0) return TRUE;
        wchar_t text[256] = {};
        GetWindowTextW(child, text, 256);
        // As shown: "&&" is an ampersand, a single one marks the mnemonic.
        std::wstring shown;
        for (const wchar_t* c = text; *c; ++c) {
          if (*c == L'&' && *++c == L'\0') break;
          shown += *c;
        }
        reinterpret_cast<std::vector<std::pair<HWND, std::wstring>>*>(data)->emplace_back(child, shown);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&out));
  return out;
}

// The buttons of the dialog `dialog` once it shows at least `count` of them; none if it never does.
std::optional<std::vector<std::pair<HWND, std::wstring>>> wait_for_buttons(HWND dialog, std::size_t count) {
  return wait_for(
      [&] {
        auto b = buttons_of(dialog);
        return b.size() >= count ? std::optional(b) : std::nullopt;
      },
      kWait);
}

TEST(DialogsWin, ATaskDialogAnswersTheChosenLabel) {
  auto service = win::make_dialog_service();
  struct Case {
    MessageButtons buttons;
    std::wstring press;  // a button's text as shown, or empty to close the dialog
    std::string answer;  // message_answer_text of the answer
  };
  const auto labelled = MessageButtons::yes_no_cancel_custom("Install now", "What's new", "Later & more");
  const std::vector<Case> cases = {
      {labelled, L"Install now", "Install now"},
      {labelled, L"What's new", "What's new"},
      {labelled, L"Later & more", "Later & more"},
      {labelled, L"", "Cancel"},  // the close box is no button's label
      {MessageButtons::ok_cancel_custom("Retry", "Give up"), L"Give up", "Give up"},
      // Fewer labels than places: the rest show their standard text and answer plainly.
      {MessageButtons{MessageButtons::Places::YesNoCancel, {"Install"}}, L"Install", "Install"},
      {MessageButtons{MessageButtons::Places::YesNoCancel, {"Install"}}, L"No", "No"},
      {MessageButtons::yes_no(), L"No", "No"},
      {MessageButtons::ok(), L"OK", "Ok"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::wstring title = L"Dornix dialog " + std::to_wstring(++n) + L" " + base::widen(unique_suffix());
    SCOPED_TRACE(base::narrow(title));
    std::optional<MessageAnswer> answer;
    std::vector<std::wstring> shown;
    bool pressed = false;
    std::thread driver([&] {
      HWND dialog = find_dialog(title);
      if (!dialog) return;
      auto buttons = wait_for_buttons(dialog, c.buttons.place_list().size());
      if (!buttons) return;
      for (const auto& [hwnd, text] : *buttons) shown.push_back(text);
      if (c.press.empty()) {
        PostMessageW(dialog, WM_CLOSE, 0, 0);
        pressed = true;
        return;
      }
      for (const auto& [hwnd, text] : *buttons) {
        if (text != c.press) continue;
        PostMessageW(hwnd, BM_CLICK, 0, 0);
        pressed = true;
        return;
      }
    });
    service->show_message({base::narrow(title), "An update is ready.", MessageKind::Info, c.buttons},
                          [&](MessageAnswer a) { answer = std::move(a); });
    EXPECT_FALSE(answer) << "show_message waited for the answer";
    const bool answered = iterate_until([&] { return answer.has_value(); }, kWait);
    driver.join();
    ASSERT_TRUE(pressed) << "no such button; shown: " << shown.size();
    ASSERT_TRUE(answered);
    EXPECT_EQ(message_answer_text(*answer), c.answer);
    for (const auto& label : c.buttons.labels)
      EXPECT_NE(std::find(shown.begin(), shown.end(), base::widen(label)), shown.end()) << label;
    // A label is a string answer; a standard button or the close box a plain one.
    const bool custom = !c.press.empty() && !c.buttons.labels.empty() && c.answer == base::narrow(c.press) &&
                        std::find(c.buttons.labels.begin(), c.buttons.labels.end(), c.answer) != c.buttons.labels.end();
    EXPECT_EQ(std::holds_alternative<std::string>(*answer), custom);
  }
}

// The file choosers: the save dialog proposes the default path's name in its folder, and a
// chooser closed without a choice answers none.
TEST(DialogsWin, FileChoosersAnswerThePathOrNone) {
  auto service = win::make_dialog_service();
  const TempDir temp;
  const fs::path& folder = temp.path();
  struct Case {
    bool save;
    WPARAM command;  // sent to the dialog: IDOK takes what it shows, IDCANCEL closes it
  };
  const std::vector<Case> cases = {{true, IDOK}, {true, IDCANCEL}, {false, IDCANCEL}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string title = "Dornix chooser " + std::to_string(++n) + " " + unique_suffix();
    SCOPED_TRACE(title);
    FileDialog spec;
    spec.title = title;
    spec.default_path = (folder / "notes.txt").string();
    spec.filters = {{"Text", {"txt"}}};
    std::thread driver([&] {
      HWND dialog = find_dialog(base::widen(title));
      if (dialog) PostMessageW(dialog, WM_COMMAND, c.command, 0);
    });
    bool answered = false;
    std::optional<std::string> picked;
    if (c.save) {
      service->pick_save(spec, [&](std::optional<std::string> path) {
        picked = std::move(path);
        answered = true;
      });
    } else {
      service->pick_open(spec, [&](std::optional<std::vector<std::string>> paths) {
        if (paths && !paths->empty()) picked = paths->front();
        answered = true;
      });
    }
    const bool done = iterate_until([&] { return answered; }, kWait);
    driver.join();
    ASSERT_TRUE(done);
    if (c.command == IDOK) {
      ASSERT_TRUE(picked);
      EXPECT_TRUE(fs::equivalent(fs::path(*picked).parent_path(), folder)) << *picked;
      EXPECT_EQ(fs::path(*picked).filename(), "notes.txt");
    } else {
      EXPECT_FALSE(picked);
    }
  }
}

// The page's alert() and confirm() as the shell asks for them: the product's title, OK alone or
// OK and Cancel, the standard buttons; Escape and the close box answer Cancel.
TEST(DialogsWin, AlertAndConfirmAreTaskDialogsWithOkAndCancel) {
  auto service = win::make_dialog_service();
  enum class Act { Press, Escape, Close };
  struct Case {
    MessageButtons buttons;
    Act act;
    std::wstring press;
    PlainAnswer answer;
  };
  // Escape on an alert is not tried: wine's task dialog lets Escape end only a dialog with a
  // Cancel button, where Windows honours TDF_ALLOW_DIALOG_CANCELLATION for it too.
  const std::vector<Case> cases = {
      {MessageButtons::ok(), Act::Press, L"OK", PlainAnswer::Ok},
      {MessageButtons::ok(), Act::Close, L"", PlainAnswer::Cancel},
      {MessageButtons::ok_cancel(), Act::Press, L"OK", PlainAnswer::Ok},
      {MessageButtons::ok_cancel(), Act::Press, L"Cancel", PlainAnswer::Cancel},
      {MessageButtons::ok_cancel(), Act::Escape, L"", PlainAnswer::Cancel},
      {MessageButtons::ok_cancel(), Act::Close, L"", PlainAnswer::Cancel},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each dialog on its own title, so that no earlier one is mistaken for it.
    const std::wstring title = L"Dornix " + std::to_wstring(++n) + L" " + base::widen(unique_suffix());
    SCOPED_TRACE(base::narrow(title));
    std::optional<MessageAnswer> answer;
    std::vector<std::wstring> shown;
    bool acted = false;
    std::thread driver([&] {
      HWND dialog = find_dialog(title);
      if (!dialog) return;
      auto buttons = wait_for_buttons(dialog, c.buttons.place_list().size());
      if (!buttons) return;
      for (const auto& [hwnd, label] : *buttons) shown.push_back(label);
      if (c.act == Act::Close) {
        PostMessageW(dialog, WM_CLOSE, 0, 0);
      } else if (c.act == Act::Escape) {
        // The key as the user presses it, on the dialog in the foreground.
        SetForegroundWindow(dialog);
        wait_for([&] { return GetForegroundWindow() == dialog; }, kWait);
        INPUT keys[2] = {};
        keys[0].type = keys[1].type = INPUT_KEYBOARD;
        keys[0].ki.wVk = keys[1].ki.wVk = VK_ESCAPE;
        keys[1].ki.dwFlags = KEYEVENTF_KEYUP;
        SendInput(2, keys, sizeof(INPUT));
      } else {
        for (const auto& [hwnd, label] : *buttons)
          if (label == c.press) PostMessageW(hwnd, BM_CLICK, 0, 0);
      }
      acted = true;
    });
    service->show_message(
        {base::narrow(title), "The build is done.\nAll agents finished.", MessageKind::Info, c.buttons},
        [&](MessageAnswer a) { answer = std::move(a); });
    const bool answered = iterate_until([&] { return answer.has_value(); }, kWait);
    driver.join();
    ASSERT_TRUE(acted) << "the dialog or its buttons were not found";
    ASSERT_TRUE(answered);
    EXPECT_EQ(message_answer_text(*answer), plain_answer_text(c.answer));
    const std::vector<std::wstring> standard = c.buttons.places == MessageButtons::Places::Ok
                                                   ? std::vector<std::wstring>{L"OK"}
                                                   : std::vector<std::wstring>{L"OK", L"Cancel"};
    EXPECT_EQ(shown, standard);
  }
}

}  // namespace
