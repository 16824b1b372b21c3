// Prints the built context as JSON, for reviewers.
#include <iostream>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "context/assets_data.hpp"
#include "context/build.hpp"

using nlohmann::ordered_json;
using namespace dornix;

namespace {

// An empty optional becomes an explicit null, so a key is present whether or not its value was
// set.
ordered_json opt(const std::optional<double>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }
ordered_json opt(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

// Keys print in the order they are assigned here, since ordered_json keeps insertion order; moving
// a line changes the dump.
ordered_json window_json(const shell::WindowSpec& w) {
  ordered_json j;
  j["label"] = w.label;
  j["create"] = w.create;
  // Any kind other than App is shown as "external".
  j["url"] = {{"kind", w.url.kind == shell::WindowUrl::Kind::App ? "app" : "external"}, {"value", w.url.value}};
  j["userAgent"] = opt(w.user_agent);
  j["dragDropEnabled"] = w.drag_drop_enabled;
  j["center"] = w.center;
  j["x"] = opt(w.x);
  j["y"] = opt(w.y);
  j["width"] = w.width;
  j["height"] = w.height;
  j["minWidth"] = opt(w.min_width);
  j["minHeight"] = opt(w.min_height);
  j["maxWidth"] = opt(w.max_width);
  j["maxHeight"] = opt(w.max_height);
  j["resizable"] = w.resizable;
  j["maximizable"] = w.maximizable;
  j["minimizable"] = w.minimizable;
  j["closable"] = w.closable;
  j["title"] = w.title;
  j["fullscreen"] = w.fullscreen;
  j["focus"] = w.focus;
  j["focusable"] = w.focusable;
  j["transparent"] = w.transparent;
  j["maximized"] = w.maximized;
  j["visible"] = w.visible;
  j["decorations"] = w.decorations;
  j["alwaysOnBottom"] = w.always_on_bottom;
  j["alwaysOnTop"] = w.always_on_top;
  j["visibleOnAllWorkspaces"] = w.visible_on_all_workspaces;
  j["contentProtected"] = w.content_protected;
  j["skipTaskbar"] = w.skip_taskbar;
  j["shadow"] = w.shadow;
  j["incognito"] = w.incognito;
  j["zoomHotkeysEnabled"] = w.zoom_hotkeys_enabled;
  j["useHttpsScheme"] = w.use_https_scheme;
  j["javascriptDisabled"] = w.javascript_disabled;
  j["allowLinkPreview"] = w.allow_link_preview;
  j["generalAutofillEnabled"] = w.general_autofill_enabled;
  return j;
}

}  // namespace

int main() {
  shell::AppContext ctx = context::build_app_context(context::embedded_asset_table());
  const auto& s = ctx.settings;
  ordered_json out;
  out["identity"] = {{"display_name", opt(s.display_name)},
                     {"version", opt(s.version)},
                     {"identifier", s.identifier},
                     {"package_name", ctx.package_identity.name},
                     {"package_version", ctx.package_identity.version.to_string()},
                     {"description", ctx.package_identity.description},
                     {"short_name", ctx.package_identity.short_name}};
  // Starting from array() rather than a default value makes an empty list print as [] instead of
  // null.
  ordered_json windows = ordered_json::array();
  for (const auto& w : s.windows) windows.push_back(window_json(w));
  out["windows"] = windows;
  ordered_json plugins = ordered_json::object();
  // Only these two plugins are looked up, and one without settings is left out rather than shown
  // as null. With neither present the result is {}.
  for (const char* name : {"shell", "updater"})
    if (auto it = s.plugin_settings.find(name); it != s.plugin_settings.end()) plugins[name] = it->second;
  out["plugin_settings"] = plugins;
  // Only the length of the pixel buffer is written, not its contents. Both branches are spelled as
  // ordered_json because the conditional needs a common type.
  out["window_icon"] = ctx.window_icon ? ordered_json{{"width", ctx.window_icon->width},
                                                      {"height", ctx.window_icon->height},
                                                      {"bytes", ctx.window_icon->rgba.size()}}
                                       : ordered_json(nullptr);

  ordered_json catalogs = ordered_json::array();
  // Totals across the catalogs. The second counts only catalogs that have a default group, so it
  // can be lower than the number of catalogs.
  std::size_t entries = 0, groups = 0;
  for (const auto& [key, cat] : ctx.permission_catalogs) {
    ordered_json c;
    c["key"] = key;
    ordered_json es = ordered_json::array();
    for (const auto& [id, e] : cat.entries)
      es.push_back({{"id", id}, {"allow", e.allowed_commands}, {"deny", e.denied_commands}});
    entries += cat.entries.size();
    c["entries"] = es;
    // null marks a catalog without a default group, which keeps it distinct from a group whose
    // member list is empty.
    if (cat.default_group) {
      ++groups;
      c["default_group"] = cat.default_group->members;
    } else {
      c["default_group"] = nullptr;
    }
    catalogs.push_back(c);
  }
  out["permission_catalogs"] = {
      {"catalogs", catalogs.size()}, {"entries", entries}, {"default_groups", groups}, {"list", catalogs}};

  ordered_json keys = ordered_json::array();
  // Counts keys per window pattern, not per real window: patterns are tallied by their text, and a
  // wildcard is not expanded to the labels it would match.
  std::map<std::string, std::size_t> per_window;
  for (const auto& [key, grants] : ctx.access_table.allowed) {
    ordered_json gs = ordered_json::array();
    // A set, so that a pattern repeated within one key counts once. If a key has two grants that
    // both name "main", the grants list shows it twice, but the tally for "main" rises by 1, not
    // 2.
    std::set<std::string> labels;
    for (const auto& g : grants) {
      ordered_json wp = ordered_json::array();
      for (const auto& p : g.window_patterns) {
        wp.push_back(p.text());
        labels.insert(p.text());
      }
      // The origin's pattern is read only when the origin is not local; a local one is printed as
      // the bare word.
      gs.push_back({{"origin", g.origin.is_local() ? std::string("local") : "remote " + g.origin.pattern()->text()},
                    {"windows", wp}});
    }
    // Runs after all grants of the key are gathered; operator[] starts a new pattern at zero.
    for (const auto& l : labels) ++per_window[l];
    keys.push_back({{"key", key}, {"grants", gs}});
  }
  // Built last because it copies the tally and key list filled by the loop above. Denied commands
  // appear only as a count, while allowed ones are also listed in full.
  out["access_table"] = {{"keys", ctx.access_table.allowed.size()},
                         {"grants", ctx.access_table.grant_count()},
                         {"first", ctx.access_table.allowed.begin()->first},
                         {"last", ctx.access_table.allowed.rbegin()->first},
                         {"commands_per_window", per_window},
                         {"checks_app_commands", ctx.access_table.checks_app_commands},
                         {"denied", ctx.access_table.denied.size()},
                         {"list", keys}};
  // The whole text is built before anything is written. dump throws on a string that is not valid
  // UTF-8, so such input yields no partial JSON.
  std::cout << out.dump(2) << "\n";
  return 0;
}
