/*
 * Launches the backend and passes it status lines. The launch collects the environment pairs, sets
 * them on the command, spawns it, stores the child in SidecarHandle and hands the event stream
 * back to the caller. Later writes find the child through that slot, under its lock, and do
 * nothing when the slot is missing or empty.
 */
#include "app/sidecar.hpp"
#include "base/log.hpp"

#include <cstdio>
#include <cstdlib>

#include "app/failure_log.hpp"
#include "base/text.hpp"
#include "platform/paths.hpp"

namespace dornix::app {

std::optional<std::string> read_env_var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string value(v);
  // Lossy decoding changes any invalid UTF-8, so text that comes back unchanged was valid.
  if (base::utf8_lossy(value) != value) return std::nullopt;
  return value;
}

std::vector<std::pair<std::string, std::string>> backend_environment(
    const BackendPaths& paths, const std::optional<std::filesystem::path>& exe,
    const std::function<std::optional<std::string>(const char*)>& read_env) {
  // Stays empty when the executable's path is unknown or has no parent; the variable is handed
  // over all the same.
  std::string tts;
  if (exe && exe->has_parent_path()) {
    tts = platform::path_text(exe->parent_path() / kSpeechProgram) + std::string(platform::kProgramSuffix);
  }
  // Only an absent result takes the fallback: a variable set to the empty string is passed on
  // empty.
  auto or_default = [&](const char* name, std::string_view fallback) {
    auto v = read_env(name);
    return v ? *v : std::string(fallback);
  };
  std::vector<std::pair<std::string, std::string>> env;
  env.emplace_back("KELDA_AGENT_PORT", "0");
  env.emplace_back("KELDA_AGENT_WATCH_STDIN", "1");
  env.emplace_back("KELDA_AGENT_STORE_URL", or_default("KELDA_AGENT_STORE_URL", kDefaultStoreUrl));
  env.emplace_back("KELDA_AGENT_VOICE_URL", or_default("KELDA_AGENT_VOICE_URL", kDefaultVoiceUrl));
  env.emplace_back("KELDA_AGENT_TTS_BIN", tts);
  env.emplace_back("KELDA_AGENT_TTS_MODEL_URL", or_default("KELDA_AGENT_TTS_MODEL_URL", kDefaultTtsModelUrl));
  env.emplace_back("KELDA_AGENT_DATA_DIR", platform::path_text(paths.data_dir));
  env.emplace_back("KELDA_AGENT_APP_VERSION", paths.version);
  env.emplace_back("KELDA_AGENT_FRONTEND_DIR", platform::path_text(paths.dist_dir));
  env.emplace_back("KELDA_AGENT_RUNTIME_DEPS_DIR", platform::path_text(paths.runtime_deps_dir));
  return env;
}

base::Expected<platform::ChildEvents> launch_backend(const shell::AppHandle& app, const BackendPaths& paths) {
  // Both failure exits, finding the command and spawning it, go through here, so each leaves the
  // record and the log line; SidecarHandle is not registered then.
  auto fail = [&](const std::string& text) -> base::Expected<platform::ChildEvents> {
    record_startup_failure(paths.data_dir, kSpawnFailedReason, paths.version);
    base::log_line(std::string(kSpawnFailedPrefix) + text);
    return base::Error{text};
  };
  const auto exe = platform::current_exe_path();
  auto command = platform::sidecar_command(kBackendProgram);
  if (!command) return fail(command.error());
  for (auto& [name, value] : backend_environment(paths, exe, read_env_var)) command->set_env(name, value);
  auto spawned = platform::spawn_command(std::move(*command));
  if (!spawned) return fail(spawned.error());
  app.manage<SidecarHandle>(std::move(spawned->child));
  return std::move(spawned->events);
}

void write_sidecar_stdin(const shell::AppHandle& app, std::string_view bytes) {
  auto* slot = app.try_state<SidecarHandle>();
  if (slot == nullptr) return;
  auto guard = slot->child.lock();
  if (!guard) return;
  std::optional<platform::ChildHandle>& child = **guard;
  // Empty once the exit handler has taken the child out.
  if (!child) return;
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  (void)child->write_stdin(std::span<const std::uint8_t>(data, bytes.size()));
}

}  // namespace dornix::app
