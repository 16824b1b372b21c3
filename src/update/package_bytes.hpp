#pragma once
// A downloaded package's bytes, in one piece for the signature check and the unpack. It grows
// without being copied: address space is taken ahead, memory only as the bytes are written, so
// what is held stays within a step of what has arrived, whatever size was announced and
// whether or not the room for it could be had.
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/expected.hpp"

namespace dornix::update {

class PackageBytes {
 public:
  PackageBytes() = default;
  PackageBytes(const PackageBytes&) = delete;
  PackageBytes& operator=(const PackageBytes&) = delete;
  PackageBytes(PackageBytes&& other) noexcept;
  PackageBytes& operator=(PackageBytes&& other) noexcept;
  ~PackageBytes();

  // Room for `bytes` in all where the system gives it; without it the bytes grow in steps.
  void reserve(std::uint64_t bytes) noexcept;
  // An error only when no room is left for them.
  base::Expected<void> append(std::span<const std::uint8_t> bytes);

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // What can be written without growing; memory backs only the pages written.
  std::size_t capacity() const { return capacity_; }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  operator std::span<const std::uint8_t>() const { return bytes(); }  // NOLINT: passed where a span is taken

 private:
  // Each system's own: room for `bytes` in all, without copying what is held where it can.
  bool grow_to(std::size_t bytes) noexcept;
  void release() noexcept;

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t reserved_ = 0;  // Windows: the address space held, of which capacity_ is committed
};

}  // namespace dornix::update
