#pragma once
// One end of the page bridge's socket between the web view and its extension: frames of a
// FrameHead and a body, written and read without ever blocking the thread of the default GLib
// main context, which both ends run. Header only: the extension is a small module of its own.
//
// The socket is a private pair made by the web view's side; one end travels to the extension
// in a message's descriptor list, so only that web process holds it. A frame goes out whole and
// in order, whatever the socket takes at once; what the peer sends is handed over one frame at
// a time. The callbacks may destroy the socket. Once the socket ended, the frames it never got
// wholly out can be taken back, so that their sender may send them another way.
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/unique_fd.hpp"
#include "shell/ipc/bridge_wire.hpp"

namespace dornix::shell {

// Bytes that own `text`, without a copy: a frame's body as the rest of GLib takes it.
inline GBytes* bytes_owning(std::string text) {
  auto* owned = new std::string(std::move(text));
  return g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
}

struct Frame {
  FrameHead head;
  std::string body;
};

class FrameSocket {
 public:
  using OnFrame = std::function<void(const FrameHead& head, std::string body)>;
  // The peer closed its end, broke the framing or sent a frame above the bound, or a write
  // failed; nothing more arrives and nothing more goes.
  using OnClosed = std::function<void()>;

  // Takes `fd`. Frames whose body exceeds `most_body` bytes close the socket.
  FrameSocket(int fd, std::size_t most_body, OnFrame on_frame, OnClosed on_closed)
      : fd_(fd), most_body_(most_body), on_frame_(std::move(on_frame)), on_closed_(std::move(on_closed)) {
    const int flags = ::fcntl(fd_.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
    ::fcntl(fd_.get(), F_SETFD, FD_CLOEXEC);
    reading_ = g_unix_fd_add(fd_.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                             &FrameSocket::readable, this);
  }
  ~FrameSocket() {
    *alive_ = false;
    stop();
  }
  FrameSocket(const FrameSocket&) = delete;
  FrameSocket& operator=(const FrameSocket&) = delete;

  bool open() const { return fd_ && !broken_; }

  // Queues one frame; false when the socket is closed or a write failed (the frame goes
  // nowhere; the reader reports the end).
  bool send(FrameHead head, std::string_view body) {
    if (!open() || body.size() > kMaxFrameBody) return false;
    head.size = static_cast<std::uint32_t>(body.size());
    if (out_.size() == out_at_) {
      out_.clear();
      out_at_ = 0;
      starts_.clear();
      iovec parts[2] = {{&head, sizeof head}, {const_cast<char*>(body.data()), body.size()}};
      msghdr message{};
      message.msg_iov = parts;
      message.msg_iovlen = body.empty() ? 1 : 2;
      ssize_t sent;
      do sent = ::sendmsg(fd_.get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      while (sent < 0 && errno == EINTR);
      if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        broken();
        return false;
      }
      const std::size_t done = sent < 0 ? 0 : static_cast<std::size_t>(sent);
      if (done == sizeof head + body.size()) return true;
      out_at_ = done;  // the whole frame is kept, for take_unsent
    }
    starts_.push_back(out_.size());
    out_.append(reinterpret_cast<const char*>(&head), sizeof head);
    out_.append(body);
    if (writing_ == 0)
      writing_ = g_unix_fd_add(fd_.get(), static_cast<GIOCondition>(G_IO_OUT | G_IO_HUP | G_IO_ERR),
                               &FrameSocket::writable, this);
    return true;
  }

  // Closes the socket now, without telling, if it is still open. Then, as after its end was
  // told: the frames that never went wholly out (the peer had none of them, or a part it drops),
  // in the order they were sent; each is given once.
  std::vector<Frame> take_unsent() {
    stop();
    std::vector<Frame> unsent;
    for (std::size_t i = 0; i < starts_.size(); ++i) {
      const std::size_t start = starts_[i];
      const std::size_t end = i + 1 < starts_.size() ? starts_[i + 1] : out_.size();
      if (end <= out_at_) continue;
      Frame frame;
      std::memcpy(&frame.head, out_.data() + start, sizeof frame.head);
      frame.body = out_.substr(start + sizeof frame.head, end - start - sizeof frame.head);
      unsent.push_back(std::move(frame));
    }
    out_.clear();
    out_at_ = 0;
    starts_.clear();
    return unsent;
  }

 private:
  static gboolean readable(gint, GIOCondition, gpointer data) {
    auto* self = static_cast<FrameSocket*>(data);
    std::shared_ptr<bool> alive = self->alive_;
    bool ended = false;
    char chunk[65536];
    for (;;) {
      const ssize_t got = ::recv(self->fd_.get(), chunk, sizeof chunk, MSG_DONTWAIT);
      if (got > 0) {
        self->in_.append(chunk, static_cast<std::size_t>(got));
        if (static_cast<std::size_t>(got) < sizeof chunk) break;
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      ended = true;  // the peer's end is closed, or the socket failed
      break;
    }
    // Whole frames first: what the peer sent before it closed still counts.
    std::size_t at = 0;
    while (self->in_.size() - at >= sizeof(FrameHead)) {
      FrameHead head;
      std::memcpy(&head, self->in_.data() + at, sizeof head);
      if (head.size > self->most_body_) {
        ended = true;
        break;
      }
      if (self->in_.size() - at - sizeof head < head.size) break;
      std::string body = self->in_.substr(at + sizeof head, head.size);
      at += sizeof head + head.size;
      self->on_frame_(head, std::move(body));
      if (!*alive) return G_SOURCE_REMOVE;
      if (!self->fd_) break;
    }
    if (self->fd_ && !ended) {
      self->in_.erase(0, at);
      return G_SOURCE_CONTINUE;
    }
    self->reading_ = 0;  // removed by the return below
    self->close_and_tell();
    return G_SOURCE_REMOVE;
  }

  static gboolean writable(gint, GIOCondition, gpointer data) {
    auto* self = static_cast<FrameSocket*>(data);
    while (self->out_at_ < self->out_.size()) {
      const ssize_t sent = ::send(self->fd_.get(), self->out_.data() + self->out_at_, self->out_.size() - self->out_at_,
                                  MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        self->out_at_ += static_cast<std::size_t>(sent);
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
      self->writing_ = 0;
      self->broken();
      return G_SOURCE_REMOVE;
    }
    self->out_.clear();
    self->out_at_ = 0;
    self->starts_.clear();
    self->writing_ = 0;
    return G_SOURCE_REMOVE;
  }

  // A write failed: nothing more goes, and the reader sees the end and reports it once, from
  // the main loop. What did not go out stays for take_unsent.
  void broken() {
    broken_ = true;
    if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
    if (writing_ != 0) g_source_remove(writing_);
    writing_ = 0;
  }

  void stop() {
    if (reading_ != 0) g_source_remove(reading_);
    if (writing_ != 0) g_source_remove(writing_);
    reading_ = writing_ = 0;
    fd_.reset();
  }

  void close_and_tell() {
    stop();
    in_.clear();
    OnClosed tell = std::move(on_closed_);
    if (tell) tell();  // may destroy this socket: nothing after it
  }

  platform::UniqueFd fd_;
  std::size_t most_body_;
  OnFrame on_frame_;
  OnClosed on_closed_;
  guint reading_ = 0, writing_ = 0;
  std::string in_, out_;
  std::size_t out_at_ = 0;           // how much of out_ went out
  std::vector<std::size_t> starts_;  // where each frame in out_ starts
  bool broken_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace dornix::shell
