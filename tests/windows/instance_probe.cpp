// A second launch as dornix.exe makes it: takes the single-instance guard with its own command
// line and working folder. Exit code 0 when it handed them over, 2 when it would run as the
// instance, 5 when it is refused (the reason on standard error).
//   dornix-instance-probe.exe IDENTIFIER [ARG...]
// With DORNIX_TEST_PEER_TOKEN (peer_token.hpp's forms) the other processes' tokens read changed.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "peer_token.hpp"
#include "platform/paths.hpp"
#include "platform/single_instance.hpp"

int main() {
  auto args = dornix::platform::collect_args();
  if (args.size() < 2) return 3;
  std::optional<dornix::test::PeerTokens> peers;
  if (const char* change = std::getenv("DORNIX_TEST_PEER_TOKEN")) {
    DWORD integrity = 0;
    const auto parsed = dornix::test::PeerTokens::parse(change, integrity);
    if (!parsed) return 4;
    peers.emplace(*parsed, integrity);
    if (!peers->active()) return 4;
  }
  auto acquired = dornix::platform::SingleInstance::acquire(
      args[1], args, dornix::platform::path_text(std::filesystem::current_path()), nullptr);
  using Role = dornix::platform::SingleInstance::Role;
  if (acquired.role == Role::Refused) std::fprintf(stderr, "refused: %s\n", acquired.reason.c_str());
  return acquired.role == Role::HandedOver ? 0 : acquired.role == Role::Refused ? 5 : 2;
}
