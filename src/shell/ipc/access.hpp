#pragma once
// The access table: which window, from which origin, may call which command.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "web/pattern.hpp"
#include "web/url.hpp"

namespace dornix::shell {

// The origin a grant requires. Remote patterns are shared by reference count.
struct CallerOrigin {
  struct Local {};
  struct Remote {
    std::shared_ptr<const web::UrlPattern> url_pattern;
  };
  std::variant<Local, Remote> value;

  static CallerOrigin local() { return {Local{}}; }
  static CallerOrigin remote(std::shared_ptr<const web::UrlPattern> p) { return {Remote{std::move(p)}}; }
  bool is_local() const { return std::holds_alternative<Local>(value); }
  const web::UrlPattern* pattern() const {
    auto* r = std::get_if<Remote>(&value);
    return r ? r->url_pattern.get() : nullptr;
  }
};

// The origin of one calling page.
struct PageOrigin {
  struct Local {};
  struct Remote {
    web::Url url;
  };
  std::variant<Local, Remote> value;

  static PageOrigin local() { return {Local{}}; }
  static PageOrigin remote(web::Url u) { return {Remote{std::move(u)}}; }
  bool is_local() const { return std::holds_alternative<Local>(value); }
  const web::Url* url() const {
    auto* r = std::get_if<Remote>(&value);
    return r ? &r->url : nullptr;
  }
};

struct CommandGrant {
  CallerOrigin origin;
  std::vector<web::GlobPattern> window_patterns;
  std::vector<web::GlobPattern> webview_patterns;
  std::optional<std::uint64_t> scope_ref;
};

struct CommandScope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

// The grants of one table entry that admitted a call, read where the table holds them: the
// table never changes once built and lives as long as the application, which every call
// holds, so a call costs no copy of them. Grants of no table (a call made by hand) are owned.
class MatchedGrants {
 public:
  MatchedGrants() = default;
  explicit MatchedGrants(std::vector<CommandGrant> owned);

  std::size_t size() const;
  bool empty() const { return size() == 0; }
  const CommandGrant& operator[](std::size_t i) const;
  std::vector<CommandGrant> to_vector() const;

 private:
  friend struct AccessTable;
  MatchedGrants(const std::vector<CommandGrant>* entry, std::uint64_t picked) : entry_(entry), picked_(picked) {}

  const std::vector<CommandGrant>* entry_ = nullptr;        // the table's list
  std::uint64_t picked_ = 0;                                // bit i: the entry's grant i matched
  std::shared_ptr<const std::vector<CommandGrant>> owned_;  // or these, all of them
};

struct AccessTable {
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
  std::map<std::uint64_t, CommandScope> command_scopes;
  std::map<std::string, CommandScope, std::less<>> global_scopes;
  bool checks_app_commands = true;

  std::size_t grant_count() const;

  // The grants of `key` that admit the caller, in table order; nullopt when none does.
  std::optional<std::vector<CommandGrant>> match_grants(std::string_view key, std::string_view window_label,
                                                        std::string_view webview_label, const PageOrigin& origin) const;
  // The same, read in place; valid while the table lives.
  std::optional<MatchedGrants> match_in_place(std::string_view key, std::string_view window_label,
                                              std::string_view webview_label, const PageOrigin& origin) const;
};

// The shell's own origins, against which a page's address is classified.
struct OriginConfig {
  std::string asset_scheme = "dornix";
  std::string asset_host = "localhost";
  std::vector<std::string> protocols = {"dornix"};  // registered URI-scheme protocols
};

// Classifies the calling page by its current address; an address that does not parse is
// remote with no URL, which no pattern admits.
std::optional<PageOrigin> classify_origin(std::string_view address, const OriginConfig& config);

std::string acl_refusal(std::string_view command);  // "Command NAME not allowed by ACL"

struct Admission {
  bool admitted = false;
  MatchedGrants grants;  // empty for unchecked app commands
  std::string error;     // the refusal text when not admitted
};

// Decides one call; every name, the shell's internal ones included, goes through the table.
// `origin` nullopt means an untrusted page, or one whose address could not be read: refused.
// The grants of an admission are read from `table`, which must outlive it.
Admission admit_call(const AccessTable& table, std::mutex& table_lock, std::string_view command,
                     std::string_view window_label, std::string_view webview_label,
                     const std::optional<PageOrigin>& origin);

}  // namespace dornix::shell
