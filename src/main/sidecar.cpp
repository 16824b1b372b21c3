/*
 * Starts the backend as a child process and keeps its handle in the app, so that text can be sent
 * to its standard input later. launch_backend builds the command, gives it the variables from
 * backend_environment and returns the child's events to the caller, while the handle goes into the
 * app's state. write_sidecar_stdin finds it there, so before a successful launch its bytes are
 * dropped.
 */
#include "main/sidecar.hpp"

#include <cstdio>
#include <cstdlib>

#include "main/failure_log.hpp"
#include "shell/core/paths.hpp"
#include "shell/core/text.hpp"

namespace dornix::main {

// An unset variable and one that utf8_lossy would change both give nothing, so the caller's
// default applies. A variable set to an empty string is returned as it is and replaces the
// default.
std::optional<std::string> read_env_var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string value(v);
  if (shell::utf8_lossy(value) != value) return std::nullopt;
  return value;
}

std::vector<std::pair<std::string, std::string>> backend_environment(
    const BackendPaths& paths, const std::optional<std::filesystem::path>& exe,
    const std::function<std::optional<std::string>(const char*)>& read_env) {
  std::string tts;
  // Without a known executable folder the path stays empty, and the variable is still passed on
  // with that empty value.
  if (exe && exe->has_parent_path()) tts = shell::path_text(exe->parent_path() / kSpeechProgram);
#ifdef _WIN32
  if (!tts.empty()) tts += ".exe";
#endif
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
  env.emplace_back("KELDA_AGENT_DATA_DIR", shell::path_text(paths.data_dir));
  env.emplace_back("KELDA_AGENT_APP_VERSION", paths.version);
  env.emplace_back("KELDA_AGENT_FRONTEND_DIR", shell::path_text(paths.dist_dir));
  env.emplace_back("KELDA_AGENT_RUNTIME_DEPS_DIR", shell::path_text(paths.runtime_deps_dir));
  return env;
}

shell::Expected<shell::ChildEvents> launch_backend(const shell::AppHandle& app, const BackendPaths& paths) {
  // Both failure paths end here: the failure is recorded under the data folder and printed to
  // stderr before the error is returned.
  auto fail = [&](const std::string& text) -> shell::Expected<shell::ChildEvents> {
    record_startup_failure(paths.data_dir, kSpawnFailedReason, paths.version);
    std::string line = std::string(kSpawnFailedPrefix) + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return shell::Error{text};
  };
  const auto exe = shell::current_exe_path();
  shell::Command command;
  try {
    command = shell::new_sidecar_command(kBackendProgram);
  } catch (const shell::ProcessError& e) {
    return fail(e.what());
  }
  for (auto& [name, value] : backend_environment(paths, exe, read_env_var)) command.set_env(name, value);
  shell::SpawnedChild spawned;
  try {
    spawned = shell::spawn_command(std::move(command));
  } catch (const shell::ProcessError& e) {
    return fail(e.what());
  }
  app.manage<SidecarHandle>(std::move(spawned.child));
  return std::move(spawned.events);
}

void write_sidecar_stdin(const shell::AppHandle& app, std::string_view bytes) {
  auto* slot = app.try_state<SidecarHandle>();
  if (slot == nullptr) return;
  auto guard = slot->child.lock();
  if (!guard) return;
  // The slot can outlive its child, so an empty one is checked under the lock.
  std::optional<shell::ChildHandle>& child = **guard;
  if (!child) return;
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  (void)child->write_stdin_for({data, bytes.size()}, kStdinWriteTimeout);
}

}  // namespace dornix::main
