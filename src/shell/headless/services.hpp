#pragma once
// Fakes of the global-shortcut and tray services for the headless window system: what a test
// refuses, grabs, shows and clicks, with every call recorded.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/services/global_shortcuts.hpp"
#include "shell/services/tray.hpp"

namespace dornix::shell {

class FakeShortcuts {
 public:
  FakeShortcuts();
  // The driver to hand to GlobalShortcuts; it reports to this object.
  std::unique_ptr<ShortcutDriver> driver();

  // The system refuses this combination from now on (another program holds it).
  void refuse(const Accelerator& accelerator, bool on = true);
  bool grabbed(const Accelerator& accelerator) const;
  std::vector<Accelerator> grabs() const;
  // "grab CODE+MODS" / "ungrab CODE+MODS", in order.
  std::vector<std::string> calls() const;
  void clear_calls();

  // The user pressed or released the combination: delivered on the main thread when it is
  // grabbed. False when it is not grabbed or the loop did not answer.
  bool press(const AppHandle& app, const Accelerator& accelerator) const;
  bool release(const AppHandle& app, const Accelerator& accelerator) const;

  struct Record;

 private:
  std::shared_ptr<Record> record_;
};

class FakeTray {
 public:
  FakeTray();
  std::unique_ptr<TrayDriver> driver();

  // The next build fails: at menu item `index` (0-based), or at the icon itself with none.
  void fail_next_build(std::optional<std::size_t> item_index = std::nullopt);
  // Icons on screen, in the order built.
  std::vector<TrayIconSpec> shown() const;
  // Items made so far, failed builds included (the partial ones were released).
  std::size_t items_made() const;
  std::size_t items_alive() const;
  // The user picked an item of the icon with this id: on the main thread, waited for.
  bool pick(const AppHandle& app, const std::string& icon_id, const std::string& item_id) const;

  struct Record;

 private:
  std::shared_ptr<Record> record_;
};

std::string describe_accelerator(const Accelerator& accelerator);

}  // namespace dornix::shell
