/*
 * Decides whether a page may call a command. The page's address is first classified as local or
 * remote; the call is then matched against the table's denied entries, and after those against its
 * allowed ones. The grants that match are normally not copied but marked in a bit mask over the
 * table's own list, so a result depends on the table staying alive and unchanged. Whatever can't
 * be established, such as an unreadable address, ends in a refusal.
 */
#include "shell/ipc/access.hpp"

#include <bit>

namespace dornix::shell {

namespace {

// Local grants admit only local pages, and remote grants only remote ones whose URL fits the
// pattern. A remote grant without a pattern admits nobody.
bool origin_admits(const CallerOrigin& grant, const PageOrigin& page) {
  if (grant.is_local() || page.is_local()) return grant.is_local() && page.is_local();
  const web::UrlPattern* pattern = grant.pattern();
  // The page is remote here, so url() is not null.
  return pattern != nullptr && pattern->matches(*page.url());
}

// An empty list matches nothing, so a grant with neither window nor webview patterns never
// applies.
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

MatchedGrants::MatchedGrants(std::vector<CommandGrant> owned)
    : owned_(std::make_shared<const std::vector<CommandGrant>>(std::move(owned))) {}

// Either owned_ is set or the mask counts; a default-made object has neither and is empty.
std::size_t MatchedGrants::size() const {
  return owned_ ? owned_->size() : static_cast<std::size_t>(std::popcount(picked_));
}

// Needs i < size(). Example for the mask: picked_ 0b10110 and i = 1 clears the lowest bit, leaving
// 0b10100, whose lowest set bit is 2, so the entry's grant 2 is returned.
const CommandGrant& MatchedGrants::operator[](std::size_t i) const {
  if (owned_) return (*owned_)[i];
  std::uint64_t rest = picked_;
  for (; i > 0; --i) rest &= rest - 1;  // drop the picked grants before the one asked for
  return (*entry_)[static_cast<std::size_t>(std::countr_zero(rest))];
}

std::vector<CommandGrant> MatchedGrants::to_vector() const {
  std::vector<CommandGrant> out;
  out.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) out.push_back((*this)[i]);
  return out;
}

std::optional<MatchedGrants> AccessTable::match_in_place(std::string_view key, std::string_view window_label,
                                                         std::string_view webview_label,
                                                         const PageOrigin& origin) const {
  // Denials come first and look at the origin alone: one that fits refuses the command for every
  // window, whatever is allowed below.
  if (auto d = denied.find(key); d != denied.end()) {
    for (const auto& g : d->second)
      if (origin_admits(g.origin, origin)) return std::nullopt;
  }
  auto it = allowed.find(key);
  if (it == allowed.end()) return std::nullopt;
  const auto& entry = it->second;
  auto admits = [&](const CommandGrant& g) {
    // The origin must fit, but either label is enough.
    return origin_admits(g.origin, origin) &&
           (any_matches(g.webview_patterns, webview_label) || any_matches(g.window_patterns, window_label));
  };
  if (entry.size() > 64) {  // more than a mask holds: copied, as no table of the shell has
    std::vector<CommandGrant> kept;
    for (const auto& g : entry)
      if (admits(g)) kept.push_back(g);
    if (kept.empty()) return std::nullopt;
    return MatchedGrants(std::move(kept));
  }
  std::uint64_t picked = 0;
  // At most 64 grants get here, so the shift stays below the mask's width; the 64-bit one is
  // needed for positions beyond an int.
  for (std::size_t i = 0; i < entry.size(); ++i)
    if (admits(entry[i])) picked |= std::uint64_t{1} << i;
  // An empty match becomes nullopt, so callers can take any value as an admission.
  if (picked == 0) return std::nullopt;
  return MatchedGrants(&entry, picked);
}

std::optional<std::vector<CommandGrant>> AccessTable::match_grants(std::string_view key, std::string_view window_label,
                                                                   std::string_view webview_label,
                                                                   const PageOrigin& origin) const {
  auto matched = match_in_place(key, window_label, webview_label, origin);
  if (!matched) return std::nullopt;
  return matched->to_vector();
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
    // With protocol "dornix", the host "dornix.localhost" is local too, provided the scheme
    // matched above.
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
  const bool is_plugin = command.starts_with("plugin:");
  std::lock_guard guard(table_lock);
  // The only way past the table: a local page calling an app command while such checks are off.
  // Plugin commands and remote pages go on to the lookup.
  if (!is_plugin && !table.checks_app_commands && origin && origin->is_local()) return {true, {}, {}};
  if (!origin) return {false, {}, acl_refusal(command)};
  // The lock covers the matching only; the grants returned still point into the table after it is
  // released.
  auto grants = table.match_in_place(command, window_label, webview_label, *origin);
  if (!grants) return {false, {}, acl_refusal(command)};
  return {true, std::move(*grants), {}};
}

}  // namespace dornix::shell
