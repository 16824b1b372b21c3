#include <windows.h>

#include <cstring>

#include "update/package_bytes.hpp"

namespace dornix::update {

namespace {

constexpr std::size_t kGranule = std::size_t{64} << 10;  // the system's allocation granularity

std::size_t round_to_granules(std::size_t bytes) { return (bytes + kGranule - 1) / kGranule * kGranule; }

}  // namespace

// Address space is reserved once and committed as the bytes arrive, so the commit charge
// follows them. Only a package that outgrows its reservation (none could be had, or the size
// was not announced) moves to a larger one.
bool PackageBytes::grow_to(std::size_t bytes) noexcept {
  if (bytes <= capacity_) return true;
  if (bytes > SIZE_MAX - kGranule) return false;
  const std::size_t wanted = round_to_granules(bytes);
  if (data_ != nullptr && bytes <= reserved_) {
    const std::size_t to = wanted < reserved_ ? wanted : reserved_;
    if (VirtualAlloc(data_ + capacity_, to - capacity_, MEM_COMMIT, PAGE_READWRITE) == nullptr) return false;
    capacity_ = to;
    return true;
  }
  const std::size_t room = reserved_ > SIZE_MAX / 2 || wanted > reserved_ * 2 ? wanted : reserved_ * 2;
  auto* at = static_cast<std::uint8_t*>(VirtualAlloc(nullptr, room, MEM_RESERVE, PAGE_READWRITE));
  if (at == nullptr) return false;
  if (VirtualAlloc(at, wanted, MEM_COMMIT, PAGE_READWRITE) == nullptr) {
    VirtualFree(at, 0, MEM_RELEASE);
    return false;
  }
  if (size_ > 0) std::memcpy(at, data_, size_);
  if (data_ != nullptr) VirtualFree(data_, 0, MEM_RELEASE);
  data_ = at;
  capacity_ = wanted;
  reserved_ = room;
  return true;
}

void PackageBytes::reserve(std::uint64_t bytes) noexcept {
  if (data_ != nullptr || bytes == 0 || bytes > SIZE_MAX - kGranule) return;
  const std::size_t room = round_to_granules(static_cast<std::size_t>(bytes));
  if (auto* at = static_cast<std::uint8_t*>(VirtualAlloc(nullptr, room, MEM_RESERVE, PAGE_READWRITE))) {
    data_ = at;
    reserved_ = room;
  }
}

void PackageBytes::release() noexcept {
  if (data_ != nullptr) VirtualFree(data_, 0, MEM_RELEASE);
  data_ = nullptr;
  size_ = capacity_ = reserved_ = 0;
}

}  // namespace dornix::update
