// The thread poster on real system calls: the order of its closures across a modal loop, and
// what becomes of them when the system takes no message for the thread, for the poster itself
// and for the window system's tasks, which it runs.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/utf8.hpp"
#include "import_patch.hpp"
#include "services_rig.hpp"
#include "shell/core/window_system.hpp"
#include "shell/win/thread_poster.hpp"
#include "shell/win/win_window_system.hpp"

using namespace dornix::shell;
using namespace dornix::test;
namespace base = dornix::base;
namespace win = dornix::shell::win;

namespace {

// The services' own threads hand their work to the main thread through a poster. A closure
// that enters a modal loop (here a message box) has that loop run the ones posted after it,
// and one that another thread posts meanwhile waits for those: A, B, C, then A goes on.
TEST(ThreadPosterWin, ClosuresRunInTheOrderPostedAcrossAModalLoop) {
  auto poster = win::ThreadPoster::create();
  ASSERT_TRUE(poster);
  const std::wstring title = L"Dornix poster " + base::widen(unique_suffix());
  std::string ran;  // main thread only
  std::atomic<bool> c_ran{false};
  ASSERT_TRUE(poster->post([&] {
    ran += 'A';
    MessageBoxW(nullptr, L"A closure's own modal loop", title.c_str(), MB_OK);
    ran += 'a';
  }));
  ASSERT_TRUE(poster->post([&] { ran += 'B'; }));
  std::thread other([&, sender = poster->sender()] {
    HWND box = wait_for([&] { return FindWindowW(L"#32770", title.c_str()); }, kWait);
    EXPECT_TRUE(sender.post([&] {
      ran += 'C';
      c_ran = true;
    }));
    wait_for([&] { return c_ran.load(); }, kWait);
    if (box) PostMessageW(box, WM_COMMAND, IDOK, 0);
  });
  const bool done = iterate_until([&] { return ran.size() == 4; }, kWait);
  other.join();
  EXPECT_TRUE(done) << ran;
  EXPECT_EQ(ran, "ABCa");
}

std::atomic<bool> g_queue_full{false};
ImportPatch* g_post_patch = nullptr;

// The thread's message queue is full while g_queue_full holds: no post goes through.
BOOL WINAPI post_unless_full(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (g_queue_full) {
    SetLastError(ERROR_NOT_ENOUGH_QUOTA);
    return FALSE;
  }
  using Post = BOOL(WINAPI*)(HWND, UINT, WPARAM, LPARAM);
  return g_post_patch->original<Post>()(hwnd, message, wparam, lparam);
}

std::function<void()> g_tick;
void CALLBACK on_tick(HWND, UINT, UINT_PTR, DWORD) {
  if (g_tick) g_tick();
}

// A queue of the main thread's, and its loop: serve() runs the loop, calling `step` while no
// task runs, until `step` says it is done (true) or the wait ends (false).
struct TaskLoop {
  std::function<bool(std::function<void()>)> post;
  std::function<bool(const std::function<bool()>&)> serve;
};

// When the system takes no wake-up for the thread, a task posted while another runs (from any
// thread; here from that task itself) runs after it, in turn, rather than wait for a post that
// may never come; one posted while none runs is refused and dropped, never left waiting. Once
// posts go through again, so do the tasks.
TEST(ThreadPosterWin, ATaskTheSystemTakesNoWakeUpForNeverWaits) {
  ImportPatch patch("user32.dll", "PostMessageW", reinterpret_cast<const void*>(&post_unless_full));
  ASSERT_TRUE(patch.active());
  g_post_patch = &patch;
  struct Emptied {
    ~Emptied() { g_queue_full = false; }
  } emptied;

  for (const bool window_system : {false, true}) {
    SCOPED_TRACE(window_system ? "the window system's tasks" : "the thread poster");
    std::unique_ptr<win::ThreadPoster> poster;
    std::unique_ptr<WindowSystem> system;
    TaskLoop loop;
    if (window_system) {
      system = win::make_win_window_system();
      loop.post = [&](std::function<void()> task) { return system->post(std::move(task)); };
      loop.serve = [&](const std::function<bool()>& step) {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        bool done = false;
        g_tick = [&] {
          if (done || std::chrono::steady_clock::now() > deadline) return system->quit(0);
          if ((done = step())) system->quit(0);
        };
        // A timer's message is made when the thread looks for one: it needs no post.
        const UINT_PTR timer = SetTimer(nullptr, 0, 10, &on_tick);
        system->run(nullptr);
        KillTimer(nullptr, timer);
        g_tick = nullptr;
        MSG quit;
        PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);
        return done;
      };
    } else {
      poster = win::ThreadPoster::create();
      ASSERT_TRUE(poster);
      loop.post = [&](std::function<void()> task) { return poster->post(std::move(task)); };
      loop.serve = [](const std::function<bool()>& step) { return iterate_until(step, kWait); };
    }

    std::string ran;
    bool b_posted = false, c_posted = false, d_dropped = false;
    std::optional<bool> d_posted;
    int stage = 0;
    const auto step = [&]() -> bool {
      if (stage == 0) {
        ++stage;
        loop.post([&] {
          ran += 'A';
          g_queue_full = true;
          b_posted = loop.post([&] {
            ran += 'B';
            c_posted = loop.post([&] { ran += 'C'; });
          });
        });
        return false;
      }
      if (stage == 1) {
        if (ran != "ABC") return false;
        ++stage;
        auto token = std::make_shared<int>(0);
        const std::weak_ptr<int> held = token;
        d_posted = loop.post([&ran, token] { ran += 'D'; });
        token.reset();
        d_dropped = held.expired();
        g_queue_full = false;
        loop.post([&] { ran += 'E'; });
        return false;
      }
      return ran == "ABCE";
    };
    EXPECT_TRUE(loop.serve(step)) << ran;
    g_queue_full = false;
    EXPECT_TRUE(b_posted);
    EXPECT_TRUE(c_posted);
    EXPECT_EQ(d_posted, std::optional<bool>(false));
    EXPECT_TRUE(d_dropped) << "the refused task is still held";
    EXPECT_EQ(ran, "ABCE");
  }
}

}  // namespace
