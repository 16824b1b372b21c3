// Global shortcuts through a low-level keyboard hook, which sees every key-down and key-up on
// the desktop (a hot-key registration reports no release). The hook lives on a thread of its
// own with its own message loop, so a busy main thread never delays the desktop's keyboard;
// it matches keys by scan code (the physical key, whatever the layout), swallows the matched
// ones like a grab, and posts the press or release to the main thread. The hook is installed
// while at least one combination is grabbed, and after that until the keys it swallowed are up.
//
// Keys the hook never sees: the releases on the secure desktop (Ctrl+Alt+Del, the lock
// screen) and those of a time when the hook was not answering. So the modifiers are read
// again from the system when a grabbed key goes down. A grabbed key swallowed while Alt or Win
// is held leaves the window in front with that modifier pressed and released alone, which
// opens its menu bar or the Start menu: the modifier's release is held back and sent again
// after an unassigned key's press and release. And Windows removes a low-level hook,
// silently, when one of its calls was not answered in time (a second at most): a hook thread
// that was held up that long (a loaded machine, a process paged out) installs its hook anew.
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

// A virtual key no layout assigns, pressed and released between a modifier's press and its
// release so that no window sees the modifier alone; the input this hook sends itself carries
// the mark and passes it untouched.
constexpr WORD kMaskKey = 0xE8;
constexpr ULONG_PTR kOwnInput = 0x44524E58;

// How often the hook's thread looks at the clock, and how much later than due a look may come
// before the thread counts as held up long enough for the system to have given up on one of
// the hook's calls (its time-out is a setting of at most a second).
constexpr UINT kCheckEvery = 250;   // ms
constexpr ULONGLONG kHeldUp = 500;  // ms

struct KeyInfo {
  std::uint32_t scan;
  // The virtual key when it does not depend on the layout; 0: the layout's key at that place.
  UINT vk;
};

// Generated from the key table, src/shell/services/keys.json: scan codes with kExtended added.
const std::map<std::string_view, KeyInfo>& key_table() {
  static const std::map<std::string_view, KeyInfo> table = {
#include "key_codes_win.inc"
  };
  return table;
}

UINT hotkey_modifiers(std::uint32_t mods) {
  return system_modifiers(mods, {.alt = MOD_ALT, .control = MOD_CONTROL, .shift = MOD_SHIFT, .super = MOD_WIN});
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
  std::uint64_t id;  // never reused: a release that outlives its grab names no later one
};

// A key other than a modifier that the hook saw go down and not yet up. Its repeats and its
// release go where its press went: two combinations on one key, a modifier pressed or let go
// in between, never start or end another, and a press after a release is never a repeat.
struct HeldKey {
  std::uint32_t key;   // scan code with kExtended, or kByVk with the virtual key
  std::uint64_t grab;  // the grab its press fired; 0: its press went on to the window
};
constexpr std::uint32_t kByVk = 0x10000;

// What the hook thread and the main thread share.
struct HookShared {
  std::mutex mutex;
  std::vector<Grab> grabs;
  std::uint64_t last_id = 0;
  std::vector<HeldKey> held;
  // A grabbed key was swallowed while Alt or Win was held: the next release of one of them
  // goes out masked.
  bool mask_pending = false;
  // The last grab went while a swallowed key was down or a release was to be masked: the hook
  // stays until these are done, then the main thread removes it.
  bool retire_when_idle = false;
  ThreadPoster::Sender main;
  // Both run on the main thread.
  std::function<void(std::uint64_t grab, const Accelerator&, ShortcutState)> deliver;
  std::function<void()> retire;
  explicit HookShared(ThreadPoster::Sender s) : main(std::move(s)) {}

  bool idle_locked() const {
    return !mask_pending && std::none_of(held.begin(), held.end(), [](const HeldKey& h) { return h.grab != 0; });
  }
  bool take_retirement_locked() {
    if (!retire_when_idle || !grabs.empty() || !idle_locked()) return false;
    retire_when_idle = false;
    return true;
  }
};

// The modifier keys as the hook has seen them go down and up, corrected by the system's own
// state of the keys when it matters.
class ModifierState {
 public:
  ModifierState() { read_again(); }
  // The system's own state of the keys knows of the changes the hook never saw. A key whose
  // press came without a virtual key (input injected by scan code alone, on some systems) is
  // not in it: only the record knows that one.
  void read_again() {
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      if (down_[i] && !system_knows_[i]) continue;
      down_[i] = (GetAsyncKeyState(kKeys[i].vk) & 0x8000) != 0;
      system_knows_[i] = true;
    }
  }
  // True when the key is a modifier key (its state is then updated).
  bool track(const KBDLLHOOKSTRUCT& key, bool up) {
    DWORD vk = key.vkCode;
    const bool without_vk = vk == 0;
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
      system_knows_[i] = !without_vk;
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
  std::array<bool, 8> system_knows_{};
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
    HHOOK hook = install();
    if (hook == nullptr) {
      const DWORD error = GetLastError();
      ready.set_value(error ? error : ERROR_INVALID_FUNCTION);
      return;
    }
    ready.set_value(0);
    // A timer that comes late shows that this thread was held up.
    const UINT_PTR timer = SetTimer(nullptr, 0, kCheckEvery, nullptr);
    ULONGLONG last_check = GetTickCount64();
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      if (timer != 0 && msg.message == WM_TIMER && msg.hwnd == nullptr && msg.wParam == timer) {
        const ULONGLONG now = GetTickCount64();
        if (now - last_check > kCheckEvery + kHeldUp) {
          // The old hook is removed only once the new one is in place: no key goes unseen.
          if (HHOOK again = install()) {
            UnhookWindowsHookEx(hook);
            hook = again;
          }
        }
        last_check = now;
        continue;
      }
      DispatchMessageW(&msg);
    }
    if (timer != 0) KillTimer(nullptr, timer);
    UnhookWindowsHookEx(hook);
    current_ = nullptr;
  }

  static HHOOK install() { return SetWindowsHookExW(WH_KEYBOARD_LL, &HookThread::proc, GetModuleHandleW(nullptr), 0); }

  static LRESULT CALLBACK proc(int code, WPARAM wparam, LPARAM lparam) {
    if (code == HC_ACTION && current_ && current_->on_key(*reinterpret_cast<const KBDLLHOOKSTRUCT*>(lparam))) return 1;
    return CallNextHookEx(nullptr, code, wparam, lparam);
  }

  // True when the key is taken: a grabbed combination's key goes down, repeats or goes up.
  bool on_key(const KBDLLHOOKSTRUCT& key) {
    if (key.dwExtraInfo == kOwnInput) return false;
    // Typed text injected as characters: its scan code field holds the character, no key.
    if (key.vkCode == VK_PACKET) return false;
    const bool up = (key.flags & LLKHF_UP) != 0;
    const std::uint32_t held_before = modifiers_.mods();
    bool take = false;
    bool mask = false;
    bool retire = false;
    std::optional<Grab> fire;
    ShortcutState state = ShortcutState::Pressed;
    if (modifiers_.track(key, up)) {
      if (!is_menu_modifier(key.vkCode, key.scanCode, key.flags)) return false;
      std::lock_guard lock(shared_->mutex);
      if (!up) {
        // A fresh press: a release the hook never saw left nothing to mask.
        if (!(held_before & (kModAlt | kModSuper))) shared_->mask_pending = false;
      } else if (shared_->mask_pending) {
        shared_->mask_pending = false;
        mask = true;
      }
      retire = shared_->take_retirement_locked();
    } else {
      // Input injected with a virtual key alone carries no scan code: match it by that key.
      const bool by_scan = key.scanCode != 0;
      const std::uint32_t scan = key.scanCode | ((key.flags & LLKHF_EXTENDED) ? kExtended : 0);
      const std::uint32_t id = by_scan ? scan : kByVk | key.vkCode;
      std::lock_guard lock(shared_->mutex);
      auto& held = shared_->held;
      auto it = std::find_if(held.begin(), held.end(), [&](const HeldKey& h) { return h.key == id; });
      if (!up) {
        if (it != held.end()) return it->grab != 0;  // auto-repeat
        std::optional<std::uint32_t> mods;
        for (const auto& g : shared_->grabs) {
          if (by_scan ? g.scan != scan : g.vk != key.vkCode) continue;
          if (!mods) {
            modifiers_.read_again();
            mods = modifiers_.mods();
          }
          if (g.mods != *mods) continue;
          fire = g;
          if (*mods & (kModAlt | kModSuper)) shared_->mask_pending = true;
          break;
        }
        held.push_back({id, fire ? fire->id : 0});
        take = fire.has_value();
      } else {
        if (it == held.end()) return false;  // went down before the hook saw it
        // The modifiers may be let go first: the key alone ends the press.
        const std::uint64_t grab = it->grab;
        held.erase(it);
        take = grab != 0;
        if (take) {
          auto g =
              std::find_if(shared_->grabs.begin(), shared_->grabs.end(), [&](const Grab& x) { return x.id == grab; });
          if (g != shared_->grabs.end()) fire = *g;
          state = ShortcutState::Released;
        }
        retire = shared_->take_retirement_locked();
      }
    }
    std::weak_ptr<HookShared> weak = shared_;
    if (fire) {
      shared_->main.post([weak, grab = fire->id, accelerator = std::move(fire->accelerator), state] {
        if (auto shared = weak.lock(); shared && shared->deliver) shared->deliver(grab, accelerator, state);
      });
    }
    if (retire) {
      shared_->main.post([weak] {
        if (auto shared = weak.lock(); shared && shared->retire) shared->retire();
      });
    }
    if (mask) return release_masked(key);
    return take;
  }

  // Alt and Win, whose press and release alone open a menu.
  static bool is_menu_modifier(DWORD vk, DWORD scan, DWORD flags) {
    switch (vk) {
      case VK_MENU:
      case VK_LMENU:
      case VK_RMENU:
      case VK_LWIN:
      case VK_RWIN:
        return true;
      case 0:
        return scan == 0x38 || ((flags & LLKHF_EXTENDED) && (scan == 0x5B || scan == 0x5C));
      default:
        return false;
    }
  }

  // Sends the mask key's press and release and then the modifier's release again, in place of
  // the release the hook has in hand: a release the hook let go on would reach the window
  // before anything sent from here. True when the release in hand is to be dropped.
  static bool release_masked(const KBDLLHOOKSTRUCT& key) {
    std::array<INPUT, 3> inputs{};
    for (auto& in : inputs) {
      in.type = INPUT_KEYBOARD;
      in.ki.dwExtraInfo = kOwnInput;
    }
    inputs[0].ki.wVk = kMaskKey;
    inputs[1].ki.wVk = kMaskKey;
    inputs[1].ki.dwFlags = KEYEVENTF_KEYUP;
    KEYBDINPUT& release = inputs[2].ki;
    release.wVk = static_cast<WORD>(key.vkCode);
    release.wScan = static_cast<WORD>(key.scanCode);
    release.dwFlags = KEYEVENTF_KEYUP | ((key.flags & LLKHF_EXTENDED) ? KEYEVENTF_EXTENDEDKEY : 0) |
                      (key.vkCode == 0 ? KEYEVENTF_SCANCODE : 0);
    // Should the release not have gone, the one in hand goes on: a menu that opens is better
    // than a modifier held down for good.
    return SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT)) == inputs.size();
  }

  static thread_local HookThread* current_;
  std::shared_ptr<HookShared> shared_;
  std::thread thread_;
  DWORD thread_id_ = 0;
  ModifierState modifiers_;
};

thread_local HookThread* HookThread::current_ = nullptr;

class WinShortcuts final : public ShortcutDriver {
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
      shared_->grabs.push_back(Grab{a, key.scan, vk, a.modifiers, ++shared_->last_id});
      shared_->retire_when_idle = false;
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
      // A key of it still down: the window is not to get its release alone, nor its Alt's.
      if (none_left && !shared_->idle_locked()) {
        shared_->retire_when_idle = true;
        none_left = false;
      }
    }
    if (none_left) remove_hook();  // no hook on the desktop while nothing is grabbed
    return {};
  }

 private:
  base::Expected<void> ensure_shared() {
    if (shared_) return {};
    poster_ = ThreadPoster::create();
    if (!poster_) return base::Error{"global shortcuts need a message loop: " + system_text(GetLastError())};
    shared_ = std::make_shared<HookShared>(poster_->sender());
    shared_->deliver = [this](std::uint64_t grab, const Accelerator& a, ShortcutState s) {
      {
        // Ungrabbed since the key was seen: its sink hears no more of it.
        std::lock_guard lock(shared_->mutex);
        if (std::none_of(shared_->grabs.begin(), shared_->grabs.end(), [&](const Grab& g) { return g.id == grab; }))
          return;
      }
      if (sink_) sink_(a, s);
    };
    shared_->retire = [this] {
      {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->grabs.empty() || !shared_->idle_locked()) return;
      }
      remove_hook();
    };
    return {};
  }

  void remove_hook() {
    hook_.reset();
    // Keys down now go up unseen.
    std::lock_guard lock(shared_->mutex);
    shared_->held.clear();
    shared_->mask_pending = false;
    shared_->retire_when_idle = false;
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

std::unique_ptr<ShortcutDriver> make_shortcut_driver() { return std::make_unique<WinShortcuts>(); }

}  // namespace dornix::shell::win
