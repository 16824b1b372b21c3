// The compiled-in context: identity, window, plugin settings, icon, catalogs, and the fatal
// path of a build whose compiled-in values do not compile.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>

#include "app/context_phase.hpp"
#include "context/assets_data.hpp"
#include "context/build.hpp"

using namespace dornix;

namespace {

// The context is built on the first call and then shared by the tests of this process, so building
// it is paid for once. The const reference keeps one test from changing what the next one sees.
const shell::AppContext& ctx() {
  static shell::AppContext c = context::build_app_context(context::embedded_asset_table());
  return c;
}

// at() throws for a key that is not there, which gtest reports as a failure of the running test,
// so callers need no check of their own.
const shell::PermissionCatalog& catalog(const std::string& key) { return ctx().permission_catalogs.at(key); }

// The keys come out in the order in which the map iterates. The tests below compare that order as
// well as the contents, so nothing is sorted here.
std::vector<std::string> keys_of(const auto& map) {
  std::vector<std::string> out;
  for (const auto& [k, v] : map) out.push_back(k);
  return out;
}

TEST(Context, IdentityAndVersion) {
  const auto& s = ctx().settings;
  EXPECT_EQ(s.display_name, "Dornix");
  EXPECT_EQ(s.version, "0.1.23");
  EXPECT_EQ(s.identifier, "com.dornix");
  const auto& p = ctx().package_identity;
  EXPECT_EQ(p.name, "Dornix");
  EXPECT_EQ(p.version.to_string(), "0.1.23");
  EXPECT_EQ(p.version.major, 0u);
  EXPECT_EQ(p.version.minor, 1u);
  EXPECT_EQ(p.version.patch, 23u);
  EXPECT_TRUE(p.version.pre.empty());
  EXPECT_TRUE(p.version.build.empty());
  EXPECT_EQ(p.description, "Dornix \u2014 orquestador local multi-agente");
  // The size counts bytes, not characters: the text has 39 characters, and the dash takes three
  // bytes in UTF-8, which gives 41.
  EXPECT_EQ(p.description.size(), 41u);
  EXPECT_EQ(p.short_name, "dornix");
  EXPECT_TRUE(p.authors.empty());
}

TEST(Context, MainWindowDiffersFromADefaultDefinitionInSixKeys) {
  ASSERT_EQ(ctx().settings.windows.size(), 1u);
  const shell::WindowSpec& w = ctx().settings.windows[0];
  // The default object is compared next to the real one, so the test fails both when the
  // compiled-in window changes and when a default moves to the same value, which would make the
  // key needless.
  shell::WindowSpec d;  // a definition that gives only its label
  d.label = "main";
  EXPECT_EQ(w.label, "main");
  EXPECT_TRUE(w.create);
  EXPECT_EQ(w.url.kind, shell::WindowUrl::Kind::App);
  EXPECT_EQ(w.url.value, "index.html");
  // The six keys.
  EXPECT_EQ(w.title, "Dornix");
  EXPECT_NE(d.title, "Dornix");
  EXPECT_EQ(w.width, 1280);
  EXPECT_EQ(d.width, 800);
  EXPECT_EQ(w.height, 800);
  EXPECT_EQ(d.height, 600);
  EXPECT_EQ(w.min_width, 900);
  EXPECT_EQ(d.min_width, std::nullopt);
  EXPECT_EQ(w.min_height, 600);
  EXPECT_EQ(d.min_height, std::nullopt);
  EXPECT_FALSE(w.drag_drop_enabled);
  EXPECT_TRUE(d.drag_drop_enabled);
  // A sample of the rest keeps the defaults.
  EXPECT_EQ(w.x, std::nullopt);
  EXPECT_EQ(w.y, std::nullopt);
  EXPECT_FALSE(w.center);
  EXPECT_EQ(w.max_width, std::nullopt);
  EXPECT_TRUE(w.resizable && w.decorations && w.visible && w.focus && w.shadow && w.closable);
  EXPECT_FALSE(w.maximized || w.fullscreen || w.always_on_top || w.skip_taskbar || w.transparent);
  EXPECT_FALSE(w.theme.has_value());
  EXPECT_FALSE(w.zoom_hotkeys_enabled);
  EXPECT_TRUE(w.general_autofill_enabled);
}

TEST(Context, PluginSettingsHoldOnlyShellAndUpdater) {
  const auto& ps = ctx().settings.plugin_settings;
  EXPECT_EQ(ps.size(), 2u);
  ASSERT_TRUE(ps.count("shell"));
  EXPECT_TRUE(ps.at("shell").at("open").is_string());
  ASSERT_TRUE(ps.count("updater"));
  EXPECT_EQ(ps.at("updater").at("endpoints").size(), 1u);
  EXPECT_EQ(ps.at("updater").at("pubkey").get<std::string>().size(), 152u);
  // These names must have no entry at all; an entry with an empty value would count as 1 here and
  // fail.
  for (const char* none : {"dialog", "global-shortcut", "notification", "single-instance"})
    EXPECT_EQ(ps.count(none), 0u) << none;
}

TEST(Context, IconsAndAbsentMembers) {
  const auto& c = ctx();
  ASSERT_TRUE(c.window_icon.has_value());
  EXPECT_EQ(c.window_icon->width, 32u);
  EXPECT_EQ(c.window_icon->height, 32u);
  ASSERT_EQ(c.window_icon->rgba.size(), 4096u);
  // The four corner pixels are 0, 31, 992 and 1023. A pixel takes four bytes with alpha last, so
  // pixel 31 has its alpha at 31 * 4 + 3 = 127. An alpha of 0 in each corner shows that the
  // picture keeps its transparent border.
  for (std::size_t px : {0u, 31u, 32u * 31u, 32u * 32u - 1u}) EXPECT_EQ(c.window_icon->rgba[px * 4 + 3], 0) << px;
  EXPECT_GT(c.window_icon->rgba[(16 * 32 + 16) * 4 + 3], 0);  // the middle is painted
#ifndef _WIN32
  // Every size of icons/, smallest first; its 32 x 32 is the window icon.
  std::vector<std::uint32_t> sides;
  for (const auto& size : c.icon_sizes) {
    EXPECT_EQ(size.width, size.height);
    // The braces widen the width to size_t before the multiplication, so the product is not formed
    // in 32 bits. For the 256 x 256 size it is 262144 bytes.
    EXPECT_EQ(size.rgba.size(), std::size_t{size.width} * size.height * 4);
    if (size.width == 32)
      EXPECT_TRUE(
          std::equal(size.rgba.begin(), size.rgba.end(), c.window_icon->rgba.begin(), c.window_icon->rgba.end()));
    sides.push_back(size.width);
  }
  // Comparing the whole list checks the order and the count, and also that the 32 x 32 size was
  // there, without which the pixel comparison inside the loop would never have run.
  EXPECT_EQ(sides, (std::vector<std::uint32_t>{16, 24, 32, 48, 64, 128, 256}));
#endif
  EXPECT_FALSE(c.app_icon.has_value());
  EXPECT_FALSE(c.tray_icon.has_value());
  EXPECT_FALSE(c.settings.tray_settings.has_value());
  EXPECT_FALSE(c.global_api_scripts.has_value());
  EXPECT_EQ(c.settings.bundle.icon_files,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                                      "icons/icon.ico"}));
  EXPECT_EQ(c.settings.bundle.external_bin,
            (std::vector<std::string>{"binaries/dornix-backend", "binaries/dornix-tts"}));
}

TEST(Context, SecurityValuesAreEmpty) {
  const auto& sec = ctx().settings.security;
  EXPECT_FALSE(sec.content_security_policy.has_value());
  EXPECT_FALSE(sec.headers.has_value());
  EXPECT_FALSE(sec.freeze_prototype);
  EXPECT_FALSE(sec.asset_protocol_enabled);
  EXPECT_EQ(sec.pattern, "brownfield");
  EXPECT_FALSE(ctx().settings.inject_global_api);
  EXPECT_FALSE(ctx().settings.build.dev_url.has_value());
  EXPECT_EQ(ctx().settings.build.asset_dir, "loading-dist");
}

TEST(Catalogs, OrderAndTotals) {
  const auto keys = keys_of(ctx().permission_catalogs);
  EXPECT_EQ(keys, (std::vector<std::string>{"__app-acl__", "core", "core:app", "core:event", "core:image", "core:menu",
                                            "core:path", "core:resources", "core:tray", "core:webview", "core:window",
                                            "dialog", "global-shortcut", "notification", "shell", "updater"}));
  std::size_t entries = 0, groups = 0;
  for (const auto& [k, c] : ctx().permission_catalogs) {
    entries += c.entries.size();
    // has_value() adds 0 or 1. The total of 15 for 16 catalogs fits the table of the next test,
    // where "__app-acl__" alone has no default group.
    groups += c.default_group.has_value();
    EXPECT_TRUE(c.named_groups.empty()) << k;
    EXPECT_FALSE(c.scope_schema.has_value()) << k;
  }
  EXPECT_EQ(entries, 418u);
  EXPECT_EQ(groups, 15u);
}

TEST(Catalogs, EntrySizesAndDefaultGroups) {
  // members tells two cases apart: nullopt means that the catalog has no default group, while 0
  // means a group that exists and is empty, as for "global-shortcut". The entries of the rows add
  // up to the 418 checked above, so a changed catalog needs both tests updated.
  struct Row {
    const char* key;
    std::size_t entries;
    std::optional<std::size_t> members;
  };
  for (const Row& r :
       {Row{"__app-acl__", 22, std::nullopt}, Row{"core", 0, 9}, Row{"core:app", 30, 8}, Row{"core:event", 8, 4},
        Row{"core:image", 10, 5}, Row{"core:menu", 44, 22}, Row{"core:path", 16, 8}, Row{"core:resources", 2, 1},
        Row{"core:tray", 24, 12}, Row{"core:webview", 36, 4}, Row{"core:window", 156, 28}, Row{"dialog", 10, 3},
        Row{"global-shortcut", 10, 0}, Row{"notification", 32, 16}, Row{"shell", 10, 1}, Row{"updater", 8, 4}}) {
    const auto& c = catalog(r.key);
    EXPECT_EQ(c.entries.size(), r.entries) << r.key;
    // This has to be an ASSERT: the lines below dereference default_group as soon as the row names
    // a member count.
    ASSERT_EQ(c.default_group.has_value(), r.members.has_value()) << r.key;
    if (r.members) {
      EXPECT_EQ(c.default_group->members.size(), *r.members) << r.key;
      EXPECT_EQ(c.default_group->id, "default");
      EXPECT_TRUE(c.default_group->description.empty());
    }
  }
}

TEST(Catalogs, Lookups) {
  const auto& app = catalog("__app-acl__");
  const auto& hit = app.entries.at("allow-voice-set-mascot-hit-rects");
  EXPECT_EQ(hit.allowed_commands, std::vector<std::string>{"voice_set_mascot_hit_rects"});
  EXPECT_TRUE(hit.denied_commands.empty());
  const auto& quit = app.entries.at("deny-voice-quit");
  EXPECT_TRUE(quit.allowed_commands.empty());
  EXPECT_EQ(quit.denied_commands, std::vector<std::string>{"voice_quit"});
  EXPECT_TRUE(app.entries.count("allow-voice-set-cancel-shortcut"));
  auto ids = keys_of(app.entries);
  EXPECT_EQ(ids.front(), "allow-voice-hide-assistant");
  // The 22 entries are 11 that allow and 11 that deny. "allow-" sorts before "deny-", so index 10
  // is the last of the first half and index 11 the first of the second.
  EXPECT_EQ(ids[10], "allow-voice-show-assistant");
  EXPECT_EQ(ids[11], "deny-voice-hide-assistant");
  EXPECT_EQ(ids.back(), "deny-voice-show-assistant");

  // The same id stands in three catalogs, each with its own "new" command. An id therefore means
  // something only together with its catalog.
  for (const char* fam : {"core:image", "core:menu", "core:tray"}) {
    const auto& e = catalog(fam).entries.at("allow-new");
    EXPECT_EQ(e.allowed_commands, std::vector<std::string>{"new"}) << fam;
  }
  const auto& dialog = catalog("dialog");
  // The id of a permission need not match its command: asking and confirming both go through the
  // one command "message". Whoever derives a command from an id gets these wrong.
  EXPECT_EQ(dialog.entries.at("allow-ask").allowed_commands, std::vector<std::string>{"message"});
  EXPECT_EQ(dialog.entries.at("deny-confirm").denied_commands, std::vector<std::string>{"message"});
  EXPECT_TRUE(dialog.entries.at("deny-confirm").allowed_commands.empty());
  EXPECT_EQ(catalog("core:menu").entries.at("allow-remove-at").allowed_commands, std::vector<std::string>{"remove_at"});
  EXPECT_EQ(catalog("core:tray").entries.at("allow-set-show-menu-on-left-click").allowed_commands,
            std::vector<std::string>{"set_show_menu_on_left_click"});
  EXPECT_TRUE(catalog("core").entries.empty());
}

TEST(Catalogs, StoredOrders) {
  EXPECT_EQ(catalog("core:event").default_group->members,
            (std::vector<std::string>{"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}));
  const auto& appg = catalog("core:app").default_group->members;
  EXPECT_NE(std::find(appg.begin(), appg.end(), "allow-version"), appg.end());
  EXPECT_EQ(std::find(appg.begin(), appg.end(), "allow-app-hide"), appg.end());
  EXPECT_TRUE(catalog("core:app").entries.count("allow-set-app-theme"));
  auto win = keys_of(catalog("core:window").entries);
  auto pos = [&](const char* id) { return std::find(win.begin(), win.end(), id) - win.begin(); };
  // The order is by bytes: "allow-set-max" is common to both, and then '-' (0x2D) comes before 'i'
  // (0x69). In the next pair the shorter id is a prefix of the longer one and so comes first.
  EXPECT_LT(pos("allow-set-max-size"), pos("allow-set-maximizable"));
  EXPECT_LT(pos("allow-set-size"), pos("allow-set-size-constraints"));
  // With 156 entries, half of them allowing, index 77 is the last that allows and index 78 the
  // first that denies.
  EXPECT_EQ(win[77], "allow-unminimize");
  EXPECT_EQ(win[78], "deny-activity-name");
  const auto& wg = catalog("core:window").default_group->members;
  EXPECT_EQ(wg.front(), "allow-get-all-windows");
  EXPECT_EQ(wg.back(), "allow-internal-toggle-maximize");
  for (const char* outside : {"allow-set-size", "allow-hide", "allow-show", "allow-start-dragging"})
    EXPECT_EQ(std::find(wg.begin(), wg.end(), outside), wg.end()) << outside;
}

TEST(Catalogs, CoreGroupStandsForNinetyTwoCommands) {
  const auto& core = ctx().permission_catalogs;
  // The split is at the last colon, because the name of a catalog may hold one itself:
  // "core:resources:default" gives "core:resources" and "default".
  auto split = shell::QualifiedName::split("core:resources:default");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->catalog, "core:resources");
  EXPECT_EQ(split->id, "default");
  // Each member of the "core" group is the name of another catalog's group, so it takes two steps
  // to reach commands: member to group, then each id of that group to its allowed commands. The
  // set drops duplicates, so the count below holds only if the commands all differ.
  std::set<std::string> commands;
  for (const auto& member : catalog("core").default_group->members) {
    const shell::PermissionGroup* g = shell::resolve_group(core, member);
    ASSERT_NE(g, nullptr) << member;
    auto name = shell::QualifiedName::split(member);
    // Taking off the five bytes of "core:" leaves the family. "core:image" gives "image" and the
    // key "plugin:image|new", which keeps the "new" of images, menus and trays apart.
    std::string fam = name->catalog.substr(5);
    for (const auto& id : g->members)
      for (const auto& cmd : catalog(name->catalog).entries.at(id).allowed_commands)
        commands.insert("plugin:" + fam + "|" + cmd);
  }
  // The nine groups have 8, 4, 5, 22, 8, 1, 12, 4 and 28 members, 92 together, so each member
  // brings exactly one command that no other brings.
  EXPECT_EQ(commands.size(), 92u);
  for (const auto& key : commands)
    EXPECT_TRUE(ctx().access_table.match_grants(key, "main", "main", shell::PageOrigin::local())) << key;
  // A catalog without a default group resolves to null. An empty group, as the next lines show,
  // resolves to a group without members, so a caller must not take the two for the same.
  EXPECT_EQ(shell::resolve_group(core, "__app-acl__:default"), nullptr);
  const auto* gs = shell::resolve_group(core, "global-shortcut:default");
  ASSERT_NE(gs, nullptr);
  EXPECT_TRUE(gs->members.empty());
}

// A build whose compiled-in values do not compile ends the process with code 101 and says
// so on standard error, after the context thread's own report.
struct BadBuild {
  const char* name;
  const char* version;
  const char* label;
  const char* url_pattern;
  const char* detail;
};

// Each instance runs its bad build in a forked child, because the expected outcome is the end of
// the whole process.
class FatalBuild : public ::testing::TestWithParam<BadBuild> {};

TEST_P(FatalBuild, EndsTheProcessWith101) {
  const BadBuild& bad = GetParam();
  // The pipe carries the child's standard error to the parent, which checks the texts after the
  // child has ended.
  int err_pipe[2];
  ASSERT_EQ(pipe(err_pipe), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(err_pipe[1], 2);
    close(err_pipe[0]);
    context::ContextTables t = context::compiled_tables();
    t.version = bad.version;
    // The grant rows keep a pointer to this view and not a copy of the text. It therefore has
    // static storage, and it gets its value before the tables are used.
    static std::string_view label;
    label = bad.label;
    static const context::OriginRow origins[] = {{true, {}}, {false, bad.url_pattern}};
    static const context::GrantRow grants[] = {{0, {&label, 1}}, {1, {&label, 1}}};
    static const context::AccessRow rows[] = {{"voice_quit", grants}};
    t.origins = origins;
    t.access = rows;
    (void)dornix::app::create_app_context(t, context::embedded_asset_table());
    // Reached only when the bad tables were accepted: the parent then sees status 0 instead of
    // 101. _exit() skips the exit handlers and buffered output that the child inherited from the
    // test program.
    _exit(0);
  }
  // The parent must give up its own copy of the write end, or the read loop would never see the
  // end of the stream.
  close(err_pipe[1]);
  std::string err;
  char buf[4096];
  // Reading to the end comes before waitpid(): a child with more to say than the pipe holds would
  // otherwise block in its write while the parent waits for its exit.
  for (ssize_t n; (n = read(err_pipe[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<std::size_t>(n));
  close(err_pipe[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 101) << err;
  EXPECT_NE(err.find("thread 'dornix-context' panicked at "), std::string::npos) << err;
  EXPECT_NE(err.find("a compiled-in value held an error: "), std::string::npos) << err;
  EXPECT_NE(err.find(bad.detail), std::string::npos) << err;
  EXPECT_NE(err.find("[dornix] the generated context panicked during its creation\n"), std::string::npos) << err;
}

// Each row spoils one value and leaves the others good: a version of two numbers, a pre-release
// mark with nothing after it, a label with an unclosed bracket and an address with an unclosed
// bracket.
INSTANTIATE_TEST_SUITE_P(Values, FatalBuild,
                         ::testing::Values(BadBuild{"version", "0.1", "main", "http://127.0.0.1:*", "0.1"},
                                           BadBuild{"version_pre", "0.1.23-", "main", "http://127.0.0.1:*", "0.1.23-"},
                                           BadBuild{"label", "0.1.23", "[main", "http://127.0.0.1:*", ""},
                                           BadBuild{"url", "0.1.23", "main", "http://[::1:*", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FatalBuild, AGoodTableBuilds) {
  // This is the same entry point with the tables unchanged. It shows that the failures above come
  // from the spoiled value and not from the way in.
  shell::AppContext c = dornix::app::create_app_context(context::compiled_tables(), context::embedded_asset_table());
  EXPECT_EQ(c.access_table.allowed.size(), 132u);
  ASSERT_NE(c.asset_table, nullptr);
  EXPECT_TRUE(c.asset_table->lookup_asset("/index.html").has_value());
}

}  // namespace
