#pragma once
// The updater: asks the update endpoint for a newer release, downloads its package, checks its
// signature, installs it and restarts into it. The updater plugin keeps an UpdaterService,
// from which the update flow builds one updater per check.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "base/semver.hpp"
#include "shell/core/handle.hpp"
#include "update/http.hpp"
#include "update/manifest.hpp"

namespace dornix::update {

// The plugin's settings: the release-manifest addresses and the base64 of the public-key file.
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
};
// An error for settings that are missing or malformed, or whose key does not parse.
base::Expected<UpdaterSettings> parse_updater_settings(const nlohmann::json* settings);

using DownloadChunk = std::function<void(std::uint64_t length, std::optional<std::uint64_t> announced)>;
using DownloadFinish = std::function<void()>;

class Updater {
 public:
  virtual ~Updater() = default;
  // Nothing when no release newer than the running one is offered.
  virtual base::Expected<std::optional<Update>> check_for_update() = 0;
  // Whether this user can install an update at all, asked before anything is downloaded; it
  // changes nothing.
  virtual base::Expected<void> check_can_install() = 0;
  // The package bytes; `on_chunk` for each body chunk, `on_finish` once the body has ended.
  virtual base::Expected<PackageBytes> download_update(const Update& update, const DownloadChunk& on_chunk,
                                                       const DownloadFinish& on_finish) = 0;
  // Against the configured public key.
  virtual base::Expected<void> verify_update_signature(std::span<const std::uint8_t> package,
                                                       const std::string& signature) = 0;
  // Only ever given a package that verified.
  virtual base::Expected<void> install_update(const Update& update, std::span<const std::uint8_t> package) = 0;
  // Ends the application and starts the installed shell; does not return where it restarts.
  virtual void restart_app(const shell::AppHandle& app) = 0;
};

struct UpdaterConfig {
  UpdaterSettings settings;
  base::SemVer current_version;
  std::string target;
  std::vector<std::string> args;      // the process's command line, the program first
  std::filesystem::path executable;   // the running shell
  std::filesystem::path install_dir;  // the folder holding it, replaced on install
  std::function<void()> before_exit;  // the shell's own clean-up before the process ends
  HttpLimits check_limits{};
  HttpLimits download_limits{std::chrono::seconds(15), std::chrono::hours(1), std::chrono::seconds(60),
                             kDefaultMaxPackageBytes};
  static constexpr std::uint64_t kDefaultMaxPackageBytes = std::uint64_t{1} << 30;
};

std::unique_ptr<Updater> make_updater(UpdaterConfig config);
std::string updater_user_agent(const base::SemVer& version);

// What the updater plugin registers as managed state.
struct UpdaterService {
  std::function<base::Expected<std::unique_ptr<Updater>>()> make;
};

// An updater from the registered service; an error when there is none or it cannot be made.
base::Expected<std::unique_ptr<Updater>> build_updater(const shell::AppHandle& app);

}  // namespace dornix::update
