#pragma once
// The compiled-in tables from which the context is built. The build turns config/ into
// one instance of ContextTables; tests may hand the builder tables of their own.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "shell/core/context.hpp"
#include "shell/core/window_spec.hpp"

namespace dornix::context {

struct EntryRow {
  std::string_view id;
  std::string_view allowed;  // the one command it allows, or empty
  std::string_view denied;   // the one command it denies, or empty
};

struct CatalogRow {
  std::string_view key;
  bool has_default_group;
  std::span<const std::string_view> default_members;
  std::span<const EntryRow> entries;  // in identifier order
};

struct OriginRow {
  bool local;
  std::string_view url_pattern;  // for a remote origin
};

struct GrantRow {
  std::uint32_t origin;  // index into ContextTables::origins
  std::span<const std::string_view> windows;
};

struct AccessRow {
  std::string_view key;
  std::span<const GrantRow> grants;
};

struct PluginRow {
  std::string_view name;
  std::string_view json;  // the plugin's settings as compact JSON text
};

struct ContextTables {
  std::string_view display_name, version, identifier;
  std::string_view package_name, package_authors, package_description, package_short_name;
  bool allow_macos_private_api, inject_global_api, enable_gtk_app_id;
  std::string_view asset_dir;
  std::span<const std::string_view> icon_files, external_bin;
  std::string_view macos_minimum_version, ios_minimum_version;
  std::uint32_t dmg_window[2];
  std::int32_t dmg_app[2], dmg_applications[2];
  std::string_view rpm_release;
  std::uint32_t android_minimum_sdk;
  std::vector<shell::WindowSpec> (*windows)();
  std::span<const std::uint8_t> window_icon_rgba;
  std::uint32_t window_icon_width, window_icon_height;
  std::span<const shell::Image> icon_sizes;  // smallest first; none where the build gives none
  std::span<const PluginRow> plugins;
  std::span<const CatalogRow> catalogs;  // in key order
  std::span<const OriginRow> origins;
  std::span<const AccessRow> access;  // in key order
};

const ContextTables& compiled_tables();

}  // namespace dornix::context
