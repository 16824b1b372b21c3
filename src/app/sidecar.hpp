#pragma once
// The backend child: its launch with its environment, the slot that holds it, and writes to
// its standard input.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sync.hpp"
#include "platform/process.hpp"
#include "shell/core/handle.hpp"

namespace dornix::app {

// The backend child slot, registered once the backend runs.
struct SidecarHandle {
  explicit SidecarHandle(platform::ChildHandle c) : child(std::optional<platform::ChildHandle>(std::move(c))) {}
  base::BrokenMutex<std::optional<platform::ChildHandle>> child;
};

inline constexpr std::string_view kBackendProgram = "dornix-backend";
inline constexpr std::string_view kSpeechProgram = "dornix-tts";
inline constexpr std::string_view kSpawnFailedReason = "shell_sidecar_spawn_failed";
inline constexpr std::string_view kSpawnFailedPrefix = "[dornix] sidecar failed to start: ";

// The compiled-in service addresses, used when the shell's own environment gives none.
inline constexpr std::string_view kDefaultStoreUrl = "https://app.dornix.dev";
inline constexpr std::string_view kDefaultVoiceUrl = "wss://voice.dornix.dev/voice";
inline constexpr std::string_view kDefaultTtsModelUrl =
    "https://app.dornix.dev/models/tts/supertonic-3/v1/manifest.json";

// A status-line write gives up after this long, so that a backend which stopped reading
// cannot hold the slot (and the exit behind it) forever.
inline constexpr std::chrono::milliseconds kStdinWriteTimeout{2000};

struct BackendPaths {
  std::filesystem::path data_dir;
  std::string version;
  std::filesystem::path dist_dir;
  std::filesystem::path runtime_deps_dir;
};

// The ten variables handed to the backend, in order. `read_env` reads the shell's own
// environment (nothing when unset or not valid UTF-8); `exe` is the running executable.
std::vector<std::pair<std::string, std::string>> backend_environment(
    const BackendPaths& paths, const std::optional<std::filesystem::path>& exe,
    const std::function<std::optional<std::string>(const char*)>& read_env);

// The shell's own variable, or nothing when unset or not valid UTF-8.
std::optional<std::string> read_env_var(const char* name);

// Starts the backend and registers SidecarHandle. On failure: one failure record, one line
// on standard error, and the error.
base::Expected<platform::ChildEvents> launch_backend(const shell::AppHandle& app, const BackendPaths& paths);

// Writes to the backend's standard input through SidecarHandle; failures are ignored.
void write_sidecar_stdin(const shell::AppHandle& app, std::string_view bytes);

}  // namespace dornix::app
