/*
 * Performs one HTTPS GET with a libcurl easy handle and returns the collected body. perform() sets
 * the options and blocks in curl_easy_perform(), which calls on_header() and on_body() on the same
 * thread; the three share a Transfer. A callback can only tell libcurl to stop, so it leaves the
 * reason in the Transfer, and perform() looks there before it looks at libcurl's own result.
 */
#include "update/http.hpp"

#include <curl/curl.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/ascii.hpp"
#include "update/http_internal.hpp"
#include "update/progress.hpp"

namespace dornix::update {

namespace {

void ensure_curl() {
  // The global set-up has to be done before a handle is used; call_once also makes threads that
  // arrive together wait until it has finished.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view trim_header_value(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
    v.remove_suffix(1);
  return v;
}

// One transfer's state, shared by the callbacks.
struct Transfer {
  Transfer(std::uint64_t max_bytes, const ChunkSink* on_chunk) : body(max_bytes, on_chunk) {}
  // Lets on_body() ask for the status in mid-transfer.
  CURL* curl = nullptr;
  std::optional<std::uint64_t> announced;  // of the response being read
  // Set at the first chunk, so the status test and BodyCollector::start() run once per transfer.
  bool status_checked = false;
  std::optional<long> bad_status;
  std::optional<std::string> own_error;
  BodyCollector body;
};

bool success_status(long code) { return code >= 200 && code <= 299; }

// libcurl calls this for each header line, which is not null-terminated. Returning anything but
// the full length would abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  // Without the reset, a redirect's "Content-Length: 154" would still apply to a final answer that
  // announces no size, and its body would be cut off at 154 bytes.
  if (line.starts_with("HTTP/")) {
    t->announced.reset();  // a new response (after a redirect or an interim answer)
  } else if (base::starts_with_ascii_ci(line, "content-length:")) {
    // 15 is the length of "content-length:"; " 2048\r\n" is left and trimmed to "2048".
    t->announced = parse_announced_size(trim_header_value(line.substr(15)));
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!t->status_checked) {
    long code = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    t->status_checked = true;
    // The body of an error page is never collected or shown to the sink: the transfer stops at its
    // first chunk.
    if (!success_status(code)) {
      t->bad_status = code;
      return CURL_WRITEFUNC_ERROR;
    }
    if (auto started = t->body.start(t->announced); !started) {
      t->own_error = started.error();
      return CURL_WRITEFUNC_ERROR;
    }
  }
  if (auto taken = t->body.take(std::span(reinterpret_cast<const std::uint8_t*>(data), n)); !taken) {
    t->own_error = taken.error();
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

base::Expected<PackageBytes> perform(const HttpRequest& request, const ChunkSink* on_chunk,
                                     std::string_view default_accept, bool download) {
  ensure_curl();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return base::Error{"cannot create an HTTP request"};
  CURL* c = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  Transfer t(request.limits.max_body_bytes, on_chunk);
  t.curl = c;

  curl_slist* raw_headers = nullptr;
  bool has_accept = false;
  for (const auto& [name, value] : request.headers) {
    if (is_accept_header(name)) has_accept = true;
    // Append copies the string, so the temporary may go. The list itself is not copied by
    // CURLOPT_HTTPHEADER and has to outlive the transfer, hence the owner below.
    raw_headers = curl_slist_append(raw_headers, (name + ": " + value).c_str());
  }
  if (!has_accept) raw_headers = curl_slist_append(raw_headers, ("Accept: " + std::string(default_accept)).c_str());
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw_headers);

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // The first option governs the request's own address, the second those that redirects lead to.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // An unset or empty variable leaves libcurl's built-in certificate location in force.
  if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle != nullptr && *bundle != '\0')
    curl_easy_setopt(c, CURLOPT_CAINFO, bundle);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0')
    curl_easy_setopt(c, CURLOPT_CAPATH, dir);
  // Keeps libcurl from using signals for its timeouts, since signals affect the whole process and
  // its other threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Seconds to milliseconds: 15 becomes 15000. To libcurl a zero here means its default connect
  // timeout, and a zero total below means no limit.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.limits.connect_timeout.count() * 1000));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.limits.total_timeout.count() * 1000));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.limits.stall_timeout.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024L);

  const CURLcode rc = curl_easy_perform(c);
  // These two come before `rc`: a callback that stopped the transfer leaves only a general write
  // error there, which would hide the real cause.
  if (t.bad_status) return base::Error{status_error(*t.bad_status, download)};
  if (t.own_error) return base::Error{*t.own_error};
  if (rc != CURLE_OK) {
    // The buffer has the more detailed text but can stay empty, so the general text for the code
    // stands in.
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return base::Error{"the request to " + request.url + " failed: " + text};
  }
  // on_body() does not run for an answer without a body, so a bare 404 is caught only here; a bare
  // 204 returns an empty package.
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  if (!success_status(code)) return base::Error{status_error(code, download)};
  return std::move(t.body.body());
}

}  // namespace dornix::update
