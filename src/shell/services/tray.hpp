#pragma once
// Tray icons with a text menu.
//
// A TrayDriver is the system's side (a StatusNotifierItem on the session bus, a
// notification-area icon): it shows one icon with its menu and reports the items picked, on
// the main thread. Tray is what native code uses from any thread: it builds icons on the main
// thread while the caller waits and keeps the application's tray registry, which holds a
// second reference to every icon under its id. An icon stays shown while any reference to it
// exists; the last one to go takes it off the screen.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "shell/core/handle.hpp"

namespace dornix::shell {

struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  std::optional<std::string> accelerator;
};

struct TrayImage {
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom
  std::uint32_t width = 0, height = 0;
};

// Called on the main thread with the id of the item picked.
using TrayMenuHandler = std::function<void(const AppHandle& app, const std::string& item_id)>;

struct TrayIconSpec {
  std::string id;
  std::optional<std::string> tooltip;
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = true;  // the menu opens on a right click in any case
  std::optional<TrayImage> image;
  // The same picture in other sizes, for a host that picks the one for its scale (a 2x panel);
  // a driver whose system has its own sizes may leave them out.
  std::vector<TrayImage> other_sizes;
};

// One icon as the system shows it; destroying it takes the icon away (main thread).
class NativeTrayIcon {
 public:
  virtual ~NativeTrayIcon() = default;
};

class TrayDriver {
 public:
  virtual ~TrayDriver() = default;
  // Main thread. `on_pick` is called on the main thread for each item picked. An error when
  // the icon itself cannot be made (no session bus, a menu the system refuses); a tray host or
  // notification area that is not there yet is no error: the icon waits for it, and shows
  // again in one that comes back after a restart.
  virtual base::Expected<std::unique_ptr<NativeTrayIcon>> create_icon(const TrayIconSpec& spec,
                                                                      std::function<void(std::string)> on_pick) = 0;
};

// A shared reference to one built icon.
class TrayIcon;
using TrayIconHandle = std::shared_ptr<TrayIcon>;

// Managed state of the application.
class Tray {
 public:
  explicit Tray(std::unique_ptr<TrayDriver> driver);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Any thread; waits for the main thread. The icon is registered under spec.id (replacing,
  // and so releasing, the registry's reference to an icon of that id).
  base::Expected<TrayIconHandle> build_icon(const AppHandle& app, TrayIconSpec spec, TrayMenuHandler on_pick);
  // The registry's reference to the icon of that id, taken out; none when there is none.
  // Does not wait for the main thread.
  TrayIconHandle remove_icon(const std::string& id);
  std::vector<std::string> icon_ids() const;

 private:
  std::shared_ptr<TrayDriver> driver_;
  mutable std::mutex mutex_;
  std::map<std::string, TrayIconHandle> registry_;
};

}  // namespace dornix::shell
