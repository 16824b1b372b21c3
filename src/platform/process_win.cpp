#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cwchar>
#include <mutex>

#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "platform/process.hpp"
#include "platform/process_internal.hpp"

namespace dornix::platform {

namespace fs = std::filesystem;
using process_detail::error_event;
using process_detail::LineSplitter;

std::string os_error_text(int error_number) {
  wchar_t* buffer = nullptr;
  DWORD n =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, static_cast<DWORD>(error_number), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer) {
    int len = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    text.resize(static_cast<std::size_t>(len));
    WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), text.data(), len, nullptr, nullptr);
    while (!text.empty() && std::strchr(" \t\r\n\v\f", text.back())) text.pop_back();
  }
  if (buffer) LocalFree(buffer);
  if (text.empty()) text = "unknown error";
  return text + " (os error " + std::to_string(error_number) + ")";
}

std::optional<fs::path> current_exe_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) return fs::path(buffer.substr(0, n));
    buffer.resize(buffer.size() * 2);
  }
}

fs::path sidecar_program_path(std::string_view name) {
  std::optional<fs::path> exe = current_exe_path();
  if (!exe) {
    throw ProcessError("failed to read the path of the executable: " + os_error_text(static_cast<int>(GetLastError())));
  }
  return sidecar_path_for(*exe, name);
}

// =============================================================================================
// Windows: CreateProcessW with three pipes; one thread per output pipe and one for the end.

namespace {

using base::narrow;
using base::widen;

// Quotes one argument the way the C runtime splits a command line.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
    } else if (c == L'"') {
      line.append(slashes * 2 + 1, L'\\');
      slashes = 0;
    } else {
      line.append(slashes, L'\\');
      slashes = 0;
    }
    if (c != L'\\') line += c;
  }
  line.append(slashes * 2, L'\\');
  line += L'"';
}

}  // namespace

struct ChildHandle::Impl {
  std::uint32_t pid = 0;
  HANDLE process = nullptr;
  HANDLE stdin_write = nullptr;
  std::mutex write_mutex;
  std::atomic<bool> spent{false};
  ~Impl() {
    if (stdin_write) CloseHandle(stdin_write);
    if (process) CloseHandle(process);
  }
};

ChildHandle SpawnAccess::handle(std::unique_ptr<ChildHandle::Impl> impl) {
  ChildHandle handle;
  handle.impl_ = std::move(impl);
  return handle;
}

void ignore_sigpipe() {}

SpawnedChild spawn_command(Command command) {
  process_detail::check_command(command);
  const std::string shown = command.program.string();
  auto fail = [&] {
    return ProcessError("failed to spawn " + shown + ": " + os_error_text(static_cast<int>(GetLastError())));
  };
  std::wstring line;
  append_quoted(line, command.program.wstring());
  for (const std::string& a : command.args) append_quoted(line, widen(a));

  // The environment block: inherited variables with the command's applied, UTF-16.
  std::vector<std::string> inherited;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (wchar_t* p = block; *p; p += wcslen(p) + 1) inherited.push_back(narrow(p));
    FreeEnvironmentStringsW(block);
  }
  auto extra = command.env;
  extra.emplace_back(std::string(kProcessTreeVariable), process_detail::process_tree_token());
  std::wstring env_block;
  for (const std::string& e : process_detail::merge_environment(std::move(inherited), extra, true)) {
    env_block += widen(e);
    env_block += L'\0';
  }
  env_block += L'\0';

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE in_r, in_w, out_r, out_w, err_r, err_w;
  if (!CreatePipe(&in_r, &in_w, &inherit, 0) || !CreatePipe(&out_r, &out_w, &inherit, 0) ||
      !CreatePipe(&err_r, &err_w, &inherit, 0)) {
    throw fail();
  }
  SetHandleInformation(in_w, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in_r;
  si.hStdOutput = out_w;
  si.hStdError = err_w;
  PROCESS_INFORMATION pi{};
  std::wstring cwd = command.cwd ? command.cwd->wstring() : L"";
  BOOL ok = CreateProcessW(command.program.wstring().c_str(), line.data(), nullptr, nullptr, TRUE,
                           command.creation_flags | kCreateUnicodeEnvironment, env_block.data(),
                           command.cwd ? cwd.c_str() : nullptr, &si, &pi);
  DWORD error = GetLastError();
  CloseHandle(in_r);
  CloseHandle(out_w);
  CloseHandle(err_w);
  if (!ok) {
    CloseHandle(in_w);
    CloseHandle(out_r);
    CloseHandle(err_r);
    SetLastError(error);
    throw fail();
  }
  CloseHandle(pi.hThread);
  auto impl = std::make_unique<ChildHandle::Impl>();
  impl->pid = pi.dwProcessId;
  impl->process = pi.hProcess;
  impl->stdin_write = in_w;

  auto queue = std::make_shared<ChildEvents::Queue>();
  auto pending = std::make_shared<std::atomic<int>>(2);
  HANDLE waiter = nullptr;
  DuplicateHandle(GetCurrentProcess(), pi.hProcess, GetCurrentProcess(), &waiter,
                  SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 0);
  auto finished_pipe = [queue, pending, waiter] {
    if (pending->fetch_sub(1) != 1) return;
    WaitForSingleObject(waiter, INFINITE);
    DWORD code = 0;
    ChildEvent event;
    event.kind = ChildEvent::Kind::Terminated;
    if (GetExitCodeProcess(waiter, &code)) event.code = static_cast<int>(code);
    CloseHandle(waiter);
    queue->push(std::move(event));
    queue->close();
  };
  for (auto [pipe, kind] : {std::pair{out_r, ChildEvent::Kind::Stdout}, std::pair{err_r, ChildEvent::Kind::Stderr}}) {
    base::spawn_named_thread("dornix-child-io", 256 * 1024, [pipe, kind, queue, finished_pipe] {
      LineSplitter lines(kind, queue);
      std::uint8_t buffer[16384];
      DWORD n = 0;
      while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) lines.feed(buffer, n);
      DWORD e = GetLastError();
      if (e != ERROR_BROKEN_PIPE && e != ERROR_SUCCESS)
        queue->push(error_event("failed to read the child's output: " + os_error_text(static_cast<int>(e))));
      lines.finish();
      CloseHandle(pipe);
      finished_pipe();
    });
  }
  return SpawnedChild{SpawnAccess::events(std::move(queue)), SpawnAccess::handle(std::move(impl))};
}

ChildHandle::ChildHandle() = default;
ChildHandle::ChildHandle(ChildHandle&&) noexcept = default;
ChildHandle& ChildHandle::operator=(ChildHandle&&) noexcept = default;
ChildHandle::~ChildHandle() = default;

std::uint32_t ChildHandle::pid() const { return impl_ ? impl_->pid : 0; }

bool ChildHandle::write_stdin(std::span<const std::uint8_t> bytes) {
  if (!impl_ || impl_->spent.load()) return false;
  std::lock_guard lock(impl_->write_mutex);
  std::size_t done = 0;
  while (done < bytes.size() && impl_->stdin_write) {
    DWORD n = 0;
    if (!WriteFile(impl_->stdin_write, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &n, nullptr) ||
        n == 0)
      return false;
    done += n;
  }
  return done == bytes.size();
}
bool ChildHandle::write_stdin(std::string_view text) {
  return write_stdin(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
bool ChildHandle::write_stdin_for(std::span<const std::uint8_t> bytes, std::chrono::milliseconds) {
  return write_stdin(bytes);  // an anonymous pipe offers no time limit on Windows
}
void ChildHandle::close_stdin() {
  if (!impl_) return;
  std::lock_guard lock(impl_->write_mutex);
  if (impl_->stdin_write) CloseHandle(impl_->stdin_write);
  impl_->stdin_write = nullptr;
}
bool ChildHandle::kill() {
  if (!impl_) return false;
  bool ok = TerminateProcess(impl_->process, 1) || WaitForSingleObject(impl_->process, 0) == WAIT_OBJECT_0;
  impl_->spent = true;
  close_stdin();
  return ok;
}
ChildIdentity ChildHandle::identity() const {
  ChildIdentity id;
  if (impl_) id.pid = impl_->pid;
  return id;
}

}  // namespace dornix::platform
