#pragma once
// What the per-system halves of the HTTPS client share: the response body's bounds and the
// error texts.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "update/http.hpp"
#include "update/package_bytes.hpp"

namespace dornix::update {

// The body of one response as it arrives, held to the request's bound and to the size the
// response announced; each chunk is handed on before it is kept.
class BodyCollector {
 public:
  BodyCollector(std::uint64_t max_bytes, const ChunkSink* on_chunk) : max_bytes_(max_bytes), on_chunk_(on_chunk) {}

  // The response's head is read: refuses an announced size above the bound, else makes room.
  base::Expected<void> start(std::optional<std::uint64_t> announced);
  base::Expected<void> take(std::span<const std::uint8_t> chunk);

  std::optional<std::uint64_t> announced() const { return announced_; }
  PackageBytes& body() { return body_; }

 private:
  std::string too_large() const;

  std::uint64_t max_bytes_;
  const ChunkSink* on_chunk_;
  std::optional<std::uint64_t> announced_;
  PackageBytes body_;
};

// A non-2xx answer: the download's backquoted text, or the manifest's.
std::string status_error(long code, bool download);

// True for a request header that names the Accept header.
bool is_accept_header(std::string_view name);

// One GET of `request.url`, the body collected whole; "Accept: default_accept" unless the
// request gives one. Each system has its own.
base::Expected<PackageBytes> perform(const HttpRequest& request, const ChunkSink* on_chunk,
                                     std::string_view default_accept, bool download);

}  // namespace dornix::update
