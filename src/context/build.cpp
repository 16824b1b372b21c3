/*
 * Turns the compiled-in tables into the context the shell starts from. build_app_context fills the
 * settings first, moves them and the assets into the context, then adds the package identity, the
 * permission catalogs, the access grants and the icons. The helpers above it copy views into
 * strings and turn table rows into catalogs and grants. A value that fails to parse or compile
 * goes to base::fatal_error instead of back to the caller.
 */
#include "context/build.hpp"

#include <utility>

#include "base/expected.hpp"
#include "base/fatal.hpp"

namespace dornix::context {

namespace {

std::string text(std::string_view s) { return std::string(s); }

std::vector<std::string> texts(std::span<const std::string_view> list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (auto s : list) out.emplace_back(s);
  return out;
}

// A compiled-in value that fails to compile is never recoverable.
template <class T>
T compiled_or_fatal(base::Expected<T> compiled) {
  // The dereference below relies on this call not coming back.
  if (!compiled) base::fatal_error("a compiled-in value held an error", compiled.error());
  return std::move(*compiled);
}

shell::PermissionCatalog build_catalog(const CatalogRow& row) {
  shell::PermissionCatalog cat;
  // The flag decides, not the list: a default group may exist and have no members.
  if (row.has_default_group) cat.default_group = shell::PermissionGroup{"default", "", texts(row.default_members)};
  for (const auto& e : row.entries) {
    shell::PermissionEntry entry{text(e.id), {}, {}};
    // An empty view means no command and must not become a list item: allowed "x" with denied ""
    // gives one allowed command and an empty denied list.
    if (!e.allowed.empty()) entry.allowed_commands.emplace_back(e.allowed);
    if (!e.denied.empty()) entry.denied_commands.emplace_back(e.denied);
    // If an id comes twice, the later row replaces the earlier one.
    cat.entries.insert_or_assign(text(e.id), std::move(entry));
  }
  return cat;
}

std::vector<shell::CommandGrant> build_grants(const ContextTables& tables, const AccessRow& row) {
  std::vector<shell::CommandGrant> grants;
  grants.reserve(row.grants.size());
  for (const auto& g : row.grants) {
    // Indexing a span is unchecked, so the bound is tested first: with two origins, 0 and 1 pass
    // and 2 is fatal.
    if (g.origin >= tables.origins.size()) base::fatal("a grant names an origin the tables do not hold");
    const auto& origin = tables.origins[g.origin];
    // The grant starts out local; only a remote origin replaces that, so the URL pattern of a
    // local row is never compiled.
    shell::CommandGrant grant{shell::CallerOrigin::local(), {}, {}, std::nullopt};
    if (!origin.local) {
      auto pattern = compiled_or_fatal(web::UrlPattern::compile(origin.url_pattern));
      grant.origin = shell::CallerOrigin::remote(std::make_shared<const web::UrlPattern>(std::move(pattern)));
    }
    grant.window_patterns.reserve(g.windows.size());
    for (auto label : g.windows) grant.window_patterns.push_back(compiled_or_fatal(web::GlobPattern::compile(label)));
    grants.push_back(std::move(grant));
  }
  return grants;
}

}  // namespace

shell::AppContext build_app_context(shell::AssetTable assets, const ContextTables& t) {
  shell::AppSettings settings;
  // Identity.
  settings.display_name = text(t.display_name);
  settings.version = text(t.version);
  settings.identifier = text(t.identifier);
  // Windows, then the app part.
  settings.windows = t.windows();
  settings.allow_macos_private_api = t.allow_macos_private_api;
  settings.inject_global_api = t.inject_global_api;
  settings.enable_gtk_app_id = t.enable_gtk_app_id;
  // Build and bundle values.
  settings.build.asset_dir = text(t.asset_dir);
  settings.bundle.icon_files = texts(t.icon_files);
  settings.bundle.external_bin = texts(t.external_bin);
  settings.bundle.macos_minimum_version = text(t.macos_minimum_version);
  settings.bundle.ios_minimum_version = text(t.ios_minimum_version);
  // Flattens three pairs in the order window, app, applications.
  settings.bundle.disk_image_layout = {t.dmg_window[0], t.dmg_window[1],       t.dmg_app[0],
                                       t.dmg_app[1],    t.dmg_applications[0], t.dmg_applications[1]};
  settings.bundle.rpm_release = text(t.rpm_release);
  settings.bundle.android_minimum_sdk = t.android_minimum_sdk;
  // Plugin settings, by plugin name.
  for (const auto& p : t.plugins) {
    // The last argument turns exceptions off, so malformed text comes back as a discarded value,
    // which the next check catches.
    auto value = nlohmann::json::parse(p.json, nullptr, false);
    if (value.is_discarded())
      base::fatal_error("a compiled-in value held an error", "plugin settings of " + text(p.name));
    settings.plugin_settings.insert_or_assign(text(p.name), std::move(value));
  }

  shell::AppContext ctx;
  ctx.settings = std::move(settings);
  ctx.asset_table = std::make_unique<shell::AssetTable>(std::move(assets));

  // The settings keep the version as plain text, while the package identity needs it parsed, so a
  // malformed version stops here.
  auto version = base::SemVer::parse(t.version);
  if (!version)
    base::fatal_error("a compiled-in value held an error",
                      "version text \"" + text(t.version) + "\" is not a semantic version");
  ctx.package_identity = {text(t.package_name), std::move(*version), text(t.package_authors),
                          text(t.package_description), text(t.package_short_name)};

  for (const auto& row : t.catalogs) ctx.permission_catalogs.insert_or_assign(text(row.key), build_catalog(row));

  // The whole tables go along because grants name their origins by index into them.
  for (const auto& row : t.access) ctx.access_table.allowed.insert_or_assign(text(row.key), build_grants(t, row));
  // Set even when the tables hold no access rows.
  ctx.access_table.checks_app_commands = true;

  ctx.window_icon = shell::Image{t.window_icon_rgba, t.window_icon_width, t.window_icon_height};
  ctx.icon_sizes.assign(t.icon_sizes.begin(), t.icon_sizes.end());
  return ctx;
}

}  // namespace dornix::context
