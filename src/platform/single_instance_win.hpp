#pragma once
// What the Windows single-instance guard trusts in a peer at the other end of its pipe. Only the
// *_win.cpp files (and the Windows tests) include it.
#include <windows.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace dornix::platform {

// The facts of a process's token that decide whether it may take part in a hand-over.
struct InstanceToken {
  std::vector<std::uint8_t> user;  // the user's SID
  DWORD session = 0;
  DWORD integrity = 0;  // the integrity level's RID (SECURITY_MANDATORY_MEDIUM_RID and so on)
  bool app_container = false;
};

// The token of `process` (opened with PROCESS_QUERY_LIMITED_INFORMATION at least); nothing
// when any of its facts cannot be read.
std::optional<InstanceToken> read_instance_token(HANDLE process);

// The end of the pipe a peer is at: the running instance a launch hands over to, or a launch
// that hands over to the running instance.
enum class InstancePeer { Running, Launch };

// A peer is one of us when it runs as the same user in the same session at no lower integrity,
// and is not confined to an AppContainer unless we are. An elevated instance takes launches at
// medium too, the user's own level that its objects' label admits; a launch never hands over
// to an instance below its own level.
bool trusted_instance_peer(const InstanceToken& ours, const InstanceToken& peer, InstancePeer role);

// Whose a running instance is, as a launch sees it: one to hand over to; the user's own at
// medium, met by an elevated launch, which does not hand over to a lower level but must not run
// beside it either; or a squatter's (another user or session, a lower level, an AppContainer).
enum class InstanceOwner { Ours, OursBelow, Stranger };
InstanceOwner instance_owner(const InstanceToken& ours, const InstanceToken& running);

}  // namespace dornix::platform
