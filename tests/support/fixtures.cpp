/*
 * Builds the small contexts, window definitions and command grants that headless shell tests start
 * from. A context starts without grants, so a test adds those it needs to the context's table
 * before the application takes it.
 */
#include "support/fixtures.hpp"

namespace dornix::shell {

void grant_command(AccessTable& table, const std::string& command, const std::vector<std::string>& window_globs) {
  // Creates the entry on first use and appends three grants, one local and two remote, so repeated
  // calls for a command add up.
  auto& grants = table.allowed[command];
  std::vector<web::GlobPattern> patterns;
  for (const auto& g : window_globs) patterns.push_back(web::GlobPattern::compile(g).value());
  grants.push_back(CommandGrant{CallerOrigin::local(), patterns, {}, std::nullopt});
  for (const char* url : {"http://127.0.0.1:*", "http://localhost:*"})
    grants.push_back(CommandGrant{
        CallerOrigin::remote(std::make_shared<const web::UrlPattern>(web::UrlPattern::compile(url).value())),
        patterns,
        {},
        std::nullopt});
}

AppContext test_context(std::vector<WindowSpec> windows) {
  AppContext c;
  c.settings.display_name = "Dornix";
  c.settings.version = "0.1.23";
  c.settings.identifier = "com.dornix";
  c.settings.windows = std::move(windows);
  c.package_identity.name = "dornix";
  // The version is held twice, as text in the settings and parsed here; change both together.
  c.package_identity.version = *base::SemVer::parse("0.1.23");
  return c;
}

WindowSpec external_window(std::string label, std::string url) {
  WindowSpec s;
  s.label = std::move(label);
  s.url = WindowUrl::external(std::move(url));
  return s;
}

}  // namespace dornix::shell
