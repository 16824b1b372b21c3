// Child processes on Windows. Each child starts suspended, is put into a job object of its own
// (which every process it starts joins too) and only then resumes, so its whole tree can be
// ended through the job without ever looking a process up by its id. Its three standard
// streams are pipes that only this child inherits; one thread per child reads both output
// pipes and watches the process's end.
#include <windows.h>

#include <atomic>
#include <cstring>
#include <cwchar>
#include <map>
#include <random>

#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "platform/child_reader_win.hpp"
#include "platform/command_line.hpp"
#include "platform/process_internal.hpp"
#include "platform/process_job_win.hpp"
#include "platform/win_error.hpp"
#include "platform/win_handle.hpp"

namespace dornix::platform {

namespace fs = std::filesystem;
using process_detail::ChildReader;

const std::string_view kProgramSuffix = ".exe";

namespace {

std::string last_error_text() { return os_error_text(static_cast<int>(GetLastError())); }

// A bare name is looked up in PATH only (never in the current folder first), with ".exe"
// tried after the name as given.
std::optional<fs::path> resolve_program(const fs::path& program) {
  const std::wstring& text = program.native();
  if (text.find_first_of(L"\\/:") != std::wstring::npos) return program;
  DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  std::wstring path(size, L'\0');
  if (size > 0) path.resize(GetEnvironmentVariableW(L"PATH", path.data(), size));
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
    if (dir.empty()) continue;
    for (const wchar_t* suffix : {L"", L".exe"}) {
      if (*suffix && program.has_extension()) continue;
      fs::path candidate = fs::path(dir) / (text + suffix);
      DWORD attributes = GetFileAttributesW(candidate.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return candidate;
    }
  }
  return std::nullopt;
}

// The child's environment block: the shell's own with the command's applied in order, names
// compared without regard to case as the system does.
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::pair<std::wstring, std::wstring>> vars;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (wchar_t* p = block; *p; p += std::wcslen(p) + 1) {
      std::wstring entry(p);
      std::size_t eq = entry.find(L'=', 1);
      vars.emplace_back(entry.substr(0, eq), eq == std::wstring::npos ? L"" : entry.substr(eq + 1));
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : extra) {
    std::wstring n = base::widen(name);
    auto it = std::find_if(vars.begin(), vars.end(), [&](const auto& v) {
      return CompareStringOrdinal(v.first.c_str(), -1, n.c_str(), -1, TRUE) == CSTR_EQUAL;
    });
    if (it != vars.end()) {
      it->second = base::widen(value);
    } else {
      vars.emplace_back(n, base::widen(value));
    }
  }
  std::wstring out;
  for (const auto& [n, v] : vars) {
    out += n;
    out += L'=';
    out += v;
    out += L'\0';
  }
  out += L'\0';
  return out;
}

std::atomic<unsigned> pipe_counter{0};

// A pipe whose end in the shell works with overlapped I/O (so writes can be given up and reads
// waited for together) and whose other end the child inherits. `outbound`: the shell writes.
bool make_pipe(bool outbound, Handle& ours, Handle& theirs) {
  const std::wstring text = L"\\\\.\\pipe\\dornix-child-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(pipe_counter.fetch_add(1)) + L"-" +
                            base::widen(process_detail::process_tree_token());
  const wchar_t* name = text.c_str();
  ours = Handle(CreateNamedPipeW(
      name,
      (outbound ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 64 * 1024, 64 * 1024, 0,
      nullptr));
  if (!ours) return false;
  // The rights an anonymous pipe's ends carry, so the child may change its input's mode
  // (SetNamedPipeHandleState) and ask about its outputs (GetNamedPipeInfo, PeekNamedPipe).
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  const DWORD access = outbound ? GENERIC_READ | FILE_WRITE_ATTRIBUTES : GENERIC_WRITE | FILE_READ_ATTRIBUTES;
  theirs = Handle(CreateFileW(name, access, 0, &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!theirs) {
    ours.reset();
    return false;
  }
  // Another process could have opened the single instance first; the pipe must be ours.
  ULONG client = 0;
  if (!GetNamedPipeClientProcessId(ours.h, &client) || client != GetCurrentProcessId()) {
    ours.reset();
    theirs.reset();
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  return true;
}

// The write end of the child's standard input: one writer at a time; close() from any thread
// wakes a writer that waits for room and closes the pipe once it has left.
class StdinPipe {
 public:
  StdinPipe(HANDLE pipe)
      : pipe_(pipe),
        wake_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        io_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~StdinPipe() { close(); }

  bool write_all(std::span<const std::uint8_t> bytes, std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::lock_guard writer(write_mutex_);
    if (closed_.load() || !pipe_ || !io_ || !wake_) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
      OVERLAPPED ov{};
      ov.hEvent = io_.h;
      ResetEvent(io_.h);
      DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 20));
      if (!WriteFile(pipe_.h, bytes.data() + done, chunk, nullptr, &ov) && GetLastError() != ERROR_IO_PENDING) {
        return false;  // the child's end is gone
      }
      DWORD timeout = INFINITE;
      if (deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
        timeout = static_cast<DWORD>(std::clamp<std::int64_t>(left, 0, 0x7FFFFFFF));
      }
      HANDLE waits[2] = {io_.h, wake_.h};
      DWORD r = WaitForMultipleObjects(2, waits, FALSE, timeout);
      DWORD n = 0;
      if (r != WAIT_OBJECT_0) {
        CancelIoEx(pipe_.h, &ov);
        GetOverlappedResult(pipe_.h, &ov, &n, TRUE);
        return false;
      }
      if (!GetOverlappedResult(pipe_.h, &ov, &n, FALSE) || n == 0) return false;
      done += n;
    }
    return true;
  }

  void close() {
    if (closed_.exchange(true)) return;
    if (wake_) SetEvent(wake_.h);
    std::lock_guard writer(write_mutex_);
    pipe_.reset();
  }

 private:
  std::mutex write_mutex_;
  std::atomic<bool> closed_{false};
  Handle pipe_;
  Handle wake_;
  Handle io_;
};

// The job objects of the children, so the tree's end can find a child's job by its identity.
// An entry goes when the last process of its tree has ended, as the job's completion port
// tells: its job has nothing left to end then. Entries are told apart by their tree token
// too, so a later child that reuses a process id never displaces (and closes) an earlier
// tree's job.
struct JobRegistry {
  struct Entry {
    std::uint32_t pid = 0;
    std::string token;
    Handle job;
  };
  std::mutex mutex;
  std::map<ULONG_PTR, Entry> jobs;  // by the key the port reports the job's end under
  ULONG_PTR next_key = 1;
  HANDLE port = nullptr;  // lives as long as the shell; null when the ends cannot be watched
  bool port_tried = false;

  // Holds the job of the child `pid`, its end watched where that can be done; the key to drop
  // it by. Called before the child joins the job, so no end can be reported before.
  ULONG_PTR add(std::uint32_t pid, const std::string& token, Handle job) {
    std::lock_guard lock(mutex);
    const ULONG_PTR key = next_key++;
    if (HANDLE watcher = watch_port()) {
      JOBOBJECT_ASSOCIATE_COMPLETION_PORT link{};
      link.CompletionKey = reinterpret_cast<PVOID>(key);
      link.CompletionPort = watcher;
      // Unwatched, the entry stays until the shell ends, which costs only the handle.
      (void)SetInformationJobObject(job.h, JobObjectAssociateCompletionPortInformation, &link, sizeof link);
    }
    jobs.emplace(key, Entry{pid, token, std::move(job)});
    return key;
  }

  // The job's handle is closed outside the lock.
  void drop(ULONG_PTR key) {
    Handle gone;
    std::lock_guard lock(mutex);
    auto it = jobs.find(key);
    if (it == jobs.end()) return;
    gone = std::move(it->second.job);
    jobs.erase(it);
  }

  HANDLE job_of(ULONG_PTR key) {
    std::lock_guard lock(mutex);
    auto it = jobs.find(key);
    return it == jobs.end() ? nullptr : it->second.job.h;
  }

 private:
  // Called with the lock held.
  HANDLE watch_port() {
    if (port_tried) return port;
    port_tried = true;
    port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
    if (port == nullptr) return nullptr;
    // The handle detaches as it goes: the watcher lasts as long as the shell.
    if (!base::spawn_named_thread("dornix-child-jobs", 64 * 1024, [this] { watch(); })) {
      CloseHandle(port);
      port = nullptr;
    }
    return port;
  }

  void watch() {
    for (;;) {
      DWORD message = 0;
      ULONG_PTR key = 0;
      LPOVERLAPPED detail = nullptr;
      if (!GetQueuedCompletionStatus(port, &message, &key, &detail, INFINITE)) {
        if (detail == nullptr) return;  // the port itself failed
        continue;
      }
      if (message == JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO) drop(key);
    }
  }
};
JobRegistry& job_registry() {
  static JobRegistry* registry = new JobRegistry;  // outlives every static destructor
  return *registry;
}

// Serialises the window in which the child's pipe ends are inheritable, so a child started
// meanwhile on another thread cannot inherit them and hold them open.
std::mutex& spawn_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

HANDLE duplicate_child_job(std::uint32_t pid, std::string_view token) {
  JobRegistry& registry = job_registry();
  std::lock_guard lock(registry.mutex);
  for (const auto& [key, entry] : registry.jobs) {
    if (entry.pid != pid || entry.token != token || !entry.job) continue;
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), entry.job.h, GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
      return nullptr;
    }
    return copy;
  }
  return nullptr;
}

std::string os_error_text(int error_number) {
  std::string text = system_message(static_cast<DWORD>(error_number));
  if (text.empty()) text = "unknown error";
  return text + " (os error " + std::to_string(error_number) + ")";
}

std::optional<fs::path> current_exe_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    SetLastError(0);
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::nullopt;
    if (n < buffer.size() && GetLastError() != ERROR_INSUFFICIENT_BUFFER) return fs::path(buffer.substr(0, n));
    if (buffer.size() >= 32768) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

base::Expected<fs::path> sidecar_program_path(std::string_view name) {
  std::optional<fs::path> exe = current_exe_path();
  if (!exe) {
    return base::Error{"failed to read the path of the executable: " + os_error_text(static_cast<int>(GetLastError()))};
  }
  return sidecar_path_for(*exe, name);
}

namespace {

class WinChild final : public ChildHandle::Impl {
 public:
  explicit WinChild(HANDLE stdin_write) : stdin_pipe(stdin_write) {}

  bool write_stdin(std::span<const std::uint8_t> bytes,
                   std::optional<std::chrono::steady_clock::time_point> deadline) override {
    return stdin_pipe.write_all(bytes, deadline);
  }
  void close_stdin() override { stdin_pipe.close(); }

  bool kill() override {
    spent = true;
    stdin_pipe.close();
    if (!process) return false;
    // The handle keeps the process id from being reused, so this can only hit our child.
    if (TerminateProcess(process.h, 1)) return true;
    return WaitForSingleObject(process.h, 0) == WAIT_OBJECT_0;
  }

  ChildIdentity identity() const override { return {.pid = pid, .tree_token = token, .own_process_group = true}; }

  Handle process;
  std::string token;
  StdinPipe stdin_pipe;
};

}  // namespace

void ignore_sigpipe() {}

namespace {

// What the spawn starts: the program as found, its command line and its environment block.
struct Launch {
  fs::path program;
  std::wstring line;
  std::wstring env_block;
};

base::Expected<Launch> resolve_launch(const Command& command) {
  std::optional<fs::path> program = resolve_program(command.program);
  if (!program) return base::Error{os_error_text(ERROR_FILE_NOT_FOUND)};
  Launch launch;
  launch.env_block = environment_block(command.env);
  append_quoted(launch.line, program->native());
  for (const std::string& a : command.args) append_quoted(launch.line, base::widen(a));
  launch.program = std::move(*program);
  return launch;
}

// The job lives as long as its tree, or the shell: when the shell ends, however it ends, so
// does the tree. No breakaway is allowed, so every child is contained as Command::contain_tree
// asks; Windows needs no keeper process for it.
base::Expected<Handle> make_job() {
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return base::Error{last_error_text()};
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  // Without it the tree would outlive the shell.
  if (!SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return base::Error{last_error_text()};
  }
  return job;
}

// The shell's ends of the child's pipes.
struct ShellEnds {
  Handle stdin_write;
  Handle stdout_read;
  Handle stderr_read;
};

// The child's ends, inheritable: closed here once the child has its copies.
struct ChildEnds {
  Handle stdin_read;
  Handle stdout_write;
  Handle stderr_write;
};

struct ChildPipes {
  ShellEnds ours;
  ChildEnds theirs;
};

base::Expected<ChildPipes> make_pipes() {
  ChildPipes pipes;
  if (!make_pipe(true, pipes.ours.stdin_write, pipes.theirs.stdin_read) ||
      !make_pipe(false, pipes.ours.stdout_read, pipes.theirs.stdout_write) ||
      !make_pipe(false, pipes.ours.stderr_read, pipes.theirs.stderr_write)) {
    return base::Error{last_error_text()};
  }
  return pipes;
}

// The start-up information of one CreateProcessW call: the child's standard handles, and the
// list that makes them the only handles it inherits, whatever else the shell holds open.
// Without the list the child would get every inheritable handle of the shell: no launch then.
class SpawnAttributes {
 public:
  SpawnAttributes() = default;
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() {
    if (list_) DeleteProcThreadAttributeList(list_);
  }

  base::Expected<void> init(const ChildEnds& theirs) {
    inherited_[0] = theirs.stdin_read.h;
    inherited_[1] = theirs.stdout_write.h;
    inherited_[2] = theirs.stderr_write.h;
    SIZE_T size = 0;
    if (!InitializeProcThreadAttributeList(nullptr, 1, 0, &size) && GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      return base::Error{last_error_text()};
    }
    if (size == 0) return base::Error{os_error_text(ERROR_INVALID_PARAMETER)};
    buffer_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return base::Error{last_error_text()};
    list_ = list;
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited_, sizeof inherited_, nullptr,
                                   nullptr)) {
      return base::Error{last_error_text()};
    }
    info_.StartupInfo.cb = sizeof info_;
    info_.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    info_.StartupInfo.hStdInput = inherited_[0];
    info_.StartupInfo.hStdOutput = inherited_[1];
    info_.StartupInfo.hStdError = inherited_[2];
    info_.lpAttributeList = list_;
    return {};
  }

  STARTUPINFOW* startup() { return &info_.StartupInfo; }

 private:
  HANDLE inherited_[3] = {};  // the list points here
  std::vector<std::uint8_t> buffer_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;  // set once initialised
  STARTUPINFOEXW info_{};
};

// Starts the launch's process, suspended, with the child's ends; they close as this returns.
base::Expected<PROCESS_INFORMATION> spawn_process(const Command& command, Launch& launch, ChildEnds theirs) {
  SpawnAttributes spawn;
  if (auto ready = spawn.init(theirs); !ready) return ready.failure();
  std::wstring cwd = command.cwd ? command.cwd->native() : L"";
  DWORD flags = command.creation_flags | kCreateUnicodeEnvironment | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT;
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(launch.program.c_str(), launch.line.data(), nullptr, nullptr, TRUE, flags,
                           launch.env_block.data(), command.cwd ? cwd.c_str() : nullptr, spawn.startup(), &pi);
  DWORD error = GetLastError();
  theirs = ChildEnds{};
  if (!ok) return base::Error{os_error_text(static_cast<int>(error))};
  return pi;
}

// What was started: the child, running in its job, and the reader's own handle on it.
struct Started {
  DWORD pid = 0;
  std::string token;
  Handle process;
  Handle waiter;
};

// Puts the child into its job, gives its reader a handle of its own on it, and lets it run.
base::Expected<Handle> join_and_resume(HANDLE process, HANDLE thread, HANDLE job) {
  // Every process the child starts joins its job; ending the job ends the tree. Until the
  // child has joined, nothing can end the job's entry.
  if (!AssignProcessToJobObject(job, process)) return base::Error{last_error_text()};
  // Without it the child's end could not be told.
  HANDLE waiter = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), process, GetCurrentProcess(), &waiter,
                       SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 0)) {
    return base::Error{last_error_text()};
  }
  Handle waiter_handle(waiter);
  // A child left suspended would never run.
  if (ResumeThread(thread) == static_cast<DWORD>(-1)) return base::Error{last_error_text()};
  return waiter_handle;
}

// Ends a child that did not get going: dropping its job ends whatever of it runs.
void abandon(HANDLE process, ULONG_PTR job_key) {
  TerminateProcess(process, 1);
  job_registry().drop(job_key);
}

base::Expected<Started> started_in_job(const PROCESS_INFORMATION& pi, Handle job) {
  Handle thread(pi.hThread);
  Started started;
  started.pid = pi.dwProcessId;
  // Tells this child's job apart from one of a later child that reuses its process id.
  started.token = process_detail::process_tree_token();
  started.process = Handle(pi.hProcess);
  JobRegistry& registry = job_registry();
  const ULONG_PTR job_key = registry.add(started.pid, started.token, std::move(job));
  auto waiter = join_and_resume(started.process.h, thread.h, registry.job_of(job_key));
  if (!waiter) {
    abandon(started.process.h, job_key);
    return waiter.failure();
  }
  started.waiter = std::move(*waiter);
  return started;
}

// The handle and the reader's thread around what was started.
base::Expected<SpawnedChild> make_handle(ShellEnds ours, Started started) {
  auto child = std::make_unique<WinChild>(ours.stdin_write.release());
  child->pid = started.pid;
  child->token = std::move(started.token);
  child->process = std::move(started.process);

  auto queue = std::make_shared<ChildEvents::Queue>();
  auto reader = std::make_shared<ChildReader>(started.waiter.release(), ours.stdout_read.release(),
                                              ours.stderr_read.release(), queue);
  // The handle detaches as it goes: the reader ends by itself once the child and its pipes have.
  auto thread = base::spawn_named_thread("dornix-child-io", 256 * 1024, [reader] { reader->run(); });
  if (!thread) {
    child->stdin_pipe.close();
    TerminateProcess(child->process.h, 1);
    return thread.failure();
  }
  return SpawnedChild{SpawnAccess::events(std::move(queue)), SpawnAccess::handle(std::move(child))};
}

}  // namespace

base::Expected<SpawnedChild> process_detail::start_checked(const Command& command) {
  auto launch = resolve_launch(command);
  if (!launch) return launch.failure();
  auto job = make_job();
  if (!job) return job.failure();
  // From the pipes' making until spawn_process closes the child's ends (see spawn_mutex).
  std::unique_lock inheritable(spawn_mutex());
  auto pipes = make_pipes();
  if (!pipes) return pipes.failure();
  auto process = spawn_process(command, *launch, std::move(pipes->theirs));
  inheritable.unlock();
  if (!process) return process.failure();
  auto started = started_in_job(*process, std::move(*job));
  if (!started) return started.failure();
  return make_handle(std::move(pipes->ours), std::move(*started));
}

}  // namespace dornix::platform
