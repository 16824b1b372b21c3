/*
 * Splits a byte stream that arrives in chunks of any size into lines. feed gathers bytes in
 * pending_ until a line feed or the bound is reached, and deliver passes them to the callback.
 * Both pending_ and dropping_ last between calls, so a line or a dropped tail may span several
 * chunks; finish must come last to flush an unended line.
 */
#include "platform/output_lines.hpp"

#include <algorithm>

namespace dornix::platform {

std::size_t utf8_complete_prefix(const std::uint8_t* bytes, std::size_t size) {
  // Look back over at most three continuation bytes for the lead byte of the last sequence.
  std::size_t lead = size;
  for (std::size_t back = 1; back <= 4 && back <= size; ++back) {
    if ((bytes[size - back] & 0xC0) != 0x80) {
      lead = size - back;
      break;
    }
  }
  if (lead == size) return size;  // no lead byte close enough: not UTF-8, left alone
  const std::uint8_t b = bytes[lead];
  std::size_t need = 1;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 3;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 4;
  }
  // With 41 E2 82, lead is 1 and need is 3; only 2 bytes are there, so the result is 1.
  return size - lead < need ? lead : size;
}

void OutputLines::feed(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t* end = data + size;
  while (data < end) {
    const std::uint8_t* lf = std::find(data, end, std::uint8_t{'\n'});
    if (dropping_) {
      if (lf == end) return;
      dropping_ = false;
      data = lf + 1;
      continue;
    }
    // pending_ never stays above max_ between rounds, so this cannot wrap below zero.
    const std::size_t room = max_ - pending_.size();
    const std::size_t take = std::min(static_cast<std::size_t>(lf - data), room);
    pending_.insert(pending_.end(), data, data + take);
    data += take;
    if (data < end && *data == '\n') {
      ++data;
      deliver();
    } else if (pending_.size() >= max_) {
      pending_.resize(utf8_complete_prefix(pending_.data(), pending_.size()));
      deliver();
      dropping_ = true;
    }
  }
}

void OutputLines::finish() {
  if (!dropping_ && !pending_.empty()) deliver();
  dropping_ = false;
}

void OutputLines::deliver() {
  std::vector<std::uint8_t> line;
  // The swap leaves pending_ empty before the callback runs.
  line.swap(pending_);
  deliver_(std::move(line));
}

}  // namespace dornix::platform
