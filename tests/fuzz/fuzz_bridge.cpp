// libFuzzer harness for the page bridge's message decoder and argument reader; tools/test-fuzz.sh
// builds and runs it (`tools/test-fuzz.sh fuzz_bridge`, DORNIX_FUZZ_SECONDS for longer).
// Every input must be refused or decoded without a crash, and only a message that carries the
// key may decode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shell/ipc/args.hpp"
#include "shell/ipc/bridge.hpp"

namespace {
// A fixed key keeps runs reproducible; the decoder treats every key alike.
const std::string kKey(64, 'a');
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dornix::shell;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = decode_bridge_message(text, kKey);
  if (!message) return 0;
  // Decoded: the text must hold the key (perhaps written with escapes).
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || doc.value("key", std::string()) != kKey) std::abort();
  // What the shell does next with a decoded payload must not fail either.
  (void)dump_json(message->call.payload.value, true);
  (void)find_command_arg(message->call.command, message->call.payload, "enabled", true);
  (void)read_optional_command_arg_with<std::string>(message->call.command, message->call.payload, "section",
                                                    &ArgDecoder<std::string>::decode);
  (void)format_reply(InvokeResult::success(message->call.payload.value));
  return 0;
}
