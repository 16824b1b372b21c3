/*
 * Finds a permission group by its "catalog:id" name.
 */
#include "shell/core/context.hpp"

namespace dornix::shell {

std::optional<QualifiedName> QualifiedName::split(std::string_view qualified) {
  auto colon = qualified.rfind(':');
  // Both halves must be non-empty: "a:b:c" gives "a:b" and "c", while ":c" and "a:" give nothing.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == qualified.size()) return std::nullopt;
  return QualifiedName{std::string(qualified.substr(0, colon)), std::string(qualified.substr(colon + 1))};
}

const PermissionGroup* resolve_group(const PermissionCatalogs& catalogs, std::string_view qualified) {
  auto name = QualifiedName::split(qualified);
  if (!name) return nullptr;
  auto cat = catalogs.find(name->catalog);
  if (cat == catalogs.end()) return nullptr;
  // "default" is never looked up in named_groups. The returned pointer refers into `catalogs`.
  if (name->id == "default") return cat->second.default_group ? &*cat->second.default_group : nullptr;
  auto g = cat->second.named_groups.find(name->id);
  return g == cat->second.named_groups.end() ? nullptr : &g->second;
}

}  // namespace dornix::shell
