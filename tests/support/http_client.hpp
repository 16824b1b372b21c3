#pragma once
// A small HTTP/1.1 client for tests that talk to a server on the loopback address: one request
// per connection, bounded by socket timeouts.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dornix::test {

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// `extra_headers` are whole lines without their CRLF; `default_host` adds Host: 127.0.0.1:PORT.
// None when the connection fails or the answer has no complete head.
std::optional<HttpReply> http_request(int port, const std::string& method, const std::string& target,
                                      const std::vector<std::string>& extra_headers = {}, const std::string& body = "",
                                      bool default_host = true);

// A connection to `port` on 127.0.0.1, or -1.
int connect_loopback(int port);

// A port on 127.0.0.1 that was free a moment ago.
int free_port();

}  // namespace dornix::test
