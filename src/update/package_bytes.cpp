/*
 * Moves a package's buffer between owners and appends arriving bytes, asking grow_to for room only
 * when the free capacity is too small. A moved-from object is left empty, so its destructor has
 * nothing to free.
 */
#include "update/package_bytes.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

namespace dornix::update {

PackageBytes::PackageBytes(PackageBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      reserved_(std::exchange(other.reserved_, 0)) {}

PackageBytes& PackageBytes::operator=(PackageBytes&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    reserved_ = std::exchange(other.reserved_, 0);
  }
  return *this;
}

PackageBytes::~PackageBytes() { release(); }

base::Expected<void> PackageBytes::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  // size_ never exceeds capacity_, so this subtraction cannot wrap, while size_ + bytes.size()
  // could.
  if (bytes.size() > capacity_ - size_) {
    if (bytes.size() > SIZE_MAX - size_) return base::Error{"the package is too large for this system"};
    const std::size_t needed = size_ + bytes.size();
    // Room ahead in steps that grow with the package, none larger than a small constant.
    constexpr std::size_t kLeast = std::size_t{1} << 20, kMost = std::size_t{16} << 20;
    // An eighth of what is held, kept between 1 MiB and 16 MiB: 40 MiB held gives 5 MiB ahead.
    const std::size_t ahead = std::clamp(size_ / 8, kLeast, kMost);
    // Without room ahead the exact need is tried; if that fails too, the bytes already held stay
    // as they were.
    if (!(needed <= SIZE_MAX - ahead && grow_to(needed + ahead)) && !grow_to(needed))
      return base::Error{"there is no memory left for the package's " + std::to_string(needed) + " bytes"};
  }
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
  return {};
}

}  // namespace dornix::update
