// The thread poster on real system calls: the order of its closures across a modal loop.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/utf8.hpp"
#include "services_rig.hpp"
#include "shell/win/thread_poster.hpp"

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

}  // namespace
