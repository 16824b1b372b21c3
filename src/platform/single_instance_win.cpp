// One running shell per user and session on Windows: the first launch holds a named mutex in
// the session's namespace and owns a named pipe whose name carries the user's security
// identifier and the session's id, both owned by the user, with access lists that admit that
// user only and a mandatory label that keeps processes of lower integrity out (the mutex is the
// lock, since not every system enforces a pipe's first-instance flag). A later launch connects,
// checks that the pipe's owner runs as the same user, in the same session, at no lower
// integrity, hands over its arguments and working folder and waits for the acknowledgement.
// The running instance checks each peer the same way in turn, except that an elevated one also
// takes the user's launches at medium. Where the user's own instance does not take the
// hand-over the launch is refused; where the lock or the pipe is someone else's it runs
// (SingleInstance::when_blocked).
#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "base/log.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "platform/process.hpp"
#include "platform/single_instance.hpp"
#include "platform/single_instance_internal.hpp"
#include "platform/single_instance_win.hpp"
#include "platform/win_handle.hpp"

namespace dornix::platform {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr DWORD kPipeBuffer = 64 * 1024;

std::string last_error_text() { return os_error_text(static_cast<int>(GetLastError())); }

// One variable-sized piece of a token's information; empty when it cannot be read.
std::vector<std::uint8_t> token_information(HANDLE token, TOKEN_INFORMATION_CLASS what) {
  DWORD size = 0;
  GetTokenInformation(token, what, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<std::uint8_t> buffer(size);
  if (!GetTokenInformation(token, what, buffer.data(), size, &size)) return {};
  return buffer;
}

std::vector<std::uint8_t> sid_bytes(PSID sid) {
  if (sid == nullptr || !IsValidSid(sid)) return {};
  const auto* bytes = static_cast<const std::uint8_t*>(sid);
  return {bytes, bytes + GetLengthSid(sid)};
}

std::string sid_text(const std::vector<std::uint8_t>& sid) {
  if (sid.empty()) return {};
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(const_cast<std::uint8_t*>(sid.data()), &text)) return {};
  std::string out = base::narrow(text);
  LocalFree(text);
  return out;
}

// Our own token, and the SID of our integrity level for the objects' labels.
struct OwnToken {
  std::optional<InstanceToken> token;
  std::vector<std::uint8_t> integrity_sid;
};

const OwnToken& own_token() {
  static const OwnToken own = [] {
    OwnToken out;
    out.token = read_instance_token(GetCurrentProcess());
    HANDLE raw = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) {
      Handle token(raw);
      std::vector<std::uint8_t> label = token_information(token.h, TokenIntegrityLevel);
      if (!label.empty())
        out.integrity_sid = sid_bytes(reinterpret_cast<TOKEN_MANDATORY_LABEL*>(label.data())->Label.Sid);
    }
    return out;
  }();
  return own;
}

std::string own_sid_text() { return own_token().token ? sid_text(own_token().token->user) : std::string(); }

// The process with this id, at that end of the pipe, runs as one of us (trusted_instance_peer).
bool peer_is_trusted(DWORD pid, InstancePeer role) {
  const std::optional<InstanceToken>& ours = own_token().token;
  if (!ours) return false;
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return false;
  const std::optional<InstanceToken> theirs = read_instance_token(process.h);
  return theirs && trusted_instance_peer(*ours, *theirs, role);
}

// Whose the running instance at the other end of the pipe is, for a launch. A process whose
// token cannot be read is not the user's: the user's own processes let the user read theirs.
InstanceOwner running_instance_owner(DWORD pid) {
  const std::optional<InstanceToken>& ours = own_token().token;
  if (!ours) return InstanceOwner::Stranger;
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return InstanceOwner::Stranger;
  const std::optional<InstanceToken> theirs = read_instance_token(process.h);
  return theirs ? instance_owner(*ours, *theirs) : InstanceOwner::Stranger;
}

// Overlapped transfer of `size` bytes that gives up at `deadline` or when `stop` is signalled.
bool transfer(HANDLE pipe, bool write, void* data, DWORD size, Clock::time_point deadline, HANDLE stop) {
  Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return false;
  auto* bytes = static_cast<std::uint8_t*>(data);
  DWORD done_total = 0;
  while (done_total < size) {
    OVERLAPPED ov{};
    ov.hEvent = event.h;
    ResetEvent(event.h);
    BOOL ok = write ? WriteFile(pipe, bytes + done_total, size - done_total, nullptr, &ov)
                    : ReadFile(pipe, bytes + done_total, size - done_total, nullptr, &ov);
    if (!ok && GetLastError() != ERROR_IO_PENDING) return false;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    HANDLE waits[2] = {event.h, stop};
    DWORD r = WaitForMultipleObjects(stop ? 2 : 1, waits, FALSE,
                                     static_cast<DWORD>(std::clamp<std::int64_t>(left, 0, 60'000)));
    DWORD n = 0;
    if (r != WAIT_OBJECT_0) {
      CancelIoEx(pipe, &ov);
      GetOverlappedResult(pipe, &ov, &n, TRUE);
      return false;
    }
    if (!GetOverlappedResult(pipe, &ov, &n, FALSE) || n == 0) return false;
    done_total += n;
  }
  return true;
}

// An access list that admits the user only, and a label that lets no process of lower integrity
// read, write or wait on the object. An elevated instance labels at medium, the user's own
// level, so that the user's ordinary launches still hand over to it instead of running a
// second, unguarded shell; low-integrity and contained processes stay out either way.
struct OwnerOnly {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  OwnerOnly() {
    const std::string user = own_sid_text();
    const auto& token = own_token().token;
    if (user.empty() || !token || own_token().integrity_sid.empty()) return;
    const std::wstring integrity = token->integrity > SECURITY_MANDATORY_MEDIUM_RID
                                       ? std::wstring(L"ME")
                                       : base::widen(sid_text(own_token().integrity_sid));
    // Owned by the user even when elevated (the default owner is then the administrators'
    // group), so that a launch can tell the user's own lock from another's.
    std::wstring sddl =
        L"O:" + base::widen(user) + L"D:P(A;;GA;;;" + base::widen(user) + L")S:(ML;;NWNRNX;;;" + integrity + L")";
    ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr);
  }
  ~OwnerOnly() {
    if (descriptor) LocalFree(descriptor);
  }
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;
};

// The lock: a mutex that exists for as long as the running instance holds its handle. Sets
// `taken` when another instance holds it. `error` is the system's when there is none: access
// denied means that the name is held by a mutex whose access list keeps the user out.
Handle create_lock(const std::wstring& pipe_name, bool& taken, DWORD& error) {
  OwnerOnly owner;
  if (!owner.descriptor) {
    error = GetLastError();
    return Handle{};
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, owner.descriptor, FALSE};
  std::wstring name = L"Local\\" + pipe_name.substr(pipe_name.rfind(L'\\') + 1) + L".lock";
  Handle lock(CreateMutexW(&sa, FALSE, name.c_str()));
  error = GetLastError();
  taken = lock && error == ERROR_ALREADY_EXISTS;
  return lock;
}

// A lock found taken is the user's own instance's when the user owns it (or the administrators'
// group, the default owner of an elevated process's objects, as an earlier version left it) and
// its label is no lower than the user's own objects get; a process of lower integrity, or
// another user, that made the name first is a squatter. A lock whose security cannot be read is
// taken as the user's.
bool lock_is_ours(HANDLE lock) {
  const auto& token = own_token().token;
  if (!token) return false;
  PSID owner = nullptr;
  PACL sacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(lock, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION, &owner, nullptr,
                      nullptr, &sacl, &sd) != ERROR_SUCCESS)
    return true;
  bool ours = sid_bytes(owner) == token->user || (owner && IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
  // An object without a label counts as medium.
  DWORD level = SECURITY_MANDATORY_MEDIUM_RID;
  for (DWORD i = 0; sacl && i < sacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(sacl, i, &ace) || static_cast<ACE_HEADER*>(ace)->AceType != SYSTEM_MANDATORY_LABEL_ACE_TYPE) continue;
    PSID sid = &static_cast<SYSTEM_MANDATORY_LABEL_ACE*>(ace)->SidStart;
    if (IsValidSid(sid) && *GetSidSubAuthorityCount(sid) > 0)
      level = *GetSidSubAuthority(sid, *GetSidSubAuthorityCount(sid) - 1u);
  }
  LocalFree(sd);
  ours = ours && level >= std::min<DWORD>(token->integrity, SECURITY_MANDATORY_MEDIUM_RID);
  return ours;
}

// A pipe instance that only the user may open, and no one from another machine.
Handle create_instance(const std::wstring& name, bool first) {
  OwnerOnly owner;
  if (!owner.descriptor) return Handle{};
  SECURITY_ATTRIBUTES sa{sizeof sa, owner.descriptor, FALSE};
  DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  Handle pipe(CreateNamedPipeW(name.c_str(), open_mode,
                               PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                               PIPE_UNLIMITED_INSTANCES, kPipeBuffer, kPipeBuffer, 0, &sa));
  return pipe;
}

// What a launch finds at the pipe.
enum class HandOver {
  Delivered,   // the instance took the hand-over
  NoListener,  // no pipe yet, or every instance of it busy
  Failed,      // the user's own instance did not take it
  Below,       // the user's own instance at medium, met by an elevated launch
  Stranger,    // another user's, another session's, of lower integrity or contained
};

HandOver hand_over(const std::wstring& name, const std::string& message, Clock::time_point give_up) {
  Handle pipe(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
  if (!pipe) {
    DWORD error = GetLastError();
    if (error == ERROR_PIPE_BUSY) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up - Clock::now()).count();
      WaitNamedPipeW(name.c_str(), static_cast<DWORD>(std::clamp<std::int64_t>(left, 1, 60'000)));
      return HandOver::NoListener;
    }
    // A pipe whose access list keeps the user out is not the user's.
    if (error == ERROR_ACCESS_DENIED) return HandOver::Stranger;
    // Not there, or between two of its instances: the wait decides.
    return HandOver::NoListener;
  }
  // The name alone proves nothing: another user, or a process of ours at lower integrity,
  // could have made the pipe first.
  // Opened, its access list admits the user: a pipe that cannot be placed counts as the user's.
  ULONG server_pid = 0;
  if (!GetNamedPipeServerProcessId(pipe.h, &server_pid)) return HandOver::Failed;
  switch (running_instance_owner(server_pid)) {
    case InstanceOwner::Ours:
      break;
    case InstanceOwner::OursBelow:
      return HandOver::Below;
    case InstanceOwner::Stranger:
      return HandOver::Stranger;
  }
  AllowSetForegroundWindow(server_pid);
  const auto deadline = Clock::now() + kInstanceAnswerWait;
  std::string data = message;
  if (!transfer(pipe.h, true, data.data(), static_cast<DWORD>(data.size()), deadline, nullptr)) return HandOver::Failed;
  std::uint8_t answer = 0;
  if (!transfer(pipe.h, false, &answer, 1, deadline, nullptr)) return HandOver::Failed;
  return answer == kInstanceAck ? HandOver::Delivered : HandOver::Failed;
}

}  // namespace

std::optional<InstanceToken> read_instance_token(HANDLE process) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return std::nullopt;
  Handle token(raw);
  InstanceToken out;
  std::vector<std::uint8_t> user = token_information(token.h, TokenUser);
  if (user.empty()) return std::nullopt;
  out.user = sid_bytes(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
  DWORD size = 0;
  if (out.user.empty() || !GetTokenInformation(token.h, TokenSessionId, &out.session, sizeof out.session, &size))
    return std::nullopt;
  std::vector<std::uint8_t> label = token_information(token.h, TokenIntegrityLevel);
  if (label.empty()) return std::nullopt;
  PSID integrity = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(label.data())->Label.Sid;
  if (!IsValidSid(integrity) || *GetSidSubAuthorityCount(integrity) == 0) return std::nullopt;
  out.integrity = *GetSidSubAuthority(integrity, *GetSidSubAuthorityCount(integrity) - 1u);
  // Systems before AppContainers existed do not know the question: nothing there is one.
  DWORD contained = 0;
  if (GetTokenInformation(token.h, TokenIsAppContainer, &contained, sizeof contained, &size))
    out.app_container = contained != 0;
  return out;
}

bool trusted_instance_peer(const InstanceToken& ours, const InstanceToken& peer, InstancePeer role) {
  const DWORD lowest =
      role == InstancePeer::Launch ? std::min<DWORD>(ours.integrity, SECURITY_MANDATORY_MEDIUM_RID) : ours.integrity;
  return !ours.user.empty() && peer.user == ours.user && peer.session == ours.session && peer.integrity >= lowest &&
         (!peer.app_container || ours.app_container);
}

InstanceOwner instance_owner(const InstanceToken& ours, const InstanceToken& running) {
  if (trusted_instance_peer(ours, running, InstancePeer::Running)) return InstanceOwner::Ours;
  // The user's ordinary instance, as an elevated launch meets it: trusted as a launch would be.
  if (ours.integrity > SECURITY_MANDATORY_MEDIUM_RID && trusted_instance_peer(ours, running, InstancePeer::Launch))
    return InstanceOwner::OursBelow;
  return InstanceOwner::Stranger;
}

struct WinGuard final : SingleInstance::Impl {
  std::wstring pipe_name;
  Handle lock;
  Handle listening;  // the instance that waits for the next peer
  Handle stop;

  ~WinGuard() override {
    if (stop) SetEvent(stop.h);
    if (listener.joinable()) listener.join();
  }
  void listen_loop() override;
  void serve(HANDLE pipe);
};

void WinGuard::serve(HANDLE pipe) {
  ULONG client_pid = 0;
  // Another user, or a process of lower integrity, cannot open the pipe through its access list
  // and label; the check holds even so.
  if (!GetNamedPipeClientProcessId(pipe, &client_pid) || !peer_is_trusted(client_pid, InstancePeer::Launch)) return;
  const auto deadline = Clock::now() + kInstancePeerTimeout;
  unsigned char head[4];
  if (!transfer(pipe, false, head, 4, deadline, stop.h)) return;
  const std::uint32_t length = instance_message_length(head);
  if (length > kInstanceMessageLimit) return;
  std::string body(length, '\0');
  if (length > 0 && !transfer(pipe, false, body.data(), length, deadline, stop.h)) return;
  if (!deliver_instance_message(handler, body)) return;
  std::uint8_t ack = kInstanceAck;
  transfer(pipe, true, &ack, 1, Clock::now() + kInstancePeerTimeout, stop.h);
  FlushFileBuffers(pipe);
}

void WinGuard::listen_loop() {
  Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return;
  for (;;) {
    OVERLAPPED ov{};
    ov.hEvent = event.h;
    ResetEvent(event.h);
    BOOL connected = ConnectNamedPipe(listening.h, &ov);
    DWORD error = GetLastError();
    if (!connected && error == ERROR_IO_PENDING) {
      HANDLE waits[2] = {event.h, stop.h};
      DWORD r = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
      if (r != WAIT_OBJECT_0) {
        CancelIoEx(listening.h, &ov);
        DWORD n = 0;
        GetOverlappedResult(listening.h, &ov, &n, TRUE);
        return;
      }
      DWORD n = 0;
      connected = GetOverlappedResult(listening.h, &ov, &n, FALSE);
      error = GetLastError();
    }
    if (!connected && error != ERROR_PIPE_CONNECTED) {
      DisconnectNamedPipe(listening.h);
      continue;
    }
    // A fresh instance listens before this one is served, so the name is never free.
    Handle peer = std::move(listening);
    listening = create_instance(pipe_name, false);
    serve(peer.h);
    DisconnectNamedPipe(peer.h);
    if (!listening) {
      base::log("dornix", "single-instance listener stopped: " + last_error_text());
      return;
    }
    if (WaitForSingleObject(stop.h, 0) == WAIT_OBJECT_0) return;
  }
}

// On Windows the "folder" is the pipe's name: \\.\pipe\IDENTIFIER-USER_SID-SESSION. Pipes are
// machine-wide, the lock lives in the session's namespace: the session in the name scopes both
// to the same user and session.
fs::path SingleInstance::folder_for(std::string_view identifier) {
  if (!valid_instance_identifier(identifier)) return {};
  std::string sid = own_sid_text();
  if (sid.empty()) return {};
  return fs::path(L"\\\\.\\pipe\\" + base::widen(identifier) + L"-" + base::widen(sid) + L"-" +
                  std::to_wstring(own_token().token->session));
}

SingleInstance::Acquired SingleInstance::acquire(std::string_view identifier, std::vector<std::string> args,
                                                 std::string cwd, SecondInstanceHandler on_second_instance) {
  auto impl = std::make_unique<WinGuard>();
  auto disabled = [&](const std::string& reason) {
    base::log("dornix", "single-instance guard disabled: " + reason);
    auto off = std::make_unique<WinGuard>();
    off->folder = impl->folder;
    return primary(std::move(off));
  };
  // What stands in the way, by the rule of both systems: the user's own instance refuses this
  // launch, a squatter lets it run (unguarded: the names are taken).
  auto beside = [&](Obstacle obstacle, const std::string& reason) {
    if (when_blocked(obstacle) == Role::Refused) return Acquired{Role::Refused, nullptr, reason};
    return disabled(reason);
  };
  if (!valid_instance_identifier(identifier)) {
    return disabled("the identifier \"" + std::string(identifier) + "\" is not a plain name");
  }
  impl->folder = folder_for(identifier);
  if (impl->folder.empty()) return disabled("cannot read the user's security identifier: " + last_error_text());
  impl->pipe_name = impl->folder.native();

  const std::string message = encode_message(args, cwd);
  const bool fits = message.size() - 4 <= kInstanceMessageLimit;
  const auto give_up = Clock::now() + kInstanceListenWait;
  for (;;) {
    bool taken = false;
    DWORD error = 0;
    impl->lock = create_lock(impl->pipe_name, taken, error);
    if (!impl->lock && error == ERROR_ACCESS_DENIED) {
      return beside(Obstacle::Squatter, "the lock's name is held by another user's object");
    }
    if (!impl->lock) return disabled("cannot create the lock: " + os_error_text(static_cast<int>(error)));
    if (!taken) {
      // No instance runs: we are it.
      impl->listening = create_instance(impl->pipe_name, true);
      if (!impl->listening) return beside(Obstacle::Squatter, "cannot create the pipe: " + last_error_text());
      break;
    }
    const bool ours = lock_is_ours(impl->lock.h);
    impl->lock.reset();
    if (!ours) return beside(Obstacle::Squatter, "the lock is held by a process that is not the user's own instance");
    if (!fits) return beside(Obstacle::OwnInstance, "the command line is too long to hand over");
    switch (hand_over(impl->pipe_name, message, give_up)) {
      case HandOver::Delivered:
        return Acquired{Role::HandedOver, nullptr, {}};
      case HandOver::Failed:
        return beside(Obstacle::OwnInstance, "the running instance did not accept the hand-over");
      case HandOver::Below:
        return beside(Obstacle::OwnInstance, "the running instance runs without elevation and must be closed first");
      case HandOver::Stranger:
        return beside(Obstacle::Squatter, "the pipe is held by a process that is not the user's own instance");
      case HandOver::NoListener:
        break;
    }
    // The user's own lock with no pipe yet once the wait ends: an instance that is stuck.
    if (Clock::now() >= give_up) return beside(Obstacle::OwnInstance, "the running instance does not listen");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  impl->stop = Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!impl->stop) return disabled("cannot create an event: " + last_error_text());
  if (auto started = start_instance_listener(*impl, std::move(on_second_instance)); !started) {
    return disabled(started.error());
  }
  return primary(std::move(impl));
}

}  // namespace dornix::platform
