#pragma once
// Waits on what the headless window system and its fakes record: a window, a page's deliveries,
// the dialogs shown.
#include <chrono>
#include <cstddef>
#include <string_view>

#include "shell/headless/fake_dialogs.hpp"
#include "shell/headless/headless.hpp"
#include "support/wait_until.hpp"

namespace dornix::test {

inline bool wait_for_window(const shell::HeadlessWindowSystem& window_system, std::string_view label,
                            std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  return wait_until([&] { return window_system.window(label).has_value(); }, timeout);
}

inline bool wait_deliveries(const shell::HeadlessPage& page, std::size_t count,
                            std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  return wait_until([&] { return page.deliveries().size() >= count; }, timeout);
}

inline bool wait_shown(const shell::FakeDialogService& dialogs, std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  return wait_until([&] { return dialogs.shown().size() >= count; }, timeout);
}

}  // namespace dornix::test
