// The voice overlay's shared record: its initial values, and locks that break one by one.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "voice/state.hpp"

namespace {

using dornix::voice::VoiceState;

// The loop value goes in as the second constructor argument and may come out only in
// activation->pending_cli; the other expectations are the same in both rounds. Leaving out the
// third argument must give wayland false.
TEST(VoiceState, InitialValues) {
  for (bool pending_cli : {false, true}) {
    SCOPED_TRACE(pending_cli);
    const std::filesystem::path data_dir = "/home/u/.local/share/com.dornix";
    VoiceState state(data_dir, pending_cli);
    EXPECT_EQ(state.data_dir, data_dir);
    EXPECT_FALSE(state.wayland);
    EXPECT_FALSE(state.keep_alive.load());
    // value() throws if the lock is broken. The guard is a temporary, so it lives only to the end
    // of the statement.
    EXPECT_EQ(*state.talk_shortcut.lock().value(), std::nullopt);
    EXPECT_EQ(*state.tray.lock().value(), std::nullopt);
    EXPECT_EQ(*state.backend_port.lock().value(), std::nullopt);
    {
      auto cancel = state.cancel_shortcut.lock().value();
      EXPECT_EQ(cancel->deadline, std::nullopt);
      EXPECT_EQ(cancel->generation, 0u);
      EXPECT_FALSE(cancel->registered);
    }
    {
      auto hit = state.mascot_hit.lock().value();
      EXPECT_TRUE(hit->rects.empty());
      EXPECT_FALSE(hit->click_through);
      EXPECT_FALSE(hit->polling);
    }
    {
      auto activation = state.activation.lock().value();
      EXPECT_FALSE(activation->assistant_ready);
      EXPECT_EQ(activation->pending_cli, pending_cli);
    }
  }
  EXPECT_TRUE(VoiceState("/d", false, true).wayland);
  // Checked at compile time: the flag is read and written with no lock around it, so it has to be
  // an atomic.
  static_assert(std::is_same_v<decltype(VoiceState::keep_alive), std::atomic<bool>>);
}

// Each lock of the record, reached by name, with a change a holder can make through it.
struct LockCase {
  const char* name;
  // std::function hides the type of the guarded value, so locks over different types fit in one
  // vector.
  std::function<bool(VoiceState&)> is_broken;
  std::function<void(VoiceState&)> change_while_holding;  // then throws
};

// Field is deduced from the member pointer. Storing that pointer, not a reference to a lock, lets
// one list of cases work on whichever VoiceState is passed in.
template <class Field, class Change>
LockCase lock_case(const char* name, Field VoiceState::*field, Change change) {
  return {name, [field](VoiceState& s) { return (s.*field).is_broken(); },
          [field, change](VoiceState& s) {
            // The guard must still be alive at the throw: unwinding destroys it, and the lock has
            // to count as broken afterwards. In **guard the first star unwraps the lock() result
            // and the second reaches the value.
            auto guard = (s.*field).lock();
            change(**guard);
            throw std::runtime_error("holder failed");
          }};
}

TEST(VoiceState, FailingHolderBreaksOnlyItsOwnLock) {
  // The order matters: the checks below refer to cases by index, from 0 for talk_shortcut to 5 for
  // backend_port, so a case inserted in the middle shifts those numbers.
  const std::vector<LockCase> cases = {
      lock_case("talk_shortcut", &VoiceState::talk_shortcut,
                [](auto& v) {
                  v = dornix::voice::Shortcut{1, "KeyK"};
                }),
      lock_case("tray", &VoiceState::tray, [](auto& v) { v = dornix::voice::TrayHandle{}; }),
      lock_case("cancel_shortcut", &VoiceState::cancel_shortcut, [](auto& v) { v.generation = 3; }),
      lock_case("mascot_hit", &VoiceState::mascot_hit,
                [](auto& v) {
                  v.rects.push_back({1, 2, 3, 4});
                }),
      lock_case("activation", &VoiceState::activation, [](auto& v) { v.assistant_ready = true; }),
      lock_case("backend_port", &VoiceState::backend_port, [](auto& v) { v = 8123; }),
  };
  for (std::size_t failing = 0; failing < cases.size(); ++failing) {
    SCOPED_TRACE(cases[failing].name);
    // A fresh record each round, because the previous one was left with a broken lock.
    VoiceState state("/d", true);
    EXPECT_THROW(cases[failing].change_while_holding(state), std::runtime_error);
    for (std::size_t other = 0; other < cases.size(); ++other) {
      // With failing at 2, the six results must be false, false, true, false, false, false.
      EXPECT_EQ(cases[other].is_broken(state), other == failing) << cases[other].name;
    }
    // The other locks still hand out guards and keep their values.
    EXPECT_EQ(state.talk_shortcut.lock().has_value(), failing != 0);
    EXPECT_EQ(state.tray.lock().has_value(), failing != 1);
    EXPECT_EQ(state.cancel_shortcut.lock().has_value(), failing != 2);
    EXPECT_EQ(state.mascot_hit.lock().has_value(), failing != 3);
    EXPECT_EQ(state.activation.lock().has_value(), failing != 4);
    EXPECT_EQ(state.backend_port.lock().has_value(), failing != 5);
    // In round 4 activation itself is broken and value() would throw.
    if (failing != 4) {
      EXPECT_TRUE(state.activation.lock().value()->pending_cli);
    }
    state.keep_alive.store(true);
    EXPECT_TRUE(state.keep_alive.load());
  }
}

}  // namespace
