// The page bridge on the web view's side: the extension that WebKit loads into the web
// processes, the page script before the page's own, and the messages of one view's page.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "base/log.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"
#include "shell/gtk/services.hpp"
#include "shell/ipc/bridge.hpp"
#include "shell/webext/frame_socket.hpp"

namespace dornix::shell::gtk {

namespace {

// Why a plain entry of the extension's cannot be trusted, or nothing: only the user and root
// may have put it there or change it, since every web process loads it and gets the key.
std::optional<std::string> untrusted(const struct stat& st) {
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return "belongs to another user";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "may be written by other users";
  return std::nullopt;
}

std::string open_problem(int error) {
  if (error == ENOENT) return "is missing";
  if (error == ELOOP) return "is a link";
  if (error == ENOTDIR) return "is not a folder";
  return std::string("cannot be opened: ") + std::strerror(error);
}

// The extension's folder, checked, or why not: what is said of the folder or of the module in it.
struct Checked {
  platform::UniqueFd folder;
  std::string subject;  // of the folder or of the module
  std::string problem;
};

// Opens the folder without following a link and checks it through that descriptor: it is the
// user's or root's, written by no one else, and holds the module alone, a plain file (no link)
// that passes the same test. The web processes list and load through the same descriptor, so
// what is checked here is what they get, whatever later becomes of the folder's path.
Checked check_extension_folder(const std::filesystem::path& exe_folder) {
  const std::filesystem::path folder_path = exe_folder / kBridgeExtensionFolder;
  const std::filesystem::path module_path = folder_path / kBridgeExtensionFile;
  Checked checked;
  checked.subject = "folder " + folder_path.string();
  platform::UniqueFd parent(::open(exe_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) {
    checked.problem = std::string("cannot be reached: ") + std::strerror(errno);
    return checked;
  }
  const std::string folder_name(kBridgeExtensionFolder), module_name(kBridgeExtensionFile);
  platform::UniqueFd folder(
      ::openat(parent.get(), folder_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!folder) {
    const int error = errno;
    // A missing folder is a missing extension; a link is told apart from a folder.
    if (error == ENOENT) {
      checked.subject = module_path.string();
    } else if (::fstatat(parent.get(), folder_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      checked.problem = "is a link";
      return checked;
    }
    checked.problem = open_problem(error);
    return checked;
  }
  if (::fstat(folder.get(), &st) != 0) {
    checked.problem = std::string("cannot be read: ") + std::strerror(errno);
    return checked;
  }
  if (auto why = untrusted(st)) {
    checked.problem = *why;
    return checked;
  }
  // Listed through a descriptor of its own, so that the folder's stays where it was.
  platform::UniqueFd to_list(::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* listing = to_list ? ::fdopendir(to_list.get()) : nullptr;
  if (listing == nullptr) {
    checked.problem = std::string("cannot be listed: ") + std::strerror(errno);
    return checked;
  }
  (void)to_list.release();  // the listing owns it now
  std::optional<std::string> other;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || name == module_name) continue;
    if (!other || name < *other) other = std::string(name);
  }
  ::closedir(listing);
  if (other) {
    checked.problem = "holds " + *other + " besides the extension";
    return checked;
  }
  checked.subject = module_path.string();
  platform::UniqueFd module(
      ::openat(folder.get(), module_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!module) {
    const int error = errno;
    checked.problem = error == ENOTDIR ? "is not a file" : open_problem(error);
    return checked;
  }
  if (::fstat(module.get(), &st) != 0) {
    checked.problem = std::string("cannot be read: ") + std::strerror(errno);
    return checked;
  }
  if (!S_ISREG(st.st_mode)) {
    checked.problem = "is not a file";
    return checked;
  }
  if (auto why = untrusted(st)) {
    checked.problem = *why;
    return checked;
  }
  checked.folder = std::move(folder);
  return checked;
}

// Why the extension at `module` cannot serve, or nothing. It is loaded here once, as the web
// process would, so that a damaged file or one of another build is told apart from a good one.
std::optional<std::string> extension_problem(const std::string& module) {
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = ::dlerror();
    std::string_view why = error == nullptr ? "unknown error" : error;
    // The loader names the file by the descriptor's path, which tells the reader nothing.
    if (why.starts_with(module + ": ")) why.remove_prefix(module.size() + 2);
    return "cannot be loaded: " + std::string(why);
  }
  std::optional<std::string> problem;
  using Protocol = unsigned (*)();
  auto protocol = reinterpret_cast<Protocol>(::dlsym(handle, "dornix_bridge_protocol"));
  if (::dlsym(handle, "webkit_web_extension_initialize_with_user_data") == nullptr || protocol == nullptr) {
    problem = "is some other module";
  } else if (protocol() != kBridgeProtocol) {
    problem = "belongs to another build of the shell";
  }
  ::dlclose(handle);
  return problem;
}

// The checked folder as a path that names its descriptor in this process, for the web processes
// (children in this process's namespaces) to list and load from; none when this process's
// /proc does not show it so (another PID namespace's /proc).
std::optional<std::string> descriptor_path(int fd) {
  const std::string path = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
  struct stat by_path {};
  struct stat by_fd {};
  if (::stat(path.c_str(), &by_path) != 0 || ::fstat(fd, &by_fd) != 0) return std::nullopt;
  if (by_path.st_dev != by_fd.st_dev || by_path.st_ino != by_fd.st_ino) return std::nullopt;
  return path;
}

// A byte string that owns `text`, without a copy.
GVariant* bytestring(std::string text) {
  GBytes* bytes = bytes_owning(std::move(text));
  GVariant* value = g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes, TRUE);
  g_bytes_unref(bytes);
  return value;
}

}  // namespace

void enable_bridge_extension(const std::string& key) {
  static std::once_flag once;
  std::call_once(once, [&key] {
    auto exe = platform::current_exe_path();
    if (!exe) {
      base::log("shell",
                "the page bridge's extension cannot be found: the executable's path cannot be read; "
                "every page call is refused");
      return;
    }
    Checked checked = check_extension_folder(exe->parent_path());
    std::optional<std::string> folder;
    if (checked.problem.empty()) {
      folder = descriptor_path(checked.folder.get());
      if (!folder) checked.problem = "cannot be handed to the web processes: /proc does not show this process";
    }
    if (checked.problem.empty()) {
      if (auto problem = extension_problem(*folder + "/" + std::string(kBridgeExtensionFile)))
        checked.problem = *problem;
    }
    if (!checked.problem.empty()) {
      base::log("shell", "the page bridge's extension " + checked.subject + " " + checked.problem +
                             "; every page call is refused");
      return;
    }
    // Held for the rest of the process: every web process that starts lists it.
    (void)checked.folder.release();
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_set_web_extensions_directory(context, folder->c_str());
    webkit_web_context_set_web_extensions_initialization_user_data(
        context, g_variant_new(kInitType, key.c_str(), kBridgeProtocol));
  });
}

void install_page_script(WebKitUserContentManager* manager, const std::string& script) {
  if (script.empty()) return;
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, user_script);
  webkit_user_script_unref(user_script);
}

// The answers to one run of calls. They are collected on the main thread only, while the
// calls are being handled and until their answer goes; whatever comes later, or from another
// thread, goes with the events. Each call counts its first answer only.
struct BridgeChannel::Collected {
  explicit Collected(std::size_t calls) : answered(new std::atomic<bool>[calls]()) {}
  std::unique_ptr<std::atomic<bool>[]> answered;
  guint64 document = 0;
  bool open = true;
  std::string entries = "[";
  bool empty = true;
  void add(const std::string& entry) {
    if (!empty) entries += ',';
    entries += entry;
    empty = false;
  }
};

struct BridgeChannel::Connection {
  std::unique_ptr<FrameSocket> socket;
  guint64 document = 0;  // whose calls came on it last
};

// The view keeps the sockets of a few of its earlier pages open while they may still call (a
// page being left calls until the next one commits); older ones are closed.
constexpr std::size_t kMostConnections = 4;
constexpr std::size_t kMostAddresses = 8;

BridgeChannel::BridgeChannel(std::shared_ptr<MainLoop> loop, WebKitWebView* view, std::string key,
                             std::function<std::string()> calling_page, Deliver deliver)
    : loop_(std::move(loop)),
      view_(view),
      key_(std::move(key)),
      calling_page_(std::move(calling_page)),
      deliver_(std::move(deliver)) {}

BridgeChannel::~BridgeChannel() {
  if (answer_to_.message != nullptr) g_object_unref(answer_to_.message);
}

void BridgeChannel::detach() {
  view_ = nullptr;
  outgoing_.clear();
  if (answer_to_.message != nullptr) g_object_unref(answer_to_.message);  // its page is gone with the view
  answer_to_ = {};
  collected_.reset();
  connections_.clear();
  latest_.reset();
}

bool BridgeChannel::receive(WebKitUserMessage* message) {
  const char* name = webkit_user_message_get_name(message);
  if (g_strcmp0(name, kHelloMessage) == 0) {
    open_socket(message);
    return true;
  }
  if (g_strcmp0(name, kCallsMessage) != 0) return false;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  const bool well_formed = parameters != nullptr && g_variant_is_of_type(parameters, G_VARIANT_TYPE(kCallsType));
  const char* key = "";
  guint64 document = 0;
  GVariant* calls = nullptr;
  std::string_view text;
  if (well_formed) {
    g_variant_get(parameters, "(&st@ay)", &key, &document, &calls);
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_variant_get_fixed_array(calls, &size, 1));
    if (data != nullptr) text = std::string_view(data, size);
  }
  std::string page_url;
  if (well_formed) page_url = calling_page_ ? calling_page_() : std::string();
  // Only the extension's own messages speak for a document's frames, and carry calls.
  const bool keyed = well_formed && !key_.empty() && same_key(key, key_);
  if (keyed) {
    std::erase_if(addresses_, [document](const auto& known) { return known.first == document; });
    addresses_.emplace_back(document, page_url);
    if (addresses_.size() > kMostAddresses) addresses_.erase(addresses_.begin());
    latest_.reset();
  }
  Answer to;
  to.message = WEBKIT_USER_MESSAGE(g_object_ref(message));
  take_calls(keyed, document, text, well_formed, page_url, std::move(to));
  if (calls != nullptr) g_variant_unref(calls);
  return true;
}

void BridgeChannel::on_frame(const std::shared_ptr<Connection>& connection, const FrameHead& head,
                             std::string_view body) {
  auto known = std::find_if(addresses_.begin(), addresses_.end(),
                            [&head](const auto& address) { return address.first == head.a; });
  // The extension sends nothing else, and never calls of a document it has not sent a message
  // of: the socket is not the extension's.
  if (head.kind != kCallsFrame || head.a == 0 || known == addresses_.end()) {
    drop(connection);
    return;
  }
  connection->document = head.a;
  latest_ = connection;
  const std::string page_url = known->second;
  Answer to;
  to.connection = connection;
  take_calls(true, head.a, body, true, page_url, std::move(to));  // the socket went to a keyed hello
}

// A page of the view asks for its socket. The key tells the shell's extension from any other
// code in the web process that could send the view a message. Answered without a socket, the
// page's calls stay messages.
void BridgeChannel::open_socket(WebKitUserMessage* hello) {
  GVariant* parameters = webkit_user_message_get_parameters(hello);
  const char* key = nullptr;
  if (parameters != nullptr && g_variant_is_of_type(parameters, G_VARIANT_TYPE(kHelloType)))
    g_variant_get(parameters, "(&s)", &key);
  int ends[2];
  if (view_ == nullptr || key_.empty() || key == nullptr || !same_key(key, key_)) {
    webkit_user_message_send_reply(hello, webkit_user_message_new(kSocketMessage, nullptr));
    return;
  }
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) {
    base::log("shell", std::string("the page bridge's socket cannot be made: ") + std::strerror(errno) +
                           "; the page's calls go as messages");
    webkit_user_message_send_reply(hello, webkit_user_message_new(kSocketMessage, nullptr));
    return;
  }
  auto connection = std::make_shared<Connection>();
  std::weak_ptr<Connection> weak = connection;
  std::weak_ptr<BridgeChannel> self = weak_from_this();
  connection->socket = std::make_unique<FrameSocket>(
      ends[0], kMaxCallsFrameBytes,
      [self, weak](const FrameHead& head, std::string body) {
        auto channel = self.lock();
        auto connection = weak.lock();
        if (channel && connection) channel->on_frame(connection, head, body);
      },
      [self, weak] {
        auto channel = self.lock();
        auto gone = weak.lock();
        if (channel && gone) channel->drop(gone);
      });
  GUnixFDList* fds = g_unix_fd_list_new_from_array(&ends[1], 1);  // takes the page's end
  webkit_user_message_send_reply(hello, webkit_user_message_new_with_fd_list(kSocketMessage, nullptr, fds));
  g_object_unref(fds);
  connections_.push_back(std::move(connection));
  if (connections_.size() > kMostConnections) drop(connections_.front());
}

// The socket ended, or the view gives it up. What the view numbered is numbered for the page
// whatever happened to the socket: a frame that never went wholly out goes as a message, under
// its number, or the page would wait for that number for ever. (The extension fails the calls
// still waiting on its socket itself; whichever answer comes first settles a call.)
void BridgeChannel::drop(const std::shared_ptr<Connection>& connection) {
  std::shared_ptr<Connection> held = connection;  // the argument may be the list's own
  std::erase(connections_, held);
  std::vector<Frame> unsent = held->socket->take_unsent();
  for (Frame& frame : unsent) {
    if (frame.head.kind == kAnswerFrame) {
      send_message(frame.head.b, frame.head.c, frame.head.a, std::move(frame.body));
    } else if (frame.head.kind == kPageFrame) {
      send_message(frame.head.a, frame.head.b, frame.head.c, std::move(frame.body));
    }
  }
}

void BridgeChannel::take_calls(bool keyed, guint64 document, std::string_view text, bool well_formed,
                               const std::string& page_url, Answer to) {
  // What was answered before goes first.
  if (collected_) answer();
  if (!outgoing_.empty()) flush();
  auto collected =
      std::make_shared<Collected>(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  collected->document = document;
  const std::uint64_t posted_before = loop_->posted();
  if (well_formed) {
    if (document != document_) {
      document_ = document;
      sent_ = 0;
    }
    std::weak_ptr<BridgeChannel> self = weak_from_this();
    std::size_t index = 0;
    for (std::size_t at = 0; at < text.size(); ++index) {
      std::size_t end = text.find('\n', at);
      if (end == std::string_view::npos) end = text.size();
      const std::string_view line = text.substr(at, end - at);
      at = end + 1;
      // A line without its id cannot be answered; only a broken extension writes one.
      const auto id = call_id_of(line);
      if (!id) continue;
      auto respond = [collected, self, loop = loop_, document, index, id = *id](std::string reply) {
        if (collected->answered[index].exchange(true)) return;
        std::string entry = reply_entry(id, reply);
        if (loop->is_main_thread()) {
          if (collected->open) {
            collected->add(entry);
          } else if (auto channel = self.lock()) {
            channel->queue(document, std::move(entry));
          }
          return;
        }
        loop->post([self, document, entry = std::move(entry)]() mutable {
          if (auto channel = self.lock()) channel->queue(document, std::move(entry));
        });
      };
      auto decoded = keyed ? decode_call_line(line, key_.size()) : std::nullopt;
      if (!decoded) {
        respond(invalid_message_reply());
        continue;
      }
      deliver_(std::move(decoded->call), page_url, std::move(respond));
    }
  }
  answer_to_ = std::move(to);
  collected_ = std::move(collected);
  if (!well_formed || loop_->posted() == posted_before) {
    answer();
    return;
  }
  // The calls posted tasks (an emit posts its deliveries): what they add goes in the answer.
  std::weak_ptr<BridgeChannel> self = weak_from_this();
  loop_->post([self] {
    if (auto channel = self.lock(); channel && channel->collected_) channel->answer();
  });
}

void BridgeChannel::answer() {
  Answer to = std::move(answer_to_);
  answer_to_ = {};
  std::shared_ptr<Collected> collected = std::move(collected_);
  collected->open = false;
  collected->entries += ']';
  const bool numbered = collected->document != 0 && collected->document == document_;
  const guint64 number = numbered ? ++sent_ : 0;
  if (to.message != nullptr) {
    GVariant* reply = g_variant_new("(t@ay)", number, bytestring(std::move(collected->entries)));
    webkit_user_message_send_reply(to.message, webkit_user_message_new(kRepliesMessage, reply));
    g_object_unref(to.message);
  } else {
    FrameHead head;
    head.kind = kAnswerFrame;
    head.a = number;
    head.b = collected->document;
    head.c = numbered ? document_ : 0;
    auto connection = to.connection.lock();
    if (connection && connection->socket->send(head, collected->entries)) return;
    if (connection) drop(connection);
    send_message(head.b, head.c, number, std::move(collected->entries));
  }
}

void BridgeChannel::deliver_event(std::string delivery) { queue(0, event_entry(delivery)); }

void BridgeChannel::queue(guint64 document, std::string entry) {
  if (view_ == nullptr) return;
  // While an answer waits, it takes the events and its own document's replies, in order.
  if (collected_ && (document == 0 || document == collected_->document)) {
    collected_->add(entry);
    return;
  }
  outgoing_.push_back({document, std::move(entry)});
  if (flush_posted_) return;
  flush_posted_ = true;
  std::weak_ptr<BridgeChannel> self = weak_from_this();
  loop_->post([self] {
    if (auto channel = self.lock()) {
      channel->flush_posted_ = false;
      channel->flush();
    }
  });
}

// One message per run of events or of one document's replies: the extension drops replies for
// a document that is gone, and must not drop events with them.
void BridgeChannel::flush() {
  std::vector<Outgoing> outgoing = std::move(outgoing_);
  outgoing_.clear();
  if (view_ == nullptr) return;
  std::size_t at = 0;
  while (at < outgoing.size()) {
    const guint64 document = outgoing[at].document;
    std::string entries = "[";
    for (bool first = true; at < outgoing.size() && outgoing[at].document == document; ++at, first = false) {
      if (!first) entries += ',';
      entries += outgoing[at].entry;
    }
    entries += ']';
    send_page(document, std::move(entries));
  }
}

// Replies to the socket their document's calls came on, events to the one the latest calls came
// on; as a message (to the page the view shows) when there is none.
void BridgeChannel::send_page(guint64 replies_for, std::string entries) {
  const guint64 number = ++sent_;
  std::shared_ptr<Connection> to;
  if (replies_for == 0) {
    to = latest_.lock();
  } else {
    for (const auto& connection : connections_)
      if (connection->document == replies_for) to = connection;
  }
  if (to) {
    FrameHead head;
    head.kind = kPageFrame;
    head.a = replies_for;
    head.b = document_;
    head.c = number;
    if (to->socket->send(head, entries)) return;
    drop(to);
  }
  send_message(replies_for, document_, number, std::move(entries));
}

void BridgeChannel::send_message(guint64 replies_for, guint64 numbered_for, guint64 number, std::string entries) {
  if (view_ == nullptr) return;
  GVariant* parameters = g_variant_new("(ttt@ay)", replies_for, numbered_for, number, bytestring(std::move(entries)));
  webkit_web_view_send_message_to_page(view_, webkit_user_message_new(kPageMessage, parameters), nullptr, nullptr,
                                       nullptr);
}

}  // namespace dornix::shell::gtk
