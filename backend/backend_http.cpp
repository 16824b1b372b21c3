/*
 * Serves HTTP/1.1 with one poll loop, which owns the sockets, and a pool of workers, which run the
 * route handlers. Bytes read by the loop gather in a connection until a whole request can be cut
 * out; it then goes through the jobs queue to a worker. The worker serialises the answer, puts it
 * in the done queue and writes to a pipe that wakes the loop to send it. Only the loop touches the
 * connections, so just the two queues are locked. Routes, default headers and the admission hook
 * are read without a lock, so they must be set before run(), as must the listening socket through
 * bind().
 */
#include "backend_http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "platform/unique_fd.hpp"

namespace dornix::backend::http {
namespace {

using Clock = std::chrono::steady_clock;
using platform::UniqueFd;

// What an answered-and-closed connection still reads and throws away, so that the client
// sees the answer rather than a reset caused by its own unread bytes.
constexpr std::size_t kLingerBytes = 1024 * 1024;
// Counted once from the start of lingering: arriving bytes do not extend it.
constexpr std::chrono::milliseconds kLingerTime{1000};
constexpr std::size_t kReadChunk = 64 * 1024;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

// Setting bit 0x20 folds upper case onto lower case, so 'A' (0x41) is tested as 'a' (0x61).
bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // strchr also finds the string's terminating NUL, so a zero byte has to be ruled out separately.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

// all_of is true for an empty range, hence the explicit test for empty text.
bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return is_token_char(c); });
}

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An unlisted status still gets a phrase, so the status line keeps its three parts.
const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 413:
      return "Content Too Large";
    case 415:
      return "Unsupported Media Type";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Status";
  }
}

}  // namespace

// parse_head() stores header names in lower case, so lowering the wanted name is enough for a
// match in any letter case.
bool Request::has_header(std::string_view name) const {
  const std::string key = lowered(name);
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return h.first == key; });
}

std::string Request::get_header_value(std::string_view name) const {
  const std::string key = lowered(name);
  for (const auto& [n, v] : headers) {
    if (n == key) return v;
  }
  return "";
}

// The query is split first and decoded afterwards, so an escaped separator stays inside its value:
// with "a=1&b=x%26y", asking for b gives "x&y". A parameter without '=' gives "", the same as an
// absent one, and '+' is not turned into a space.
std::string Request::get_param_value(std::string_view name) const {
  std::string_view rest(query);
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (percent_decode(pair.substr(0, eq)) == name) {
      return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return "";
}

// Appends without replacing, so a name that is set twice is sent twice.
void Response::set_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
}

void Response::set_content(std::string content, std::string content_type) {
  body = std::move(content);
  set_header("Content-Type", std::move(content_type));
}

void Response::set_redirect(std::string location, int code) {
  status = code;
  set_header("Location", std::move(location));
}

std::string media_type(std::string_view content_type) {
  const auto semicolon = content_type.find(';');
  return lowered(trim_ows(content_type.substr(0, semicolon)));
}

// One pass over the text, so decoded output is not decoded again: "%2541" becomes "%41", not "A".
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

namespace {

// The usual round is Reading, Handling, Writing and back to Reading. A refused request skips
// Handling, and an answer that closes the connection leads from Writing to Lingering.
enum class State { Reading, Handling, Writing, Lingering };

struct Connection {
  UniqueFd fd;
  State state = State::Reading;
  Clock::time_point deadline;
  // May hold more than the current request, since a client can send the next one early.
  std::string in;
  std::size_t scanned = 0;  // bytes of `in` already searched for the end of the head
  bool have_head = false;
  Request request;
  std::size_t body_length = 0;
  bool keep_alive = true;
  std::string out;
  std::size_t sent = 0;
  bool close_after = false;
  std::size_t discarded = 0;
};

// Names the connection by id, so a worker never needs to touch the connection map.
struct Job {
  std::uint64_t id;
  Request request;
  bool keep_alive;
};

struct Done {
  std::uint64_t id;
  std::string bytes;
  bool keep_alive;
};

// A refusal from parse_head(), which advance() turns into a closing plain-text answer.
struct HeadError {
  int status;
  const char* text;
};

}  // namespace

struct Server::Impl {
  Limits limits;
  std::vector<std::pair<std::string, std::string>> default_headers;
  Admission admission;
  std::map<std::string, Handler> get_routes;
  std::map<std::string, Handler> post_routes;
  Handler fallback_get;

  UniqueFd listen_fd;
  UniqueFd wake_read;
  UniqueFd wake_write;
  // Atomic because the poll loop reads it without holding a lock.
  std::atomic<bool> stopping{false};

  std::unordered_map<std::uint64_t, Connection> connections;
  // Ids are not reused, so an answer cannot end up on a later connection, as it could with
  // descriptor numbers.
  std::uint64_t next_id = 1;

  // Guards `jobs`; done_mutex guards `done`. The code never holds both at once.
  std::mutex jobs_mutex;
  std::condition_variable jobs_changed;
  std::deque<Job> jobs;
  std::mutex done_mutex;
  std::vector<Done> done;
  std::vector<std::thread> workers;

  // The threads must be joined before they are destroyed, or std::thread ends the program. The
  // join waits for handlers that are still running, while jobs not yet started are left undone.
  ~Impl() {
    stop();
    for (auto& w : workers) w.join();
  }

  void stop() {
    // The flag is set first, then the mutex is taken and released. A worker that saw the old flag
    // is by then really waiting, so the notification reaches it; without the lock it could fall
    // between the worker's check and its sleep, and the join would hang.
    stopping = true;
    { std::lock_guard lock(jobs_mutex); }
    jobs_changed.notify_all();
    wake();
  }

  void wake() const {
    if (!wake_write) return;
    const char byte = 1;
    // The result can be ignored: if the pipe is full, its unread bytes already wake the loop.
    [[maybe_unused]] ssize_t ignored = ::write(wake_write.get(), &byte, 1);
  }

  // Builds the whole answer as one string. A default header gives way to one of the same name in
  // the response, in any letter case. Content-Length and Connection are worked out here and a
  // handler's own values dropped, so the framing agrees with what is sent. An answer to HEAD
  // states the body's length but leaves the body out.
  std::string serialise(Response& res, bool head_only, bool keep_alive) const {
    std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + reason_phrase(res.status) + "\r\n";
    auto has = [&](const std::string& name) {
      const std::string key = lowered(name);
      return std::any_of(res.headers.begin(), res.headers.end(),
                         [&](const auto& h) { return lowered(h.first) == key; });
    };
    for (const auto& [name, value] : default_headers) {
      if (!has(name)) out += name + ": " + value + "\r\n";
    }
    for (const auto& [name, value] : res.headers) {
      const std::string key = lowered(name);
      if (key == "content-length" || key == "connection") continue;
      // A value made from the request (a redirect's path) can never start a header of its own.
      std::string safe = value;
      safe.erase(std::remove_if(safe.begin(), safe.end(), [](char ch) { return ch == '\r' || ch == '\n'; }),
                 safe.end());
      out += name + ": " + safe + "\r\n";
    }
    out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
    out += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    if (!head_only) out += res.body;
    return out;
  }

  // Announces a close, because after a refused request the start of the next one in the stream is
  // not known.
  std::string plain_error(int status, const char* text) const {
    Response res;
    res.status = status;
    res.set_content(std::string(text) + "\n", "text/plain; charset=utf-8");
    return serialise(res, false, false);
  }

  void worker_loop() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(jobs_mutex);
        jobs_changed.wait(lock, [&] { return stopping || !jobs.empty(); });
        // Checked before the queue, so stopping wins over jobs that are still waiting.
        if (stopping) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      // Runs with no lock held, so a slow handler holds up its own worker and not the queue.
      std::string bytes = handle(job.request, job.keep_alive);
      {
        // The answer is queued before the wake, so the loop finds it when it reads the byte.
        std::lock_guard lock(done_mutex);
        done.push_back({job.id, std::move(bytes), job.keep_alive});
      }
      wake();
    }
  }

  // HEAD is routed like GET, and serialise() then omits the body. An unrouted POST gives 404,
  // while any method other than GET, HEAD and POST gives 405.
  std::string handle(const Request& req, bool keep_alive) const {
    Response res;
    const bool get = req.method == "GET" || req.method == "HEAD";
    const Handler* handler = nullptr;
    if (get) {
      auto it = get_routes.find(req.path);
      if (it != get_routes.end()) {
        handler = &it->second;
      } else if (fallback_get) {
        handler = &fallback_get;
      }
    } else if (req.method == "POST") {
      auto it = post_routes.find(req.path);
      if (it != post_routes.end()) handler = &it->second;
    } else {
      res.status = 405;
      res.set_content("method not allowed\n", "text/plain; charset=utf-8");
    }
    if (handler) {
      try {
        (*handler)(req, res);
      } catch (const std::exception&) {
        // Starts afresh so that headers or content set before the exception do not leak into the
        // 500 answer.
        res = Response{};
        res.status = 500;
        res.set_content("internal error\n", "text/plain; charset=utf-8");
      }
    } else if (res.status == 200) {
      res.status = 404;
      res.set_content("not found\n", "text/plain; charset=utf-8");
    }
    return serialise(res, req.method == "HEAD", keep_alive);
  }

  // Parses the request line and headers of `c` (the head without its blank line).
  std::optional<HeadError> parse_head(Connection& c, std::string_view head) const {
    Request& req = c.request;
    req = Request{};
    std::vector<std::string_view> lines;
    // Adds at least one line even for an empty head, so lines.front() below is valid.
    for (std::size_t start = 0;;) {
      const auto end = head.find("\r\n", start);
      lines.push_back(head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
      if (end == std::string_view::npos) break;
      start = end + 2;
    }
    const std::string_view line = lines.front();
    const auto sp1 = line.find(' ');
    const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    // Exactly two spaces are required. In "GET /a HTTP/1.1" they stand at 3 and 6, which gives
    // "GET", "/a" and "HTTP/1.1". With no first space sp2 is npos too, so one test covers both
    // cases.
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
      return HeadError{400, "bad request line"};
    req.method = std::string(line.substr(0, sp1));
    req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    const std::string_view version = line.substr(sp2 + 1);
    if (!is_token(req.method) || req.target.empty() || req.target.front() != '/')
      return HeadError{400, "bad request line"};
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return HeadError{505, "unsupported HTTP version"};
    // The split comes before decoding, so an escaped '?' stays in the path: "/a%3Fb?x=1" gives the
    // path "/a?b" and the query "x=1".
    const auto question = req.target.find('?');
    req.path = percent_decode(std::string_view(req.target).substr(0, question));
    if (question != std::string::npos) req.query = req.target.substr(question + 1);

    std::optional<std::size_t> length;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      const std::string_view h = lines[i];
      const auto colon = h.find(':');
      // A folded continuation line, a name with blanks or no name at all.
      if (colon == std::string_view::npos || !is_token(h.substr(0, colon))) return HeadError{400, "bad header"};
      const std::string_view value = trim_ows(h.substr(colon + 1));
      if (value.find('\0') != std::string_view::npos || value.find('\r') != std::string_view::npos)
        return HeadError{400, "bad header"};
      std::string name = lowered(h.substr(0, colon));
      // Only Content-Length marks the end of a body here, so a body framed in another way is
      // refused rather than misread.
      if (name == "transfer-encoding") return HeadError{501, "transfer codings are not accepted"};
      if (name == "content-length") {
        // Eighteen digits stay below 10^18, which fits in 64 bits, so stoull cannot overflow.
        if (value.empty() || value.size() > 18 ||
            !std::all_of(value.begin(), value.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
          return HeadError{400, "bad Content-Length"};
        const std::size_t n = std::stoull(std::string(value));
        // Repeated equal lengths pass; differing ones would leave the end of the body ambiguous.
        if (length && *length != n) return HeadError{400, "conflicting Content-Length"};
        length = n;
      }
      req.headers.emplace_back(std::move(name), std::string(value));
    }
    if (length && *length > limits.max_body_bytes) return HeadError{413, "request body too large"};
    c.body_length = length.value_or(0);
    const std::string connection = lowered(req.get_header_value("connection"));
    // HTTP/1.0 connections close after one answer, even when the client asks to keep them open.
    c.keep_alive = version == "HTTP/1.1" && connection.find("close") == std::string::npos;
    return std::nullopt;
  }

  // Only prepares the answer. The caller then calls on_writable(), or the loop does when poll
  // reports room. The deadline covers the whole answer and is not renewed as bytes go out.
  void start_write(Connection& c, std::string bytes, bool close_after) {
    c.out = std::move(bytes);
    c.sent = 0;
    c.close_after = close_after;
    c.state = State::Writing;
    c.deadline = Clock::now() + limits.write_time;
  }

  // Leaves `in` alone, because it may already hold the next request.
  void ready_for_request(Connection& c) {
    c.state = State::Reading;
    c.have_head = false;
    c.scanned = 0;
    c.request = Request{};
    c.body_length = 0;
    c.out.clear();
    c.sent = 0;
    c.deadline = Clock::now() + limits.request_time;
  }

  // Moves a reading connection on as far as the bytes it holds allow.
  void advance(std::uint64_t id, Connection& c) {
    // Later calls for the same request, while its body arrives, skip this block, so admission runs
    // once for each request.
    if (!c.have_head) {
      // Steps back three bytes because the blank line may be split between reads. If 20 bytes were
      // searched and ended in "\r\n\r", the search restarts at 17 and finds the match once "\n"
      // arrives.
      const std::size_t from = c.scanned >= 3 ? c.scanned - 3 : 0;
      const auto end = c.in.find("\r\n\r\n", from);
      if (end == std::string::npos) {
        c.scanned = c.in.size();
        if (c.in.size() > limits.max_header_bytes) start_write(c, plain_error(431, "request header too large"), true);
        return;
      }
      // One read can bring the head and its end together, so the size is checked here too. The
      // four bytes of the blank line count: with a limit of 16384, `end` may be at most 16380.
      if (end + 4 > limits.max_header_bytes) {
        start_write(c, plain_error(431, "request header too large"), true);
        return;
      }
      if (auto error = parse_head(c, std::string_view(c.in).substr(0, end))) {
        start_write(c, plain_error(error->status, error->text), true);
        return;
      }
      // The request holds its own copies of the text, so the head can be removed from the buffer.
      c.in.erase(0, end + 4);
      c.have_head = true;
      // The hook runs on the poll thread, so a slow one delays every connection. A refusal closes
      // without waiting for the body.
      if (admission) {
        Response res;
        if (!admission(c.request, res)) {
          start_write(c, serialise(res, c.request.method == "HEAD", false), true);
          return;
        }
      }
    }
    if (c.in.size() < c.body_length) return;
    c.request.body = c.in.substr(0, c.body_length);
    c.in.erase(0, c.body_length);
    // In this state the loop does not poll the connection, so it has at most one request with the
    // workers and its answers go out in order.
    c.state = State::Handling;
    {
      std::lock_guard lock(jobs_mutex);
      jobs.push_back({id, std::move(c.request), c.keep_alive});
    }
    jobs_changed.notify_one();
  }

  // False when the connection is to be dropped.
  bool on_readable(std::uint64_t id, Connection& c) {
    // Limits what a reading connection may buffer. The inner std::min below keeps the unsigned
    // subtraction from wrapping when the buffer is already at the limit.
    const std::size_t room = limits.max_header_bytes + limits.max_body_bytes + kReadChunk;
    char buffer[kReadChunk];
    const std::size_t want =
        c.state == State::Lingering ? sizeof buffer : std::min(sizeof buffer, room - std::min(room, c.in.size()));
    if (want == 0) return true;
    const ssize_t n = ::recv(c.fd.get(), buffer, want, 0);
    if (n < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
    // The peer has finished sending, so the connection is dropped, along with any partial request.
    if (n == 0) return false;
    if (c.state == State::Lingering) {
      c.discarded += static_cast<std::size_t>(n);
      return c.discarded < kLingerBytes;
    }
    c.in.append(buffer, static_cast<std::size_t>(n));
    advance(id, c);
    // After advance() this state means a refusal, which is sent at once instead of waiting for the
    // next poll.
    if (c.state == State::Writing) return on_writable(id, c);
    return true;
  }

  bool on_writable(std::uint64_t id, Connection& c) {
    while (c.sent < c.out.size()) {
      // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE,
      // which by default ends the process.
      const ssize_t n = ::send(c.fd.get(), c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n <= 0) return false;
      c.sent += static_cast<std::size_t>(n);
    }
    // Only the sending side is shut, so the client sees the end of the answer while its remaining
    // bytes are still read and discarded.
    if (c.close_after) {
      ::shutdown(c.fd.get(), SHUT_WR);
      c.state = State::Lingering;
      c.discarded = 0;
      c.deadline = Clock::now() + kLingerTime;
      return true;
    }
    ready_for_request(c);
    // These bytes have left the socket, so poll would not report them and the request would wait
    // for nothing. The call to on_writable() below nests once at most, as answers started by
    // advance() always close.
    if (!c.in.empty()) {  // a pipelined request is already here
      advance(id, c);
      if (c.state == State::Writing) return on_writable(id, c);
    }
    return true;
  }

  void take_finished() {
    char sink[256];
    // The pipe is emptied before the queue is taken. An answer queued after the swap then leaves a
    // fresh byte behind; in the other order its byte could be swallowed and the answer left
    // waiting.
    while (::read(wake_read.get(), sink, sizeof sink) > 0) {}
    std::vector<Done> finished;
    {
      std::lock_guard lock(done_mutex);
      finished.swap(done);
    }
    for (auto& d : finished) {
      auto it = connections.find(d.id);
      if (it == connections.end()) continue;
      start_write(it->second, std::move(d.bytes), !d.keep_alive);
      if (!on_writable(d.id, it->second)) drop(d.id);
    }
  }

  void drop(std::uint64_t id) {
    auto it = connections.find(id);
    if (it == connections.end()) return;
    connections.erase(it);
  }

  void accept_new() {
    // Accepts until no connection is waiting or the limit is reached; the rest stay in the
    // backlog.
    while (connections.size() < limits.max_connections) {
      UniqueFd fd(::accept4(listen_fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!fd) return;
      Connection c;
      c.fd = std::move(fd);
      ready_for_request(c);
      connections.emplace(next_id++, std::move(c));
    }
  }

  bool run() {
    if (!listen_fd) return false;
    // At least one worker starts even when the limit is 0, or no request would ever be answered.
    for (std::size_t i = 0; i < std::max<std::size_t>(1, limits.workers); ++i)
      workers.emplace_back([this] { worker_loop(); });
    std::vector<pollfd> fds;
    std::vector<std::uint64_t> ids;
    while (!stopping) {
      fds.clear();
      ids.clear();
      fds.push_back({wake_read.get(), POLLIN, 0});
      // Slot 0 is the pipe, slot 1 the listener, and connection i stands at i + 2. When the server
      // is full the listener becomes -1, which poll ignores, so the positions still hold.
      fds.push_back({connections.size() < limits.max_connections ? listen_fd.get() : -1, POLLIN, 0});
      auto next = Clock::time_point::max();
      for (auto& [id, c] : connections) {
        // While a worker has the request there is nothing to wait for on the socket, and no
        // deadline applies.
        if (c.state == State::Handling) continue;
        fds.push_back({c.fd.get(), static_cast<short>(c.state == State::Writing ? POLLOUT : POLLIN), 0});
        ids.push_back(id);
        next = std::min(next, c.deadline);
      }
      int timeout = -1;
      if (next != Clock::time_point::max()) {
        // Rounded up, because 0.4 ms cut down to 0 would make the loop spin until the deadline.
        // The cap of 60 seconds keeps the value within int and merely causes an extra round.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
      }
      const int r = ::poll(fds.data(), fds.size(), timeout);
      if (r < 0 && errno != EINTR) return false;
      if (stopping) break;
      if (r > 0 && fds[0].revents != 0) take_finished();
      for (std::size_t i = 0; r > 0 && i < ids.size(); ++i) {
        const short revents = fds[i + 2].revents;
        if (revents == 0) continue;
        auto it = connections.find(ids[i]);
        if (it == connections.end()) continue;
        Connection& c = it->second;
        bool keep = true;
        if (c.state == State::Writing) {
          // Errors and hang-ups also go to on_writable(), where send() reports the failure and the
          // connection is dropped.
          keep = (revents & (POLLOUT | POLLERR | POLLHUP)) != 0 ? on_writable(ids[i], c) : true;
        } else {
          keep = on_readable(ids[i], c);
        }
        if (!keep) drop(ids[i]);
      }
      const auto now = Clock::now();
      // Ids are collected first because drop() erases from the map that is being walked.
      std::vector<std::uint64_t> expired;
      for (auto& [id, c] : connections) {
        if (c.state != State::Handling && now >= c.deadline) expired.push_back(id);
      }
      for (const auto id : expired) {
        Connection& c = connections.at(id);
        // A request that has begun gets its answer; an idle or stuck connection just ends.
        if (c.state == State::Reading && (c.have_head || !c.in.empty())) {
          start_write(c, plain_error(408, "request not received in time"), true);
          if (on_writable(id, c)) continue;
        }
        drop(id);
      }
      // Comes last, so places freed in this round can be filled at once.
      if (r > 0 && fds[1].fd >= 0 && fds[1].revents != 0) accept_new();
    }
    return true;
  }
};

Server::Server(Limits limits) : impl_(std::make_unique<Impl>()) {
  impl_->limits = limits;
  int wake[2];
  // Both ends must be non-blocking: take_finished() reads until the pipe is empty, and wake() must
  // not hold up a worker.
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
    impl_->wake_read.reset(wake[0]);
    impl_->wake_write.reset(wake[1]);
  }
}

// Defined here because unique_ptr needs the complete Impl to destroy it.
Server::~Server() = default;

void Server::set_default_headers(std::vector<std::pair<std::string, std::string>> headers) {
  impl_->default_headers = std::move(headers);
}
void Server::set_admission(Admission admission) { impl_->admission = std::move(admission); }
// Registering the same path again replaces the earlier handler.
void Server::Get(std::string path, Handler handler) { impl_->get_routes[std::move(path)] = std::move(handler); }
void Server::Post(std::string path, Handler handler) { impl_->post_routes[std::move(path)] = std::move(handler); }
void Server::set_fallback_get(Handler handler) { impl_->fallback_get = std::move(handler); }

int Server::bind(const std::string& host, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  // Takes numeric IPv4 addresses only. For other text, such as "localhost", inet_pton returns 0
  // without setting errno, so it is set here.
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    errno = EINVAL;
    return -1;
  }
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return -1;
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), 128) != 0) {
    return -1;  // the close keeps errno
  }
  // Reads the address back because with port 0 the system has chosen the port.
  socklen_t length = sizeof address;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
  // Handed over only once it is listening, so after a failed first bind() run() returns false.
  impl_->listen_fd = std::move(fd);
  return ntohs(address.sin_port);
}

bool Server::run() { return impl_->run(); }
void Server::stop() { impl_->stop(); }

}  // namespace dornix::backend::http
