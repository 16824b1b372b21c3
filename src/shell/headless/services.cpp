/*
 * Stands in for the system's shortcut and tray drivers so that a test can drive both services.
 * Each fake object shares one record with the drivers it hands out, and that record outlives
 * whichever of them goes first. The drivers write what the service asks for into the record, and
 * the test reads it back or plants failures there. User actions travel the other way: they run on
 * the application's main thread, look up the callback in the record and call it. A record's mutex
 * is released before a callback runs, since the callback may enter the driver again.
 */
#include "shell/headless/services.hpp"

#include <algorithm>

namespace dornix::shell {

// The modifier order is fixed, whatever order the caller combined the bits in: kModShift |
// kModControl with code "KeyA" gives "Control+Shift+KeyA".
std::string describe_accelerator(const Accelerator& a) {
  std::string s;
  if (a.modifiers & kModControl) s += "Control+";
  if (a.modifiers & kModAlt) s += "Alt+";
  if (a.modifiers & kModShift) s += "Shift+";
  if (a.modifiers & kModSuper) s += "Super+";
  return s + a.code;
}

// ---------------------------------------------------------------------------------------
// Shortcuts

struct FakeShortcuts::Record {
  // Guards every field below; the test's thread and the main thread both use them.
  mutable std::mutex mutex;
  std::vector<Accelerator> refused;
  std::vector<Accelerator> grabbed;
  std::vector<std::string> calls;
  // Empty until set_sink is called; a press before that still counts as delivered but reaches
  // nobody.
  ShortcutDriver::Sink sink;
};

namespace {

class FakeShortcutDriver final : public ShortcutDriver {
 public:
  explicit FakeShortcutDriver(std::shared_ptr<FakeShortcuts::Record> r) : r_(std::move(r)) {}
  void set_sink(Sink sink) override {
    std::lock_guard g(r_->mutex);
    r_->sink = std::move(sink);
  }
  base::Expected<void> grab(const Accelerator& a) override {
    std::lock_guard g(r_->mutex);
    // Logged before the checks, so attempts that end in an error show up in calls() as well.
    r_->calls.push_back("grab " + describe_accelerator(a));
    // Consulted only for new grabs: refusing a combination that is already grabbed leaves that
    // grab in place.
    if (std::find(r_->refused.begin(), r_->refused.end(), a) != r_->refused.end())
      return base::Error{"the combination is held by another program"};
    if (std::find(r_->grabbed.begin(), r_->grabbed.end(), a) != r_->grabbed.end())
      return base::Error{"the combination is grabbed already"};
    // Reached only when the combination is absent, so the list holds it at most once and ungrab
    // can erase a single entry.
    r_->grabbed.push_back(a);
    return {};
  }
  base::Expected<void> ungrab(const Accelerator& a) override {
    std::lock_guard g(r_->mutex);
    r_->calls.push_back("ungrab " + describe_accelerator(a));
    auto it = std::find(r_->grabbed.begin(), r_->grabbed.end(), a);
    if (it == r_->grabbed.end()) return base::Error{"not grabbed"};
    r_->grabbed.erase(it);
    return {};
  }

 private:
  std::shared_ptr<FakeShortcuts::Record> r_;
};

// Shared by press and release. The task holds its own reference to the record, and the caller
// blocks until the main thread has answered.
bool deliver(const std::shared_ptr<FakeShortcuts::Record>& r, const AppHandle& app, const Accelerator& a,
             ShortcutState state) {
  auto done = app.run_on_main_and_wait([r, a, state] {
    ShortcutDriver::Sink sink;
    {
      std::lock_guard g(r->mutex);
      // Looked up when the task runs, not when the test calls press, so an ungrab that comes in
      // between makes the result false.
      if (std::find(r->grabbed.begin(), r->grabbed.end(), a) == r->grabbed.end()) return false;
      sink = r->sink;
    }
    // Called on a copy with the mutex released: a handler that grabs or ungrabs would otherwise
    // lock the same non-recursive mutex twice.
    if (sink) sink(a, state);
    return true;
  });
  return done.value_or(false);
}

}  // namespace

FakeShortcuts::FakeShortcuts() : record_(std::make_shared<Record>()) {}

std::unique_ptr<ShortcutDriver> FakeShortcuts::driver() { return std::make_unique<FakeShortcutDriver>(record_); }

void FakeShortcuts::refuse(const Accelerator& a, bool on) {
  std::lock_guard g(record_->mutex);
  // Erasing first keeps at most one entry per combination, so one call with `on` false undoes any
  // number of earlier refusals.
  std::erase(record_->refused, a);
  if (on) record_->refused.push_back(a);
}

bool FakeShortcuts::grabbed(const Accelerator& a) const {
  std::lock_guard g(record_->mutex);
  return std::find(record_->grabbed.begin(), record_->grabbed.end(), a) != record_->grabbed.end();
}

std::vector<Accelerator> FakeShortcuts::grabs() const {
  std::lock_guard g(record_->mutex);
  return record_->grabbed;
}

std::vector<std::string> FakeShortcuts::calls() const {
  std::lock_guard g(record_->mutex);
  return record_->calls;
}

void FakeShortcuts::clear_calls() {
  std::lock_guard g(record_->mutex);
  record_->calls.clear();
}

bool FakeShortcuts::press(const AppHandle& app, const Accelerator& a) const {
  return deliver(record_, app, a, ShortcutState::Pressed);
}
bool FakeShortcuts::release(const AppHandle& app, const Accelerator& a) const {
  return deliver(record_, app, a, ShortcutState::Released);
}

// ---------------------------------------------------------------------------------------
// Tray

struct FakeTray::Record {
  mutable std::mutex mutex;
  struct Shown {
    // Identifies an icon on removal, because two icons may carry the same spec id.
    std::uint64_t serial;
    TrayIconSpec spec;
    std::function<void(std::string)> on_pick;
  };
  std::vector<Shown> shown;
  std::uint64_t next_serial = 1;
  // Outer empty: no failure planned. Outer set, inner empty: the icon itself fails. Inner 2: the
  // third menu item fails.
  std::optional<std::optional<std::size_t>> fail;  // set: the next build fails
  std::size_t items_made = 0;
  std::size_t items_alive = 0;
};

namespace {

// Counts itself in the record for as long as it lives. It can't be copied, because a copy would
// lower items_alive on destruction without having raised it.
class FakeItem {
 public:
  explicit FakeItem(std::shared_ptr<FakeTray::Record> r) : r_(std::move(r)) {
    std::lock_guard g(r_->mutex);
    ++r_->items_made;
    ++r_->items_alive;
  }
  ~FakeItem() {
    std::lock_guard g(r_->mutex);
    --r_->items_alive;
  }
  FakeItem(const FakeItem&) = delete;
  FakeItem& operator=(const FakeItem&) = delete;

 private:
  std::shared_ptr<FakeTray::Record> r_;
};

class FakeIcon final : public NativeTrayIcon {
 public:
  FakeIcon(std::shared_ptr<FakeTray::Record> r, std::uint64_t serial, std::vector<std::unique_ptr<FakeItem>> items)
      : r_(std::move(r)), serial_(serial), items_(std::move(items)) {}
  ~FakeIcon() override {
    // Must come before the lock: each item's destructor takes the same mutex.
    items_.clear();
    std::lock_guard g(r_->mutex);
    std::erase_if(r_->shown, [&](const FakeTray::Record::Shown& s) { return s.serial == serial_; });
  }

 private:
  std::shared_ptr<FakeTray::Record> r_;
  std::uint64_t serial_;
  std::vector<std::unique_ptr<FakeItem>> items_;
};

class FakeTrayDriver final : public TrayDriver {
 public:
  explicit FakeTrayDriver(std::shared_ptr<FakeTray::Record> r) : r_(std::move(r)) {}
  base::Expected<std::unique_ptr<NativeTrayIcon>> create_icon(const TrayIconSpec& spec,
                                                              std::function<void(std::string)> on_pick) override {
    std::optional<std::optional<std::size_t>> fail;
    {
      std::lock_guard g(r_->mutex);
      // Taking the plan out of the record limits it to one build, even when the index lies past
      // the end of the menu and nothing fails.
      fail = std::exchange(r_->fail, std::nullopt);
    }
    std::vector<std::unique_ptr<FakeItem>> items;
    for (std::size_t i = 0; i < spec.menu.size(); ++i) {
      // Returning here destroys the items made so far. With index 2 and four menu entries,
      // items_made grows by 2 and items_alive ends where it began.
      if (fail && *fail == i) return base::Error{"the menu item could not be made"};
      items.push_back(std::make_unique<FakeItem>(r_));
    }
    // The icon fails only after all its items were made, so this path shows whether a complete
    // menu is released too.
    if (fail && !*fail) return base::Error{"no tray host"};
    // Locked only now, since the constructor of each item above locks the mutex itself.
    std::lock_guard g(r_->mutex);
    const std::uint64_t serial = r_->next_serial++;
    r_->shown.push_back({serial, spec, std::move(on_pick)});
    return std::unique_ptr<NativeTrayIcon>(new FakeIcon(r_, serial, std::move(items)));
  }

 private:
  std::shared_ptr<FakeTray::Record> r_;
};

}  // namespace

FakeTray::FakeTray() : record_(std::make_shared<Record>()) {}

std::unique_ptr<TrayDriver> FakeTray::driver() { return std::make_unique<FakeTrayDriver>(record_); }

void FakeTray::fail_next_build(std::optional<std::size_t> item_index) {
  std::lock_guard g(record_->mutex);
  // Engages the outer optional even when item_index is empty, which is how a failure of the icon
  // itself is planned.
  record_->fail = item_index;
}

std::vector<TrayIconSpec> FakeTray::shown() const {
  std::lock_guard g(record_->mutex);
  std::vector<TrayIconSpec> out;
  for (const auto& s : record_->shown) out.push_back(s.spec);
  return out;
}

std::size_t FakeTray::items_made() const {
  std::lock_guard g(record_->mutex);
  return record_->items_made;
}

std::size_t FakeTray::items_alive() const {
  std::lock_guard g(record_->mutex);
  return record_->items_alive;
}

bool FakeTray::pick(const AppHandle& app, const std::string& icon_id, const std::string& item_id) const {
  auto r = record_;
  auto done = app.run_on_main_and_wait([r, icon_id, item_id] {
    std::function<void(std::string)> on_pick;
    {
      std::lock_guard g(r->mutex);
      for (const auto& s : r->shown)
        if (s.spec.id == icon_id) on_pick = s.on_pick;
    }
    if (!on_pick) return false;
    // Runs unlocked, so the callback may rebuild or remove the icon, which needs the mutex.
    on_pick(item_id);
    return true;
  });
  return done.value_or(false);
}

}  // namespace dornix::shell
