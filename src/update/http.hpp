#pragma once
// The updater's HTTPS client: a bounded GET of the manifest and the package download with its
// body streamed in chunks; only https is spoken, redirects included. On Linux it is libcurl,
// peers verified against the system's trust store or the bundle that SSL_CERT_FILE names; on
// Windows it is the system's own WinHTTP, peers verified against the system's trust store.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/expected.hpp"
#include "update/package_bytes.hpp"

namespace dornix::update {

// The standard reason phrase of an HTTP status code; nothing for a code that has none.
std::optional<std::string_view> status_reason(long code);
// "Download request failed with status: 404 Not Found" between backquotes.
std::string download_status_error(long code);

struct HttpLimits {
  std::chrono::seconds connect_timeout{15};
  std::chrono::seconds total_timeout{60};
  // A transfer slower than one byte per second for this long is ended.
  std::chrono::seconds stall_timeout{60};
  std::uint64_t max_body_bytes = 1 << 20;
};

struct HttpRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string user_agent;
  HttpLimits limits;
};

// The manifest: the whole body of a 2xx answer as text.
base::Expected<std::string> http_get_text(const HttpRequest& request);

// Called for each chunk of the body with the size announced by Content-Length (none when
// absent or not a plain number).
using ChunkSink = std::function<void(std::span<const std::uint8_t> chunk, std::optional<std::uint64_t> announced)>;

// The package: the body of a 2xx answer, each chunk handed to `on_chunk` as it arrives. A
// body larger than the announced size or than the limit ends the download with an error.
base::Expected<PackageBytes> http_download(const HttpRequest& request, const ChunkSink& on_chunk);

}  // namespace dornix::update
