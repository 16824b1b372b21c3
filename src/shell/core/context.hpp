#pragma once
// The application context: the shell's whole compiled-in configuration, built once at start.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/semver.hpp"
#include "shell/core/assets.hpp"
#include "shell/core/window_spec.hpp"
#include "shell/ipc/access.hpp"

namespace dornix::shell {

struct PermissionEntry {
  std::string id;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
};

struct PermissionGroup {
  std::string id;
  std::string description;
  std::vector<std::string> members;
};

struct PermissionCatalog {
  std::optional<PermissionGroup> default_group;
  std::optional<nlohmann::json> scope_schema;
  std::map<std::string, PermissionEntry, std::less<>> entries;
  std::map<std::string, PermissionGroup, std::less<>> named_groups;
};

using PermissionCatalogs = std::map<std::string, PermissionCatalog, std::less<>>;

// A qualified name "catalog:id" split at its last ':'.
struct QualifiedName {
  std::string catalog;
  std::string id;
  static std::optional<QualifiedName> split(std::string_view qualified);
};
// The group a qualified name names: the default group under "default", else a named group.
const PermissionGroup* resolve_group(const PermissionCatalogs& catalogs, std::string_view qualified);

struct Image {
  std::span<const std::uint8_t> rgba;  // constant program data, not a copy
  std::uint32_t width = 0, height = 0;
};

struct SecuritySettings {
  std::optional<std::string> content_security_policy;
  std::optional<std::string> dev_content_security_policy;
  bool asset_csp_rewrite_disabled = false;
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_protocol_scope;
  std::string pattern = "brownfield";
  bool freeze_prototype = false;
  std::vector<std::string> capabilities;
  std::optional<std::map<std::string, std::string>> headers;
};

struct BuildSettings {
  std::string asset_dir;
  std::optional<std::string> dev_url;
  std::optional<std::string> before_dev_command, before_build_command, before_bundle_command;
  std::optional<std::string> runner;
  std::optional<std::vector<std::string>> features;
  std::vector<std::string> watch_folders;
  bool prune_ungranted_commands = false;
};

struct DiskImageLayout {
  std::uint32_t window_width = 0, window_height = 0;
  std::int32_t app_x = 0, app_y = 0, applications_x = 0, applications_y = 0;
};

struct BundleSettings {
  std::vector<std::string> icon_files;
  std::vector<std::string> external_bin;
  std::string macos_minimum_version;
  std::string ios_minimum_version;
  DiskImageLayout disk_image_layout;
  std::string rpm_release;
  std::uint32_t android_minimum_sdk = 0;
  // Per-package file maps; all empty in this build.
  std::unordered_map<std::string, std::string> deb_files, rpm_files, appimage_files, macos_files;
};

struct AppSettings {
  std::optional<std::string> display_name;
  std::optional<std::string> version;
  std::string identifier;
  std::optional<std::string> main_binary_name;
  std::optional<std::string> product_homepage;

  std::vector<WindowSpec> windows;
  SecuritySettings security;
  std::optional<nlohmann::json> tray_settings;
  bool allow_macos_private_api = false;
  bool inject_global_api = false;
  bool enable_gtk_app_id = false;

  BuildSettings build;
  BundleSettings bundle;
  std::unordered_map<std::string, nlohmann::json> plugin_settings;
};

struct PackageIdentity {
  std::string name;
  base::SemVer version;
  std::string authors;
  std::string description;
  std::string short_name;
};

// Resolved scopes filled in lazily by the access layer while the shell runs.
struct ScopeStore {
  std::mutex lock;
  std::vector<nlohmann::json> values;
};
struct ScopeCaches {
  std::map<std::uint64_t, std::unique_ptr<ScopeStore>> command;
  std::unique_ptr<ScopeStore> global = std::make_unique<ScopeStore>();
};

struct AppContext {
  AppSettings settings;
  PackageIdentity package_identity;
  std::optional<Image> window_icon;
  // The application's icon in every size the build has (16 to 256 on Linux, for tray hosts
  // that pick one for their scale), smallest first.
  std::vector<Image> icon_sizes;
  std::optional<std::vector<std::uint8_t>> app_icon;
  std::optional<Image> tray_icon;
  PermissionCatalogs permission_catalogs;
  AccessTable access_table;
  ScopeCaches scope_caches;
  std::unique_ptr<AssetTable> asset_table;
  std::optional<std::vector<std::string>> global_api_scripts;
};

}  // namespace dornix::shell
