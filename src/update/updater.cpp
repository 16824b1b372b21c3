/*
 * Carries an update from settings to restart over HTTP. The parsed settings sit in an
 * UpdaterConfig, which is the only state the updater holds, so the caller carries the Update and
 * the package bytes from one step to the next. Downloading and installing stay separate calls,
 * with the signature tested again at the start of the install. Failures in checking, downloading,
 * verifying and installing come back as error values.
 */
#include "update/updater.hpp"

#include "update/install.hpp"
#include "update/restart.hpp"
#include "update/signature.hpp"

namespace dornix::update {

namespace {

class HttpUpdater final : public Updater {
 public:
  explicit HttpUpdater(UpdaterConfig config) : config_(std::move(config)) {}

  base::Expected<std::optional<Update>> check_for_update() override {
    // An empty list is refused here because the loop below would end with no error text to report.
    if (config_.settings.endpoints.empty()) return base::Error{"no update endpoint is configured"};
    std::string last_error;
    // The endpoints are tried in order; the first that answers with a manifest decides.
    for (const auto& endpoint : config_.settings.endpoints) {
      auto text = http_get_text(request(endpoint, config_.check_limits));
      if (!text) {
        // Only the last reason survives: when two endpoints both fail, the second one's error is
        // returned.
        last_error = text.error();
        continue;
      }
      // A reply that does not parse also ends the check. Later endpoints stand in for failed
      // requests, not for bad manifests.
      return parse_release_manifest(*text, config_.target, config_.current_version);
    }
    return base::Error{last_error};
  }

  base::Expected<void> check_can_install() override { return update::check_can_install(config_.install_dir); }

  base::Expected<PackageBytes> download_update(const Update& update, const DownloadChunk& on_chunk,
                                               const DownloadFinish& on_finish) override {
    ChunkSink sink = [&](std::span<const std::uint8_t> chunk, std::optional<std::uint64_t> announced) {
      // Either callback may be empty, and calling an empty std::function throws, hence the tests
      // here and below.
      if (on_chunk) on_chunk(chunk.size(), announced);
    };
    auto body = http_download(request(update.download_url, config_.download_limits), sink);
    // A failed download returns before `on_finish`, so that callback marks a successful download
    // only.
    if (!body) return body;
    if (on_finish) on_finish();
    return body;
  }

  base::Expected<void> verify_update_signature(std::span<const std::uint8_t> package,
                                               const std::string& signature) override {
    return verify_signature(package, signature, config_.settings.pubkey);
  }

  base::Expected<void> install_update(const Update& update, std::span<const std::uint8_t> package) override {
    // Checked again here, so that no path installs what does not verify.
    if (auto ok = verify_update_signature(package, update.signature); !ok) return ok;
    if (config_.install_dir.empty()) return base::Error{"the install folder is not known"};
    InstallTarget target;
    target.install_dir = config_.install_dir;
    target.executable_name = config_.executable.filename().string();
    target.before_exit = config_.before_exit;
    target.required_files = required_install_files();
    return install_verified_package(package, target);
  }

  void restart_app(const shell::AppHandle& app) override {
    // The path joins the install folder and the bare file name, so the copy in that folder is
    // started wherever the running one lies.
    update::restart_app(app, config_.install_dir / config_.executable.filename(), config_.args);
  }

 private:
  HttpRequest request(const std::string& url, const HttpLimits& limits) const {
    HttpRequest r;
    r.url = url;
    r.user_agent = updater_user_agent(config_.current_version);
    r.limits = limits;
    return r;
  }

  UpdaterConfig config_;
};

}  // namespace

base::Expected<UpdaterSettings> parse_updater_settings(const nlohmann::json* settings) {
  if (settings == nullptr || !settings->is_object()) return base::Error{"the updater has no settings"};
  UpdaterSettings out;
  auto endpoints = settings->find("endpoints");
  // An absent key gives end(), which must be ruled out before the iterator is read.
  if (endpoints == settings->end() || !endpoints->is_array() || endpoints->empty())
    return base::Error{"the updater's `endpoints` is not a list of addresses"};
  for (const auto& e : *endpoints) {
    if (!e.is_string()) return base::Error{"the updater's `endpoints` is not a list of addresses"};
    out.endpoints.push_back(e.get<std::string>());
  }
  auto key = settings->find("pubkey");
  if (key == settings->end() || !key->is_string()) return base::Error{"the updater's `pubkey` is not a text"};
  out.pubkey = key->get<std::string>();
  // Parsed only so that a bad key fails with the settings and not after a download; the text
  // itself is kept, as verify_signature takes it in that form.
  if (auto parsed = parse_public_key_base64(out.pubkey); !parsed) return parsed.failure();
  return out;
}

std::string updater_user_agent(const base::SemVer& version) { return "Dornix-Updater/" + version.to_string(); }

std::unique_ptr<Updater> make_updater(UpdaterConfig config) { return std::make_unique<HttpUpdater>(std::move(config)); }

base::Expected<std::unique_ptr<Updater>> build_updater(const shell::AppHandle& app) {
  const auto* service = app.try_state<UpdaterService>();
  // A registered service can still hold an empty `make`, which would throw if called.
  if (service == nullptr || !service->make) return base::Error{"the updater is not registered"};
  return service->make();
}

}  // namespace dornix::update
