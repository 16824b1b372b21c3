// Global shortcuts through a low-level keyboard hook, which sees every key-down and key-up on
// the desktop (a hot-key registration reports no release). The hook lives on a thread of its
// own with its own message loop, so a busy main thread never delays the desktop's keyboard;
// it matches keys by scan code (the physical key, whatever the layout), swallows the matched
// ones like a grab, and posts the press or release to the main thread. The hook is installed
// while at least one combination is grabbed.
#include <windows.h>

#include <algorithm>
#include <array>
#include <future>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/utf8.hpp"
#include "platform/win_error.hpp"
#include "shell/win/services.hpp"
#include "shell/win/thread_poster.hpp"

namespace dornix::shell::win {

namespace {

constexpr std::uint32_t kExtended = 0xE000;

struct KeyInfo {
  std::uint32_t scan;
  // The virtual key when it does not depend on the layout; 0: the layout's key at that place.
  UINT vk;
};

const std::map<std::string_view, KeyInfo>& key_table() {
  static const std::map<std::string_view, KeyInfo> table = [] {
    std::map<std::string_view, KeyInfo> t = {
        {"KeyA", {0x1E, 0}},
        {"KeyB", {0x30, 0}},
        {"KeyC", {0x2E, 0}},
        {"KeyD", {0x20, 0}},
        {"KeyE", {0x12, 0}},
        {"KeyF", {0x21, 0}},
        {"KeyG", {0x22, 0}},
        {"KeyH", {0x23, 0}},
        {"KeyI", {0x17, 0}},
        {"KeyJ", {0x24, 0}},
        {"KeyK", {0x25, 0}},
        {"KeyL", {0x26, 0}},
        {"KeyM", {0x32, 0}},
        {"KeyN", {0x31, 0}},
        {"KeyO", {0x18, 0}},
        {"KeyP", {0x19, 0}},
        {"KeyQ", {0x10, 0}},
        {"KeyR", {0x13, 0}},
        {"KeyS", {0x1F, 0}},
        {"KeyT", {0x14, 0}},
        {"KeyU", {0x16, 0}},
        {"KeyV", {0x2F, 0}},
        {"KeyW", {0x11, 0}},
        {"KeyX", {0x2D, 0}},
        {"KeyY", {0x15, 0}},
        {"KeyZ", {0x2C, 0}},
        {"Digit1", {0x02, 0}},
        {"Digit2", {0x03, 0}},
        {"Digit3", {0x04, 0}},
        {"Digit4", {0x05, 0}},
        {"Digit5", {0x06, 0}},
        {"Digit6", {0x07, 0}},
        {"Digit7", {0x08, 0}},
        {"Digit8", {0x09, 0}},
        {"Digit9", {0x0A, 0}},
        {"Digit0", {0x0B, 0}},
        {"Backquote", {0x29, 0}},
        {"Backslash", {0x2B, 0}},
        {"BracketLeft", {0x1A, 0}},
        {"BracketRight", {0x1B, 0}},
        {"Comma", {0x33, 0}},
        {"Equal", {0x0D, 0}},
        {"Minus", {0x0C, 0}},
        {"Period", {0x34, 0}},
        {"Quote", {0x28, 0}},
        {"Semicolon", {0x27, 0}},
        {"Slash", {0x35, 0}},
        {"Backspace", {0x0E, VK_BACK}},
        {"CapsLock", {0x3A, VK_CAPITAL}},
        {"Enter", {0x1C, VK_RETURN}},
        {"Space", {0x39, VK_SPACE}},
        {"Tab", {0x0F, VK_TAB}},
        {"Escape", {0x01, VK_ESCAPE}},
        {"Delete", {kExtended | 0x53, VK_DELETE}},
        {"End", {kExtended | 0x4F, VK_END}},
        {"Home", {kExtended | 0x47, VK_HOME}},
        {"Insert", {kExtended | 0x52, VK_INSERT}},
        {"PageDown", {kExtended | 0x51, VK_NEXT}},
        {"PageUp", {kExtended | 0x49, VK_PRIOR}},
        {"ArrowDown", {kExtended | 0x50, VK_DOWN}},
        {"ArrowLeft", {kExtended | 0x4B, VK_LEFT}},
        {"ArrowRight", {kExtended | 0x4D, VK_RIGHT}},
        {"ArrowUp", {kExtended | 0x48, VK_UP}},
        {"PrintScreen", {kExtended | 0x37, VK_SNAPSHOT}},
        {"ScrollLock", {0x46, VK_SCROLL}},
        {"NumLock", {kExtended | 0x45, VK_NUMLOCK}},
        {"Pause", {0x45, VK_PAUSE}},
        {"Numpad0", {0x52, VK_NUMPAD0}},
        {"Numpad1", {0x4F, VK_NUMPAD1}},
        {"Numpad2", {0x50, VK_NUMPAD2}},
        {"Numpad3", {0x51, VK_NUMPAD3}},
        {"Numpad4", {0x4B, VK_NUMPAD4}},
        {"Numpad5", {0x4C, VK_NUMPAD5}},
        {"Numpad6", {0x4D, VK_NUMPAD6}},
        {"Numpad7", {0x47, VK_NUMPAD7}},
        {"Numpad8", {0x48, VK_NUMPAD8}},
        {"Numpad9", {0x49, VK_NUMPAD9}},
        {"NumpadAdd", {0x4E, VK_ADD}},
        {"NumpadDecimal", {0x53, VK_DECIMAL}},
        {"NumpadDivide", {kExtended | 0x35, VK_DIVIDE}},
        {"NumpadEnter", {kExtended | 0x1C, VK_RETURN}},
        {"NumpadEqual", {0x59, VK_OEM_NEC_EQUAL}},
        {"NumpadMultiply", {0x37, VK_MULTIPLY}},
        {"NumpadSubtract", {0x4A, VK_SUBTRACT}},
        {"AudioVolumeDown", {kExtended | 0x2E, VK_VOLUME_DOWN}},
        {"AudioVolumeMute", {kExtended | 0x20, VK_VOLUME_MUTE}},
        {"AudioVolumeUp", {kExtended | 0x30, VK_VOLUME_UP}},
        {"MediaPlayPause", {kExtended | 0x22, VK_MEDIA_PLAY_PAUSE}},
        {"MediaStop", {kExtended | 0x24, VK_MEDIA_STOP}},
        {"MediaTrackNext", {kExtended | 0x19, VK_MEDIA_NEXT_TRACK}},
        {"MediaTrackPrevious", {kExtended | 0x10, VK_MEDIA_PREV_TRACK}},
    };
    static constexpr std::array<std::string_view, 24> kF = {"F1",  "F2",  "F3",  "F4",  "F5",  "F6",  "F7",  "F8",
                                                            "F9",  "F10", "F11", "F12", "F13", "F14", "F15", "F16",
                                                            "F17", "F18", "F19", "F20", "F21", "F22", "F23", "F24"};
    static constexpr std::array<std::uint32_t, 24> kFScan = {0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x40, 0x41, 0x42,
                                                             0x43, 0x44, 0x57, 0x58, 0x64, 0x65, 0x66, 0x67,
                                                             0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x76};
    for (std::size_t i = 0; i < kF.size(); ++i) t[kF[i]] = {kFScan[i], static_cast<UINT>(VK_F1 + i)};
    return t;
  }();
  return table;
}

UINT hotkey_modifiers(std::uint32_t mods) {
  UINT m = 0;
  if (mods & kModAlt) m |= MOD_ALT;
  if (mods & kModControl) m |= MOD_CONTROL;
  if (mods & kModShift) m |= MOD_SHIFT;
  if (mods & kModSuper) m |= MOD_WIN;
  return m;
}

std::string system_text(DWORD code) {
  std::string text = platform::system_message(code);
  return text.empty() ? "error " + std::to_string(code) : text;
}

struct Grab {
  Accelerator accelerator;
  std::uint32_t scan;
  UINT vk;
  std::uint32_t mods;
  bool down = false;
};

// What the hook thread and the main thread share.
struct HookShared {
  std::mutex mutex;
  std::vector<Grab> grabs;
  ThreadPoster::Sender main;
  std::function<void(const Accelerator&, ShortcutState)> deliver;  // runs on the main thread
  explicit HookShared(ThreadPoster::Sender s) : main(std::move(s)) {}
};

// The modifier keys as the hook has seen them go down and up.
class ModifierState {
 public:
  ModifierState() {
    for (std::size_t i = 0; i < kKeys.size(); ++i) down_[i] = (GetAsyncKeyState(kKeys[i].vk) & 0x8000) != 0;
  }
  // True when the key is a modifier key (its state is then updated).
  bool track(const KBDLLHOOKSTRUCT& key, bool up) {
    DWORD vk = key.vkCode;
    // Input injected by scan code may name the side-less keys; the scan code tells the side.
    const bool extended = (key.flags & LLKHF_EXTENDED) != 0;
    if (vk == VK_SHIFT) vk = key.scanCode == 0x36 ? VK_RSHIFT : VK_LSHIFT;
    if (vk == VK_CONTROL) vk = extended ? VK_RCONTROL : VK_LCONTROL;
    if (vk == VK_MENU) vk = extended ? VK_RMENU : VK_LMENU;
    // Some input carries the scan code alone.
    if (vk == 0) {
      switch (key.scanCode | (extended ? kExtended : 0)) {
        case 0x2A:
          vk = VK_LSHIFT;
          break;
        case 0x36:
          vk = VK_RSHIFT;
          break;
        case 0x1D:
          vk = VK_LCONTROL;
          break;
        case kExtended | 0x1D:
          vk = VK_RCONTROL;
          break;
        case 0x38:
          vk = VK_LMENU;
          break;
        case kExtended | 0x38:
          vk = VK_RMENU;
          break;
        case kExtended | 0x5B:
          vk = VK_LWIN;
          break;
        case kExtended | 0x5C:
          vk = VK_RWIN;
          break;
        default:
          break;
      }
    }
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      if (kKeys[i].vk != static_cast<int>(vk)) continue;
      down_[i] = !up;
      return true;
    }
    return false;
  }
  std::uint32_t mods() const {
    std::uint32_t m = 0;
    for (std::size_t i = 0; i < kKeys.size(); ++i)
      if (down_[i]) m |= kKeys[i].mod;
    return m;
  }

 private:
  struct Key {
    int vk;
    std::uint32_t mod;
  };
  static constexpr std::array<Key, 8> kKeys = {{{VK_LSHIFT, kModShift},
                                                {VK_RSHIFT, kModShift},
                                                {VK_LCONTROL, kModControl},
                                                {VK_RCONTROL, kModControl},
                                                {VK_LMENU, kModAlt},
                                                {VK_RMENU, kModAlt},
                                                {VK_LWIN, kModSuper},
                                                {VK_RWIN, kModSuper}}};
  std::array<bool, 8> down_{};
};

// The hook's thread: installs the hook, serves its calls, removes it on WM_QUIT.
class HookThread {
 public:
  explicit HookThread(std::shared_ptr<HookShared> shared) : shared_(std::move(shared)) {}
  ~HookThread() { stop(); }

  base::Expected<void> start() {
    std::promise<DWORD> ready;
    auto installed = ready.get_future();
    try {
      thread_ = std::thread([this, ready = std::move(ready)]() mutable { body(ready); });
    } catch (const std::system_error& e) {
      return base::Error{std::string("the keyboard hook's thread could not be started: ") + e.what()};
    }
    const DWORD error = installed.get();
    if (error == 0) return {};
    thread_.join();
    return base::Error{"the keyboard hook could not be installed: " + system_text(error)};
  }

  void stop() {
    if (!thread_.joinable()) return;
    PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
    thread_.join();
  }

 private:
  void body(std::promise<DWORD>& ready) {
    thread_id_ = GetCurrentThreadId();
    MSG msg;
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // the thread's queue, before anyone posts
    current_ = this;
    HHOOK hook = SetWindowsHookExW(WH_KEYBOARD_LL, &HookThread::proc, GetModuleHandleW(nullptr), 0);
    if (hook == nullptr) {
      const DWORD error = GetLastError();
      ready.set_value(error ? error : ERROR_INVALID_FUNCTION);
      return;
    }
    ready.set_value(0);
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    UnhookWindowsHookEx(hook);
    current_ = nullptr;
  }

  static LRESULT CALLBACK proc(int code, WPARAM wparam, LPARAM lparam) {
    if (code == HC_ACTION && current_ && current_->on_key(*reinterpret_cast<const KBDLLHOOKSTRUCT*>(lparam))) return 1;
    return CallNextHookEx(nullptr, code, wparam, lparam);
  }

  // True when the key is taken: a grabbed combination's key goes down, repeats or goes up.
  bool on_key(const KBDLLHOOKSTRUCT& key) {
    const bool up = (key.flags & LLKHF_UP) != 0;
    if (modifiers_.track(key, up)) return false;
    // Input injected with a virtual key alone carries no scan code: match it by that key.
    const bool by_scan = key.scanCode != 0;
    const std::uint32_t scan = key.scanCode | ((key.flags & LLKHF_EXTENDED) ? kExtended : 0);
    const std::uint32_t mods = modifiers_.mods();
    std::optional<Accelerator> fire;
    ShortcutState state = ShortcutState::Pressed;
    {
      std::lock_guard lock(shared_->mutex);
      for (auto& g : shared_->grabs) {
        if (by_scan ? g.scan != scan : g.vk != key.vkCode) continue;
        if (!up) {
          if (g.mods != mods) continue;
          if (g.down) return true;  // auto-repeat while held
          g.down = true;
          fire = g.accelerator;
        } else {
          // The modifiers may be let go first: the key alone ends the press.
          if (!g.down) continue;
          g.down = false;
          fire = g.accelerator;
          state = ShortcutState::Released;
        }
        break;
      }
    }
    if (!fire) return false;
    std::weak_ptr<HookShared> weak = shared_;
    shared_->main.post([weak, accelerator = std::move(*fire), state] {
      if (auto shared = weak.lock(); shared && shared->deliver) shared->deliver(accelerator, state);
    });
    return true;
  }

  static thread_local HookThread* current_;
  std::shared_ptr<HookShared> shared_;
  std::thread thread_;
  DWORD thread_id_ = 0;
  ModifierState modifiers_;
};

thread_local HookThread* HookThread::current_ = nullptr;

class WinShortcuts final : public ShortcutBackend {
 public:
  ~WinShortcuts() override {
    hook_.reset();
    poster_.reset();
  }

  void set_sink(Sink sink) override { sink_ = std::move(sink); }

  base::Expected<void> grab(const Accelerator& a) override {
    auto found = key_table().find(a.code);
    if (found == key_table().end()) return base::Error{"no key " + a.code + " on this keyboard"};
    const KeyInfo key = found->second;
    UINT vk = key.vk;
    if (vk == 0) vk = MapVirtualKeyW(key.scan, MAPVK_VSC_TO_VK);
    if (vk == 0) return base::Error{"no key " + a.code + " on this keyboard"};
    if (auto ready = ensure_shared(); !ready) return ready;
    {
      std::lock_guard lock(shared_->mutex);
      for (const auto& g : shared_->grabs)
        if (g.scan == key.scan && g.mods == a.modifiers) return base::Error{"the combination is grabbed already"};
    }
    // A hot key of another program is found by trying to register the same one; ours is
    // released at once, the hook does the rest.
    constexpr int kProbeId = 0xBFFF;
    if (!RegisterHotKey(nullptr, kProbeId, hotkey_modifiers(a.modifiers) | MOD_NOREPEAT, vk)) {
      const DWORD error = GetLastError();
      if (error == ERROR_HOTKEY_ALREADY_REGISTERED) return base::Error{"the combination is held by another program"};
      return base::Error{"the combination cannot be registered: " + system_text(error)};
    }
    UnregisterHotKey(nullptr, kProbeId);
    {
      std::lock_guard lock(shared_->mutex);
      shared_->grabs.push_back(Grab{a, key.scan, vk, a.modifiers, false});
    }
    if (!hook_) {
      auto hook = std::make_unique<HookThread>(shared_);
      if (auto started = hook->start(); !started) {
        std::lock_guard lock(shared_->mutex);
        shared_->grabs.pop_back();
        return started;
      }
      hook_ = std::move(hook);
    }
    return {};
  }

  base::Expected<void> ungrab(const Accelerator& a) override {
    if (!shared_) return base::Error{"the combination is not grabbed"};
    bool none_left = false;
    {
      std::lock_guard lock(shared_->mutex);
      auto it =
          std::find_if(shared_->grabs.begin(), shared_->grabs.end(), [&](const Grab& g) { return g.accelerator == a; });
      if (it == shared_->grabs.end()) return base::Error{"the combination is not grabbed"};
      shared_->grabs.erase(it);
      none_left = shared_->grabs.empty();
    }
    if (none_left) hook_.reset();  // no hook on the desktop while nothing is grabbed
    return {};
  }

 private:
  base::Expected<void> ensure_shared() {
    if (shared_) return {};
    poster_ = ThreadPoster::create();
    if (!poster_) return base::Error{"global shortcuts need a message loop: " + system_text(GetLastError())};
    shared_ = std::make_shared<HookShared>(poster_->sender());
    shared_->deliver = [this](const Accelerator& a, ShortcutState s) {
      if (sink_) sink_(a, s);
    };
    return {};
  }

  Sink sink_;
  std::unique_ptr<ThreadPoster> poster_;
  std::shared_ptr<HookShared> shared_;
  std::unique_ptr<HookThread> hook_;
};

}  // namespace

std::optional<std::uint32_t> scan_code(std::string_view w3c_code) {
  auto it = key_table().find(w3c_code);
  if (it == key_table().end()) return std::nullopt;
  return it->second.scan;
}

std::unique_ptr<ShortcutBackend> make_shortcut_backend() { return std::make_unique<WinShortcuts>(); }

}  // namespace dornix::shell::win
