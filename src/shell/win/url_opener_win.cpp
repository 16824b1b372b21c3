#include <windows.h>
// After windows.h, which they need.
#include <objbase.h>
#include <shellapi.h>

#include "base/utf8.hpp"
#include "platform/win_error.hpp"
#include "shell/win/services.hpp"

namespace dornix::shell::win {

namespace {

std::string system_text(DWORD code) {
  std::string text = platform::system_message(code);
  return text.empty() ? "error " + std::to_string(code) : text;
}

// The handler of a scheme is a command line with the address put in, often in quotes: a quote
// or a space inside the address would end that argument and start others of the address's
// making. A well-formed address holds neither (nor control characters); they are
// percent-encoded, which means the same address.
std::string command_safe(const std::string& url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F || c == '"') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

class ShellUrlOpener final : public UrlOpenerService {
 public:
  base::Expected<void> open_url(const std::string& url) override {
    // The address is the file of the "open" verb: the handler registered for its scheme
    // receives it.
    const std::wstring target = base::widen(command_safe(url));
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"open";
    info.lpFile = target.c_str();
    info.nShow = SW_SHOWNORMAL;
    // Shell extensions that handle a scheme may need COM on the calling thread.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    const bool opened = ShellExecuteExW(&info) != FALSE;
    const DWORD error = opened ? 0 : GetLastError();
    if (SUCCEEDED(com)) CoUninitialize();
    if (opened) return {};
    return base::Error{system_text(error)};
  }
};

}  // namespace

std::shared_ptr<UrlOpenerService> make_url_opener() { return std::make_shared<ShellUrlOpener>(); }

}  // namespace dornix::shell::win
