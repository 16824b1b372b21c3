#pragma once
// Makes the tokens of other processes read differently in this process, for as long as the
// object lives: a process of another integrity level, session or user, or one confined to an
// AppContainer, as only real Windows makes them. The process's own token reads as it is. Our
// code's token calls go through this executable's imports (import_patch.hpp).
#include <windows.h>

#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "import_patch.hpp"

namespace dornix::test {

class PeerTokens {
 public:
  enum class Change { Integrity, Session, User, AppContainer };

  // `integrity`: the RID that other processes' tokens read, for Change::Integrity.
  PeerTokens(Change change, DWORD integrity = SECURITY_MANDATORY_LOW_RID)
      : open_("advapi32.dll", "OpenProcessToken", reinterpret_cast<const void*>(&open_token)),
        query_("advapi32.dll", "GetTokenInformation", reinterpret_cast<const void*>(&query_token)) {
    std::lock_guard lock(mutex());
    system_open() = open_.original<Open>();
    system_query() = query_.original<Query>();
    current() = this;
    change_ = change;
    integrity_ = integrity;
  }
  ~PeerTokens() {
    std::lock_guard lock(mutex());
    current() = nullptr;
  }
  PeerTokens(const PeerTokens&) = delete;
  PeerTokens& operator=(const PeerTokens&) = delete;

  bool active() const { return open_.active() && query_.active(); }

  // "integrity:RID", "session", "user" or "app-container", as a helper process is told it.
  static std::optional<PeerTokens::Change> parse(const std::string& text, DWORD& integrity) {
    if (text.rfind("integrity:", 0) == 0) {
      integrity = static_cast<DWORD>(std::stoul(text.substr(10), nullptr, 0));
      return Change::Integrity;
    }
    if (text == "session") return Change::Session;
    if (text == "user") return Change::User;
    if (text == "app-container") return Change::AppContainer;
    return std::nullopt;
  }

 private:
  using Open = BOOL(WINAPI*)(HANDLE, DWORD, PHANDLE);
  using Query = BOOL(WINAPI*)(HANDLE, TOKEN_INFORMATION_CLASS, LPVOID, DWORD, PDWORD);

  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static PeerTokens*& current() {
    static PeerTokens* p = nullptr;
    return p;
  }
  // Kept for calls that come while the stand-ins are being taken out.
  static Open& system_open() {
    static Open f = nullptr;
    return f;
  }
  static Query& system_query() {
    static Query f = nullptr;
    return f;
  }

  static BOOL WINAPI open_token(HANDLE process, DWORD access, PHANDLE token) {
    std::lock_guard lock(mutex());
    PeerTokens* self = current();
    const BOOL ok = system_open()(process, access, token);
    if (!ok || self == nullptr) return ok;
    // A closed token's handle value may come back for another process's token.
    if (GetProcessId(process) != GetCurrentProcessId()) {
      self->foreign_.insert(*token);
    } else {
      self->foreign_.erase(*token);
    }
    return ok;
  }

  static BOOL WINAPI query_token(HANDLE token, TOKEN_INFORMATION_CLASS what, LPVOID out, DWORD size, PDWORD needed) {
    std::lock_guard lock(mutex());
    PeerTokens* self = current();
    if (self == nullptr) return system_query()(token, what, out, size, needed);
    const bool foreign = self->foreign_.contains(token);
    // Answered here whole: a system from before AppContainers does not know the question.
    if (foreign && self->change_ == Change::AppContainer && what == TokenIsAppContainer) {
      if (needed) *needed = sizeof(DWORD);
      if (out == nullptr || size < sizeof(DWORD)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
      }
      *static_cast<DWORD*>(out) = 1;
      return TRUE;
    }
    const BOOL ok = system_query()(token, what, out, size, needed);
    if (!ok || out == nullptr || !foreign) return ok;
    const auto last_of = [](PSID sid) { return GetSidSubAuthority(sid, *GetSidSubAuthorityCount(sid) - 1u); };
    switch (self->change_) {
      case Change::Integrity:
        if (what == TokenIntegrityLevel)
          *last_of(static_cast<TOKEN_MANDATORY_LABEL*>(out)->Label.Sid) = self->integrity_;
        break;
      case Change::Session:
        if (what == TokenSessionId) *static_cast<DWORD*>(out) += 1;
        break;
      case Change::User:
        if (what == TokenUser) *last_of(static_cast<TOKEN_USER*>(out)->User.Sid) += 1;
        break;
      case Change::AppContainer:
        break;
    }
    return ok;
  }

  ImportPatch open_;
  ImportPatch query_;
  Change change_ = Change::Integrity;
  DWORD integrity_ = SECURITY_MANDATORY_LOW_RID;
  std::set<HANDLE> foreign_;
};

}  // namespace dornix::test
