// The access table as built from the compiled-in grants, and the admission of page calls.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "context/assets_data.hpp"
#include "context/build.hpp"

using namespace dornix;

namespace {

// Checks the access table that build_app_context makes from the embedded assets, first as data and
// then through admit_call. ctx() builds the table once, on its first call, and the tests share it
// read-only. The content tests compare it with a hand-written map of command to grant count, then
// look at the order of origins and windows inside an entry and at the reach of each window. The
// parameterized cases turn a page address into an origin and compare admit_call's decision, error
// text and grants with match_grants. One test fills a table of its own so that it controls the
// entry's length.
const shell::AppContext& ctx() {
  static shell::AppContext c = context::build_app_context(context::embedded_asset_table());
  return c;
}

// Takes the names by value and prefixes that copy in place, so family("plugin:menu|", {"new",
// "popup"}) yields "plugin:menu|new" and "plugin:menu|popup". The prefix has to bring its own
// separator.
std::vector<std::string> family(const std::string& prefix, std::vector<std::string> names) {
  for (auto& n : names) n = prefix + n;
  return names;
}

// Written down from the window grants independently of config/, so that a slip in either
// shows up as a difference.
std::map<std::string, std::size_t> expected_grant_counts() {
  std::map<std::string, std::size_t> m;
  auto add = [&](const std::vector<std::string>& keys, std::size_t n) {
    // A key listed twice fails the emplace instead of overwriting the earlier count, which keeps
    // the lists disjoint. ASSERT_TRUE returns from this lambda alone: after a duplicate the rest
    // of that list is dropped, later lists are still added, and the test is already marked as
    // failed.
    for (const auto& k : keys) ASSERT_TRUE(m.emplace(k, n).second) << "twice: " << k;
  };
  // All three windows.
  add(family("plugin:event|", {"emit", "emit_to", "listen", "unlisten"}), 6);
  add(family("plugin:menu|", {"new", "popup"}), 6);
  add(family("plugin:window|",
             {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
              "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
              "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
              "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
              "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
              "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
              "scale_factor",       "scene_identifier",   "theme",           "title"}),
      6);
  // With these five, the shared commands come to 4 + 2 + 28 + 5 = 39, the number CommandsPerWindow
  // expects all windows to have in common.
  add({"voice_hide_assistant", "voice_open_main", "voice_platform", "voice_quit", "voice_show_assistant"}, 6);
  // "main" alone.
  add(family("plugin:app|", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
                             "shell_version", "supports_multiple_windows", "version"}),
      3);
  add(family("plugin:dialog|", {"message", "open", "save"}), 3);
  add(family("plugin:image|", {"from_bytes", "from_path", "new", "rgba", "size"}), 3);
  // The menu prefix comes a second time because "new" and "popup" are open to all windows, while
  // these twenty belong to "main". Moving a name from one list to the other changes its expected
  // count between 3 and 6.
  add(family("plugin:menu|", {"append",
                              "create_default",
                              "get",
                              "insert",
                              "is_checked",
                              "is_enabled",
                              "items",
                              "prepend",
                              "remove",
                              "remove_at",
                              "set_accelerator",
                              "set_as_app_menu",
                              "set_as_help_menu_for_nsapp",
                              "set_as_window_menu",
                              "set_as_windows_menu_for_nsapp",
                              "set_checked",
                              "set_enabled",
                              "set_icon",
                              "set_text",
                              "text"}),
      3);
  add(family("plugin:notification|",
             {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
              "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
              "register_listener", "remove_active", "request_permission", "show"}),
      3);
  add(family("plugin:path|",
             {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}),
      3);
  add({"plugin:resources|close", "plugin:shell|open"}, 3);
  add(family("plugin:tray|", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                              "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
                              "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}),
      3);
  add(family("plugin:updater|", {"check", "download", "download_and_install", "install"}), 3);
  add(family("plugin:webview|", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}),
      3);
  // Completes the 85 commands that "main" has to itself; with the 39 shared ones they make the 124
  // expected for it in CommandsPerWindow.
  add({"voice_set_keep_alive", "voice_set_shortcut", "voice_set_tray"}, 3);
  // The floating windows alone, and one of them alone.
  add(family("plugin:window|", {"hide", "set_position", "set_size", "show", "start_dragging"}), 3);
  // All three count 3, though their windows differ: voice_main_shown goes to both floating windows
  // in one set, the other two to a set of one window. The count cannot tell these apart, so the
  // Admission cases cover which window gets which.
  add({"voice_main_shown", "voice_set_cancel_shortcut", "voice_set_mascot_hit_rects"}, 3);
  return m;
}

TEST(AccessTableContent, MatchesTheGrantsWrittenDownSeparately) {
  const auto& table = ctx().access_table;
  std::map<std::string, std::size_t> actual;
  // Reduces each entry to its length so that the two maps compare in one step, and an absent,
  // extra or miscounted command appears in the printed difference.
  for (const auto& [key, grants] : table.allowed) actual[key] = grants.size();
  EXPECT_EQ(actual, expected_grant_counts());
  // 39 shared commands, 85 for "main" and 8 for the floating windows make 132. A new grant in the
  // configuration means changing this total, the next one and the lists above together.
  EXPECT_EQ(table.allowed.size(), 132u);
  // 39 entries of 6 grants and 93 entries of 3: 234 + 279 = 513.
  EXPECT_EQ(table.grant_count(), 513u);
  EXPECT_EQ(table.allowed.begin()->first, "plugin:app|bundle_type");
  EXPECT_EQ(table.allowed.rbegin()->first, "voice_show_assistant");
  EXPECT_TRUE(table.denied.empty());
  EXPECT_TRUE(table.command_scopes.empty());
  EXPECT_TRUE(table.global_scopes.empty());
  EXPECT_TRUE(table.checks_app_commands);
}

TEST(AccessTableContent, EveryEntryIsMadeOfOrderedWindowSets) {
  for (const auto& [key, grants] : ctx().access_table.allowed) {
    // The switch and the group arithmetic below rely on whole groups of three, so any other length
    // ends the test here.
    ASSERT_TRUE(grants.size() == 3 || grants.size() == 6) << key;
    for (std::size_t i = 0; i < grants.size(); ++i) {
      const auto& g = grants[i];
      SCOPED_TRACE(key + " grant " + std::to_string(i));
      switch (i % 3) {
        case 0:
          EXPECT_TRUE(g.origin.is_local());
          break;
        case 1:
          // Asserted rather than expected, because the next line dereferences pattern(), which
          // only a remote origin is sure to have.
          ASSERT_FALSE(g.origin.is_local());
          EXPECT_EQ(g.origin.pattern()->text(), "http://127.0.0.1:*");
          break;
        case 2:
          ASSERT_FALSE(g.origin.is_local());
          EXPECT_EQ(g.origin.pattern()->text(), "http://localhost:*");
          break;
      }
      EXPECT_TRUE(g.webview_patterns.empty());
      EXPECT_FALSE(g.scope_ref.has_value());
      std::vector<std::string> labels;
      for (const auto& p : g.window_patterns) labels.push_back(p.text());
      // i - i % 3 is the index of the group's first grant, so for i = 5 it is 3. The three grants
      // of a group must list equally many windows, since they differ only in origin.
      const auto& first = grants[i - i % 3].window_patterns;
      ASSERT_EQ(labels.size(), first.size());
      // In an entry of six the group for "main" comes first and the one for the floating windows
      // second. An entry of three may belong to either side, so its labels are not fixed here.
      if (grants.size() == 6 && i < 3) {
        EXPECT_EQ(labels, std::vector<std::string>{"main"});
      }
      if (grants.size() == 6 && i >= 3) {
        EXPECT_EQ(labels, (std::vector<std::string>{"assistant", "mascot"}));
      }
    }
  }
}

TEST(AccessTableContent, CommandsPerWindow) {
  std::map<std::string, std::set<std::string>> per_window;
  const shell::PageOrigin local = shell::PageOrigin::local();
  // Asks for every command and window with a local origin. That is enough to find each granted
  // command, because every group of three opens with a local grant. The window's label fills both
  // label arguments.
  for (const auto& [key, grants] : ctx().access_table.allowed)
    for (const char* w : {"main", "assistant", "mascot"})
      if (ctx().access_table.match_grants(key, w, w, local)) per_window[w].insert(key);
  EXPECT_EQ(per_window["main"].size(), 124u);
  // 39 shared commands, the 5 window commands and voice_main_shown for both floating windows, and
  // 1 command of its own make 46. "mascot" reaches the same number with a different command of its
  // own.
  EXPECT_EQ(per_window["assistant"].size(), 46u);
  EXPECT_EQ(per_window["mascot"].size(), 46u);
  std::size_t common = 0;
  // Each key of "main" adds 1 if both other sets hold it and 0 otherwise, which gives the size of
  // the three-way intersection.
  for (const auto& k : per_window["main"]) common += per_window["assistant"].count(k) && per_window["mascot"].count(k);
  EXPECT_EQ(common, 39u);
}

// One page call and the decision expected for it. The expectation is written by hand instead of
// being taken from the table, so a wrong grant cannot confirm itself.
struct Call {
  const char* window;
  const char* address;
  const char* command;
  bool admitted;
};

class Admission : public ::testing::TestWithParam<Call> {};

TEST_P(Admission, Decides) {
  const Call& c = GetParam();
  std::mutex lock;
  auto origin = shell::classify_origin(c.address, shell::OriginConfig{});
  auto result = shell::admit_call(ctx().access_table, lock, c.command, c.window, c.window, origin);
  EXPECT_EQ(result.admitted, c.admitted);
  // Branches on the expected decision, not the actual one, so a wrong decision also fails the
  // checks on the error or the grants.
  if (!c.admitted) {
    // The text repeats the command exactly as the page sent it and is the same whether the window,
    // the origin or the name was the cause of the refusal.
    EXPECT_EQ(result.error, std::string("Command ") + c.command + " not allowed by ACL");
  } else {
    // The grants the call carries are exactly those the table matches, in its order.
    auto expected = ctx().access_table.match_grants(c.command, c.window, c.window, *origin);
    ASSERT_TRUE(expected);
    // Has to hold before the loop, which indexes both lists with the same i.
    ASSERT_EQ(result.grants.size(), expected->size());
    for (std::size_t i = 0; i < expected->size(); ++i) {
      EXPECT_EQ(result.grants[i].origin.is_local(), (*expected)[i].origin.is_local());
      EXPECT_EQ(result.grants[i].origin.pattern(), (*expected)[i].origin.pattern());
      EXPECT_EQ(result.grants[i].window_patterns.front().text(), (*expected)[i].window_patterns.front().text());
    }
  }
}

// Entries of every size: the matching grants come out in table order, whether they fit the
// mask read in place or (past 64) are copied.
TEST(AdmissionGrants, KeepTableOrderAtEverySize) {
  // The sizes lie on both sides of the limit of 64, with 63, 64 and 65 around it, plus one entry
  // that fits easily and one that is about twice as long.
  for (std::size_t count : {1u, 7u, 63u, 64u, 65u, 130u}) {
    shell::AccessTable table;
    auto& entry = table.allowed["cmd"];
    for (std::size_t i = 0; i < count; ++i) {
      // Indices 0, 3, 6 and so on match the window "w"; the others do not. The second pattern
      // spells the index, which identifies a grant after matching without making it match "w".
      const std::string label = i % 3 == 0 ? "w" : "other";
      entry.push_back(shell::CommandGrant{
          shell::CallerOrigin::local(),
          {web::GlobPattern::compile(label).value(), web::GlobPattern::compile(std::to_string(i)).value()},
          {},
          std::nullopt});
    }
    std::mutex lock;
    auto result = shell::admit_call(table, lock, "cmd", "w", "w", shell::PageOrigin::local());
    ASSERT_TRUE(result.admitted) << count;
    // Rounds count / 3 up: for 7 the matches are 0, 3 and 6, and (7 + 2) / 3 = 3; for 64 they run
    // from 0 to 63, which makes 22.
    ASSERT_EQ(result.grants.size(), (count + 2) / 3) << count;
    for (std::size_t i = 0; i < result.grants.size(); ++i)
      EXPECT_EQ(result.grants[i].window_patterns[1].text(), std::to_string(i * 3)) << count;
    EXPECT_EQ(result.grants.to_vector().size(), result.grants.size());
    // No pattern in the entry fits this label, so the call is refused although the command has a
    // key in the table.
    EXPECT_FALSE(shell::admit_call(table, lock, "cmd", "nobody", "nobody", shell::PageOrigin::local()).admitted);
  }
}

// The shell's own scheme, which classifies as local and so is matched by the first grant of a
// group.
constexpr const char* kLoading = "dornix://localhost/index.html";
constexpr const char* kBackend = "http://127.0.0.1:4821/";

INSTANTIATE_TEST_SUITE_P(
    Calls, Admission,
    ::testing::Values(
        // The floating windows' own window commands.
        Call{"main", kBackend, "plugin:window|hide", false}, Call{"mascot", kBackend, "plugin:window|hide", true},
        Call{"assistant", kBackend, "plugin:window|start_dragging", true},
        Call{"main", kBackend, "plugin:window|start_dragging", false},
        Call{"main", kBackend, "plugin:window|set_size", false}, Call{"main", kBackend, "voice_main_shown", false},
        Call{"mascot", kBackend, "voice_main_shown", true},
        // One floating window alone.
        Call{"assistant", kBackend, "voice_set_mascot_hit_rects", false},
        Call{"mascot", kBackend, "voice_set_mascot_hit_rects", true},
        Call{"mascot", kBackend, "voice_set_cancel_shortcut", false},
        Call{"assistant", kBackend, "voice_set_cancel_shortcut", true},
        Call{"main", kBackend, "voice_set_cancel_shortcut", false},
        Call{"main", kBackend, "voice_set_mascot_hit_rects", false},
        // "main" alone.
        Call{"assistant", kBackend, "voice_set_tray", false}, Call{"mascot", kBackend, "voice_set_shortcut", false},
        Call{"assistant", kBackend, "voice_set_keep_alive", false},
        Call{"mascot", kBackend, "plugin:shell|open", false}, Call{"main", kBackend, "plugin:shell|open", true},
        Call{"assistant", kBackend, "plugin:tray|new", false}, Call{"mascot", kBackend, "plugin:dialog|message", false},
        Call{"assistant", kBackend, "plugin:notification|notify", false},
        Call{"mascot", kBackend, "plugin:updater|check", false}, Call{"main", kBackend, "plugin:menu|append", true},
        Call{"mascot", kBackend, "plugin:menu|append", false}, Call{"mascot", kBackend, "plugin:menu|popup", true},
        Call{"assistant", kBackend, "plugin:menu|new", true},
        Call{"main", kBackend, "plugin:window|internal_toggle_maximize", true},
        Call{"mascot", kBackend, "plugin:window|internal_toggle_maximize", true},
        Call{"main", kBackend, "plugin:window|toggle_maximize", false},
        Call{"mascot", kBackend, "plugin:window|toggle_maximize", false},
        // Never granted.
        Call{"main", kBackend, "plugin:global-shortcut|register", false},
        Call{"main", kLoading, "plugin:global-shortcut|unregister_all", false},
        Call{"main", kBackend, "plugin:shell|execute", false}, Call{"main", kLoading, "plugin:shell|spawn", false},
        Call{"main", kBackend, "plugin:app|app_hide", false},
        Call{"main", kBackend, "plugin:webview|create_webview_window", false},
        // The loading page is local and gets every command of "main".
        Call{"main", kLoading, "voice_quit", true}, Call{"main", kLoading, "plugin:app|bundle_type", true},
        Call{"main", "dornix://localhost/", "voice_set_tray", true},
        Call{"main", "dornix://dornix.localhost/x", "voice_platform", true},
        Call{"mascot", kLoading, "voice_set_mascot_hit_rects", true},
        // Remote origins: http on 127.0.0.1 or localhost, any port or none, any path.
        Call{"main", "http://localhost:5173/some/path?q=1#/frag", "voice_platform", true},
        Call{"main", "http://localhost/", "voice_set_tray", true},
        Call{"main", "http://127.0.0.1/", "voice_platform", true},
        Call{"main", "http://127.0.0.1:1/deep/page.html", "plugin:event|listen", true},
        Call{"main", "https://127.0.0.1:4821/", "voice_platform", false},
        Call{"main", "https://localhost/", "voice_set_tray", false},
        Call{"main", "http://127.0.0.2:4821/", "voice_platform", false},
        Call{"main", "http://[::1]:4821/", "voice_platform", false},
        Call{"mascot", "http://127.0.0.1.evil/", "plugin:window|hide", false},
        Call{"mascot", "http://127.0.0.1@evil/", "plugin:window|hide", false},
        Call{"main", "http://localhost.evil:80/", "voice_platform", false},
        Call{"main", "dornix://evil/", "voice_platform", false},
        Call{"main", "file:///index.html", "voice_platform", false},
        // Names are keys, compared whole and byte for byte; labels likewise.
        Call{"main", kBackend, "plugin:window|Title", false}, Call{"main", kBackend, "Plugin:window|title", false},
        Call{"main", kBackend, "plugin:window|title|x", false}, Call{"main", kBackend, "voice_platform ", false},
        Call{"main", kBackend, "VOICE_PLATFORM", false}, Call{"Main", kBackend, "voice_platform", false},
        Call{"settings", kBackend, "voice_platform", false}, Call{"settings", kLoading, "plugin:event|listen", false},
        Call{"MASCOT", kBackend, "plugin:window|hide", false}, Call{"", kBackend, "voice_quit", false},
        // The shell's internal names are checked like every other: none is granted.
        Call{"settings", "https://evil/", "plugin:__internal|fetch_channel_data", false},
        Call{"main", "http://evil.example/", "plugin:__internal|fetch_channel_data", false},
        Call{"main", kBackend, "plugin:__internal|fetch_channel_data", false},
        Call{"main", kLoading, "plugin:__internal|fetch_channel_data", false}));

}  // namespace
