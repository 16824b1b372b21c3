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
  explicit SidecarHandle(platform::ChildHandle c) : child(std::optional<platform::ChildHandle>(std::move(c))) {
    if (auto guard = child.lock()) backend_ = &***guard;
  }
  SidecarHandle(const SidecarHandle&) = delete;
  SidecarHandle& operator=(const SidecarHandle&) = delete;

  base::BrokenMutex<std::optional<platform::ChildHandle>> child;

  // A status-line write waits as long as the backend does not read, holding the lock; the
  // exit gives up on it (and every later one) first, so that it never waits for the backend.
  // Only the exit calls this, once, before it takes the child out.
  void abandon_writes() {
    if (backend_ != nullptr) backend_->close_stdin();
  }

 private:
  // The child in the slot, reached without the lock: closing its standard input is safe while
  // another thread writes, and nothing but the exit's take after this ever moves it.
  platform::ChildHandle* backend_ = nullptr;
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

// Writes to the backend's standard input through SidecarHandle, waiting as long as the backend
// does not read, until the exit gives up on it; failures are ignored.
void write_sidecar_stdin(const shell::AppHandle& app, std::string_view bytes);

}  // namespace dornix::app
