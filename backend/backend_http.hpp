// The stand-in backend's HTTP/1.1 server. One thread reads every connection without
// blocking, so a slow or stalled client costs a descriptor and never a thread; a request
// reaches a worker only once it has arrived whole, within the limits below.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dornix::backend::http {

struct Limits {
  std::size_t max_header_bytes = 16 * 1024;  // request line and headers together
  std::size_t max_body_bytes = 1024 * 1024;
  // From the moment a connection is ready for a request (accepted, or its previous answer
  // sent) until the whole request, body included, has arrived; an idle keep-alive
  // connection is closed at the same bound.
  std::chrono::milliseconds request_time{10'000};
  std::chrono::milliseconds write_time{10'000};
  std::size_t max_connections = 256;  // more wait in the listen backlog
  std::size_t workers = 8;
};

struct Request {
  std::string method;
  std::string target;  // as sent
  std::string path;    // the target before '?', percent-decoded
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  bool has_header(std::string_view name) const;
  // The first value of a header (any letter case in `name`), or "".
  std::string get_header_value(std::string_view name) const;
  // The first value of a query parameter, percent-decoded, or "".
  std::string get_param_value(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  void set_header(std::string name, std::string value);
  void set_content(std::string content, std::string content_type);
  void set_redirect(std::string location, int code = 302);
};

using Handler = std::function<void(const Request&, Response&)>;
// Runs once the headers are in, before the body is read; false sends `res` and closes.
using Admission = std::function<bool(const Request&, Response&)>;

// The media type of a Content-Type value (before any parameter), trimmed and lower-cased.
std::string media_type(std::string_view content_type);

// Decodes %XX escapes; a '%' without two hex digits stays as it is.
std::string percent_decode(std::string_view text);

class Server {
 public:
  explicit Server(Limits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void set_default_headers(std::vector<std::pair<std::string, std::string>> headers);
  void set_admission(Admission admission);
  void Get(std::string path, Handler handler);   // exact path; HEAD too
  void Post(std::string path, Handler handler);  // exact path
  void set_fallback_get(Handler handler);        // every other GET and HEAD

  // Binds and listens on host:port (0 picks a free port). The port, or -1 with errno set.
  int bind(const std::string& host, int port);
  // Serves until stop(); false when the server cannot go on.
  bool run();
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace dornix::backend::http
