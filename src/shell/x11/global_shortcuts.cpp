// Presses reach us as core KeyPress/KeyRelease events on the root window, read in a GDK event
// filter on the main thread. Detectable auto-repeat keeps a held key from sending
// releases; the presses it still repeats are dropped while the combination is down.
#include "shell/x11/global_shortcuts.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <map>
#include <vector>

namespace dornix::shell::x11 {

namespace {

// Generated from the key table, src/shell/services/keys.json.
const std::map<std::string_view, unsigned>& code_table() {
  // Built on first use. The keys are views, so the text behind them must live as long as the
  // table.
  static const std::map<std::string_view, unsigned> table = {
#include "key_codes_x11.inc"
  };
  return table;
}

// The modifiers that tell combinations apart; lock keys and mouse buttons in an event's state are
// left out.
constexpr unsigned kModifierMask = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

unsigned x_modifiers(std::uint32_t mods) {
  return system_modifiers(mods, {.alt = Mod1Mask, .control = ControlMask, .shift = ShiftMask, .super = Mod4Mask});
}

// Holds the grabbed combinations and reports their presses and releases to the sink. Without an
// X11 display `xdisplay_` stays null, grab() and ungrab() answer with an error and the destructor
// does nothing.
class X11Shortcuts final : public ShortcutDriver {
 public:
  X11Shortcuts() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
    display_ = display;
    xdisplay_ = gdk_x11_display_get_xdisplay(display);
    root_ = DefaultRootWindow(xdisplay_);
    Bool supported = False;
    XkbSetDetectableAutoRepeat(xdisplay_, True, &supported);
    // Which modifier bit Num Lock has depends on the keyboard mapping; Mod2 is the usual one.
    num_lock_ = XkbKeysymToModifiers(xdisplay_, XK_Num_Lock);
    if (num_lock_ == 0) num_lock_ = Mod2Mask;
    // A null window makes the filter see the events of all windows; filter() picks out the root's
    // key events.
    gdk_window_add_filter(nullptr, &X11Shortcuts::filter, this);
  }
  ~X11Shortcuts() override {
    if (xdisplay_ == nullptr) return;
    // The filter holds a pointer to this object, so it has to go before the object does.
    gdk_window_remove_filter(nullptr, &X11Shortcuts::filter, this);
    for (const auto& g : grabs_) ungrab_keys(g.keycode, g.mods);
    XFlush(xdisplay_);
  }

  void set_sink(Sink sink) override { sink_ = std::move(sink); }

  base::Expected<void> grab(const Accelerator& a) override {
    if (xdisplay_ == nullptr) return base::Error{"global shortcuts need an X11 display"};
    auto code = input_event_code(a.code);
    if (!code) return base::Error{"no key " + a.code + " on this keyboard"};
    // X keycodes lie 8 above the kernel's input codes: 30 becomes 38.
    const unsigned keycode = *code + 8;
    int min_code = 0, max_code = 0;
    XDisplayKeycodes(xdisplay_, &min_code, &max_code);
    // XGrabKey answers a keycode outside the display's range with an error.
    if (static_cast<int>(keycode) < min_code || static_cast<int>(keycode) > max_code)
      return base::Error{"no key " + a.code + " on this keyboard"};
    const unsigned mods = x_modifiers(a.modifiers);
    // The server does not refuse a second grab by the same client, so duplicates are caught here.
    for (const auto& g : grabs_)
      if (g.keycode == keycode && g.mods == mods) return base::Error{"the combination is grabbed already"};
    // Another client's grab answers BadAccess; trapped, it is a refusal and never fatal.
    gdk_x11_display_error_trap_push(display_);
    // A grab matches its modifiers exactly, so Control with a key needs four: plain, with Caps
    // Lock, with Num Lock and with both.
    for (unsigned lock : lock_variants())
      XGrabKey(xdisplay_, static_cast<int>(keycode), mods | lock, root_, False, GrabModeAsync, GrabModeAsync);
    // Errors arrive later than the requests; this waits for the answers to all four before the
    // trap is read.
    XSync(xdisplay_, False);
    if (gdk_x11_display_error_trap_pop(display_) != 0) {
      // Some of the four may have succeeded, so all are released.
      ungrab_keys(keycode, mods);
      return base::Error{"the combination is held by another program"};
    }
    grabs_.push_back(Grab{a, keycode, mods, false});
    return {};
  }

  base::Expected<void> ungrab(const Accelerator& a) override {
    if (xdisplay_ == nullptr) return base::Error{"global shortcuts need an X11 display"};
    for (auto it = grabs_.begin(); it != grabs_.end(); ++it) {
      if (!(it->accelerator == a)) continue;
      ungrab_keys(it->keycode, it->mods);
      grabs_.erase(it);
      return {};
    }
    return base::Error{"the combination is not grabbed"};
  }

 private:
  struct Grab {
    Accelerator accelerator;
    unsigned keycode;
    unsigned mods;
    // True from the reported press to its release; tells a new press from a repeat.
    bool down;
  };

  std::vector<unsigned> lock_variants() const { return {0u, LockMask, num_lock_, LockMask | num_lock_}; }

  void ungrab_keys(unsigned keycode, unsigned mods) {
    gdk_x11_display_error_trap_push(display_);
    for (unsigned lock : lock_variants()) XUngrabKey(xdisplay_, static_cast<int>(keycode), mods | lock, root_);
    XSync(xdisplay_, False);
    gdk_x11_display_error_trap_pop_ignored(display_);
  }

  // Static, as GDK takes a plain function; the object comes back through `data`. Removing an event
  // keeps GDK from handling it further.
  static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* self = static_cast<X11Shortcuts*>(data);
    auto* event = static_cast<XEvent*>(native);
    if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
    if (event->xkey.window != self->root_) return GDK_FILTER_CONTINUE;
    return self->on_key(event->xkey) ? GDK_FILTER_REMOVE : GDK_FILTER_CONTINUE;
  }

  // Returns true when the event belongs to a grab, even for a repeat that is not reported.
  bool on_key(const XKeyEvent& key) {
    std::optional<Accelerator> fire;
    ShortcutState state = ShortcutState::Pressed;
    if (key.type == KeyPress) {
      // With Num Lock on, Control and a key still compare as Control alone.
      const unsigned mods = key.state & kModifierMask;
      for (auto& g : grabs_) {
        if (g.keycode != key.keycode || g.mods != mods) continue;
        if (g.down) return true;  // auto-repeat while held
        g.down = true;
        fire = g.accelerator;
        break;
      }
    } else {
      // The modifiers may be let go first: the key alone ends the press.
      for (auto& g : grabs_) {
        // Only a key whose press was reported gives a release.
        if (g.keycode != key.keycode || !g.down) continue;
        g.down = false;
        fire = g.accelerator;
        state = ShortcutState::Released;
        break;
      }
    }
    if (!fire) return false;
    // Called after the loop with a copy of the accelerator, so the sink may grab or ungrab without
    // disturbing an iteration over `grabs_`.
    if (sink_) sink_(*fire, state);
    return true;
  }

  GdkDisplay* display_ = nullptr;
  Display* xdisplay_ = nullptr;
  ::Window root_ = 0;
  unsigned num_lock_ = Mod2Mask;
  std::vector<Grab> grabs_;
  Sink sink_;
};

}  // namespace

// An unknown name gives nullopt, which grab() turns into an error.
std::optional<unsigned> input_event_code(std::string_view w3c_code) {
  const auto& table = code_table();
  auto it = table.find(w3c_code);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

std::unique_ptr<ShortcutDriver> make_shortcut_driver() { return std::make_unique<X11Shortcuts>(); }

}  // namespace dornix::shell::x11
