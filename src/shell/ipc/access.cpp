#include "shell/ipc/access.hpp"

namespace dornix::shell {

namespace {

bool origin_admits(const CallerOrigin& grant, const PageOrigin& page) {
  if (grant.is_local() || page.is_local()) return grant.is_local() && page.is_local();
  const web::UrlPattern* pattern = grant.pattern();
  return pattern != nullptr && pattern->matches(*page.url());
}

bool any_matches(const std::vector<web::GlobPattern>& patterns, std::string_view label) {
  for (const auto& p : patterns)
    if (p.matches(label)) return true;
  return false;
}

}  // namespace

std::size_t AccessTable::grant_count() const {
  std::size_t n = 0;
  for (const auto& [key, grants] : allowed) n += grants.size();
  return n;
}

std::optional<std::vector<CommandGrant>> AccessTable::match_grants(std::string_view key, std::string_view window_label,
                                                                   std::string_view webview_label,
                                                                   const PageOrigin& origin) const {
  if (auto d = denied.find(key); d != denied.end()) {
    for (const auto& g : d->second)
      if (origin_admits(g.origin, origin)) return std::nullopt;
  }
  auto it = allowed.find(key);
  if (it == allowed.end()) return std::nullopt;
  std::vector<CommandGrant> kept;
  for (const auto& g : it->second) {
    if (!origin_admits(g.origin, origin)) continue;
    if (any_matches(g.webview_patterns, webview_label) || any_matches(g.window_patterns, window_label))
      kept.push_back(g);
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

std::optional<PageOrigin> classify_origin(std::string_view address, const OriginConfig& config) {
  auto url = web::parse_url(address);
  if (!url) return std::nullopt;
  // The asset origin, when it is served under http(s), follows the page's own scheme.
  std::string asset_scheme = config.asset_scheme;
  if ((asset_scheme == "http" || asset_scheme == "https") && (url->scheme == "http" || url->scheme == "https"))
    asset_scheme = url->scheme == "https" ? "https" : "http";
  if (url->scheme == asset_scheme) {
    if (url->host == config.asset_host) return PageOrigin::local();
    for (const auto& p : config.protocols)
      if (url->host == p + ".localhost") return PageOrigin::local();
  }
  return PageOrigin::remote(std::move(*url));
}

std::string acl_refusal(std::string_view command) {
  std::string s = "Command ";
  s += command;
  s += " not allowed by ACL";
  return s;
}

Admission admit_call(const AccessTable& table, std::mutex& table_lock, std::string_view command,
                     std::string_view window_label, std::string_view webview_label,
                     const std::optional<PageOrigin>& origin) {
  if (command == kChannelFetchCommand) return {true, {}, {}};
  const bool is_plugin = command.starts_with("plugin:");
  std::lock_guard guard(table_lock);
  if (!is_plugin && !table.checks_app_commands && origin && origin->is_local()) return {true, {}, {}};
  if (!origin) return {false, {}, acl_refusal(command)};
  auto grants = table.match_grants(command, window_label, webview_label, *origin);
  if (!grants) return {false, {}, acl_refusal(command)};
  return {true, std::move(*grants), {}};
}

}  // namespace dornix::shell
