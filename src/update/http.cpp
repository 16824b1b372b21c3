/*
 * Holds the parts of the HTTPS client that need no system call: the texts for failed statuses, the
 * bounds on a response body and the two public requests. http_get_text() and http_download() both
 * hand over to perform(), which differs per system. perform() calls BodyCollector::start() once
 * the head of a good answer is read, then take() for each chunk. The first bound that is broken
 * comes back as an error, and the caller must then end the transfer.
 */
#include "update/http.hpp"

#include "base/ascii.hpp"
#include "update/http_internal.hpp"

namespace dornix::update {

namespace {

struct Reason {
  long code;
  std::string_view text;
};

constexpr Reason kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

}  // namespace

std::optional<std::string_view> status_reason(long code) {
  // A plain scan of the table: 404 gives "Not Found", while 306 or 599 has no entry and gives
  // nothing.
  for (const auto& r : kReasons)
    if (r.code == code) return r.text;
  return std::nullopt;
}

std::string download_status_error(long code) {
  return "`Download request failed with status: " + std::to_string(code) + " " +
         std::string(status_reason(code).value_or("<unknown status code>")) + "`";
}

std::string status_error(long code, bool download) {
  return download ? download_status_error(code) : "the update endpoint answered with status " + std::to_string(code);
}

// The length test keeps longer names out: "ACCEPT" matches, "Accept-Encoding" does not.
bool is_accept_header(std::string_view name) { return name.size() == 6 && base::starts_with_ascii_ci(name, "accept"); }

std::string BodyCollector::too_large() const {
  return "the package is larger than the " + std::to_string(max_bytes_) + " bytes allowed";
}

base::Expected<void> BodyCollector::start(std::optional<std::uint64_t> announced) {
  announced_ = announced;
  // A size equal to the bound passes: with a bound of 1000, 1000 is accepted and 1001 is refused
  // before any of the body is taken.
  if (announced_ && *announced_ > max_bytes_) return base::Error{too_large()};
  // Address space only: memory follows what has arrived whatever was announced.
  body_.reserve(announced_.value_or(max_bytes_));
  return {};
}

base::Expected<void> BodyCollector::take(std::span<const std::uint8_t> chunk) {
  // The new total is worked out before anything is kept, so a chunk refused here or below leaves
  // body_ as it was. With 90 bytes kept and 100 announced, a chunk of 10 passes, while one of 11
  // makes 101 and fails.
  const std::uint64_t after = body_.size() + static_cast<std::uint64_t>(chunk.size());
  if (after > max_bytes_) return base::Error{too_large()};
  // The pointer is null for the manifest, which has no sink.
  if (on_chunk_) (*on_chunk_)(chunk, announced_);
  if (announced_ && after > *announced_)
    return base::Error{"the server sent more than the " + std::to_string(*announced_) + " bytes it announced"};
  return body_.append(chunk);
}

base::Expected<std::string> http_get_text(const HttpRequest& request) {
  // The flag selects the manifest's wording for a bad status. The bytes become text as they are,
  // with no check of their encoding.
  auto body = perform(request, nullptr, "application/json", false);
  if (!body) return body.failure();
  return std::string(reinterpret_cast<const char*>(body->data()), body->size());
}

// `on_chunk` must hold a function: take() tests only the pointer, which is never null on this
// path.
base::Expected<PackageBytes> http_download(const HttpRequest& request, const ChunkSink& on_chunk) {
  return perform(request, &on_chunk, "application/octet-stream", true);
}

}  // namespace dornix::update
