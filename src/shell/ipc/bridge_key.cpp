#include "base/random.hpp"
#include "shell/ipc/bridge.hpp"

namespace dornix::shell {

const std::string& bridge_key() {
  static const std::string key = base::random_hex(32);
  return key;
}

}  // namespace dornix::shell
