// Reads one URL per line, written as the hex of its bytes (so tabs, newlines, NUL and
// ill-formed UTF-8 survive the trip), and prints our parse of each as one JSON object per
// line, with the fields a browser's URL object exposes. A line that cannot be read as hex
// ends the run with status 2.

#include <nlohmann/json.hpp>

#include <iostream>
#include <optional>
#include <string>

#include "web/url.hpp"

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> from_hex(const std::string& line) {
  if (line.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(line.size() / 2);
  for (std::size_t i = 0; i < line.size(); i += 2) {
    const int hi = hex_digit(line[i]), lo = hex_digit(line[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

nlohmann::json describe(const std::optional<dornix::web::Url>& url) {
  if (!url) return {{"failure", true}};
  const auto nonempty = [](const std::optional<std::string>& part, char lead) {
    return part && !part->empty() ? std::string(1, lead) + *part : std::string();
  };
  return {{"href", url->href()},
          {"protocol", url->scheme + ":"},
          {"username", url->username},
          {"password", url->password},
          {"hostname", url->host},
          {"port", url->port ? std::to_string(*url->port) : std::string()},
          {"pathname", url->path},
          {"search", nonempty(url->query, '?')},
          {"hash", nonempty(url->fragment, '#')}};
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto input = from_hex(line);
    if (!input) {
      std::cerr << "not a hex line: " << line << "\n";
      return 2;
    }
    std::cout << describe(dornix::web::parse_url(*input)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
              << '\n';
  }
  std::cout.flush();
  return std::cout ? 0 : 1;
}
