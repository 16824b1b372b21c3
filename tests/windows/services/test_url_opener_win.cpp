// The URL opener on real system calls, through a scheme handler of the test's own: this
// executable, which writes down the address it was given.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "services_rig.hpp"
#include "shell/win/services.hpp"

namespace fs = std::filesystem;
using namespace dornix::shell;
using namespace dornix::test;
namespace base = dornix::base;
namespace win = dornix::shell::win;

namespace {

// A scheme of this test's own, whose handler is this executable in its recording mode.
struct SchemeHandler {
  std::wstring scheme = L"dornix-test-" + base::widen(unique_suffix());
  std::wstring key = scheme;
  fs::path record = fs::temp_directory_path() / ("dornix-url-" + unique_suffix() + ".txt");

  bool install() {
    HKEY root = nullptr;
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &root, nullptr) !=
        ERROR_SUCCESS)
      return false;
    const std::wstring description = L"URL:Dornix test";
    RegSetValueExW(root, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(description.c_str()),
                   static_cast<DWORD>((description.size() + 1) * sizeof(wchar_t)));
    RegSetValueExW(root, L"URL Protocol", 0, REG_SZ, reinterpret_cast<const BYTE*>(L""), sizeof(wchar_t));
    HKEY command = nullptr;
    const bool made = RegCreateKeyExW(root, L"shell\\open\\command", 0, nullptr, 0, KEY_WRITE, nullptr, &command,
                                      nullptr) == ERROR_SUCCESS;
    if (made) {
      const std::wstring line = L"\"" + exe_path() + L"\" --record-url \"" + record.wstring() + L"\" \"%1\"";
      RegSetValueExW(command, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(line.c_str()),
                     static_cast<DWORD>((line.size() + 1) * sizeof(wchar_t)));
      RegCloseKey(command);
    }
    RegCloseKey(root);
    return made;
  }
  ~SchemeHandler() {
    RegDeleteTreeW(HKEY_CLASSES_ROOT, key.c_str());
    std::error_code ec;
    fs::remove(record, ec);
  }
};

// The handler receives the address as one argument: as it is, or with what would end that
// argument (a quote, a space) percent-encoded.
TEST(UrlOpenerWin, TheSchemesHandlerReceivesTheAddressAsOneArgument) {
  struct Case {
    std::string rest;      // after "scheme:"
    std::string received;  // what the handler gets after "scheme:"
  };
  const std::vector<Case> cases = {
      {"page/two%20words?a=1&b=%C3%A9#top", "page/two%20words?a=1&b=%C3%A9#top"},
      {"x?q=\" --flag \"y", "x?q=%22%20--flag%20%22y"},
      {"tab\there", "tab%09here"},
  };
  SchemeHandler handler;
  ASSERT_TRUE(handler.install());
  const std::string scheme = base::narrow(handler.scheme) + ":";
  auto opener = win::make_url_opener();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rest);
    std::error_code ec;
    fs::remove(handler.record, ec);
    auto opened = opener->open_url(scheme + c.rest);
    ASSERT_TRUE(opened) << opened.error();
    std::string got;
    const bool recorded = iterate_until(
        [&] {
          std::ifstream in(handler.record, std::ios::binary);
          if (!in) return false;
          std::stringstream text;
          text << in.rdbuf();
          got = text.str();
          return got.size() >= scheme.size();
        },
        kWait);
    ASSERT_TRUE(recorded);
    EXPECT_EQ(got, scheme + c.received);
  }
}

TEST(UrlOpenerWin, AnAddressWithoutHandlerIsAnError) {
  auto opener = win::make_url_opener();
  auto opened = opener->open_url("dornix-nothing-" + unique_suffix() + ":x");
  ASSERT_FALSE(opened);
  EXPECT_FALSE(opened.error().empty());
}

}  // namespace

namespace dornix::test {

// The handler SchemeHandler registers. The address is written aside and moved into place, so
// the test never reads half of it.
int record_url(const std::wstring& file, const std::wstring& url) {
  const std::wstring part = file + L".part";
  {
    std::ofstream out(fs::path(part), std::ios::binary);
    out << base::narrow(url);
    if (!out) return 1;
  }
  return MoveFileExW(part.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
}

}  // namespace dornix::test
