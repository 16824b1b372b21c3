#include <sys/mman.h>
#include <unistd.h>

#include "update/package_bytes.hpp"

namespace dornix::update {

namespace {

std::size_t round_to_pages(std::size_t bytes) {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

// Huge pages where the system allows them: one fault per 2 MiB of the bytes as they arrive
// instead of one per page. Nothing is touched ahead of the data. The whole mapping, so that it
// stays one piece the kernel can move.
void advise_huge_pages(void* data, std::size_t size) {
#ifdef MADV_HUGEPAGE
  ::madvise(data, size, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace

// A mapping of its own, moved by the kernel when it grows: its pages change places, not
// their contents, so no second copy is ever held.
bool PackageBytes::grow_to(std::size_t bytes) noexcept {
  if (bytes <= capacity_) return true;
  if (bytes > SIZE_MAX - (std::size_t{1} << 21)) return false;
  const std::size_t size = round_to_pages(bytes);
  void* at = data_ == nullptr
                 ? ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)
                 : ::mremap(data_, capacity_, size, MREMAP_MAYMOVE);
  if (at == MAP_FAILED) return false;
  data_ = static_cast<std::uint8_t*>(at);
  capacity_ = size;
  advise_huge_pages(data_, capacity_);
  return true;
}

void PackageBytes::reserve(std::uint64_t bytes) noexcept {
  if (bytes <= SIZE_MAX) (void)grow_to(static_cast<std::size_t>(bytes));
}

void PackageBytes::release() noexcept {
  if (data_ != nullptr) ::munmap(data_, capacity_);
  data_ = nullptr;
  size_ = capacity_ = reserved_ = 0;
}

}  // namespace dornix::update
