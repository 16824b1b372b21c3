#pragma once
// Cuts a child's output stream into lines. A line is handed over without its line feed (a
// carriage return stays). A line longer than the bound is handed over once, cut at the bound
// where a character ends, and the rest of it up to its line feed is dropped: what it holds
// can never read as a line of its own.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace dornix::platform {

inline constexpr std::size_t kMaxLineBytes = 1024 * 1024;

// The length of `bytes` without a UTF-8 sequence that the end cuts short; bytes that are not
// UTF-8 are left as they are.
std::size_t utf8_complete_prefix(const std::uint8_t* bytes, std::size_t size);

class OutputLines {
 public:
  using Deliver = std::function<void(std::vector<std::uint8_t> line)>;
  explicit OutputLines(Deliver deliver, std::size_t max_line_bytes = kMaxLineBytes)
      : deliver_(std::move(deliver)), max_(max_line_bytes) {}

  void feed(const std::uint8_t* data, std::size_t size);
  // The end of the stream: a last line without its line feed still counts.
  void finish();

 private:
  void deliver();

  Deliver deliver_;
  std::size_t max_;
  std::vector<std::uint8_t> pending_;
  bool dropping_ = false;  // inside an overlong line that has been handed over already
};

}  // namespace dornix::platform
