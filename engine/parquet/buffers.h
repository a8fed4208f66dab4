// Large buffers that a file's columns or bytes are written into.
//
// The first write to a page the process has just received from the kernel is a
// page fault, and on a virtual machine with shadow paging each costs several
// microseconds: filling a fresh 200 MB buffer in 4 KiB pages took over a second
// here, against some 30 ms in 2 MiB pages. So a buffer of at least one huge
// page is reserved whole and marked for transparent huge pages before anything
// touches it (madvise(2), MADV_HUGEPAGE). It is a hint: where the kernel offers
// no huge pages the buffer works as before, and the bytes are the same.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace korvanis::parquet {

inline constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Marks the whole huge pages inside [p, p + bytes) for transparent huge pages.
inline void advise_huge_pages(const void* p, std::size_t bytes) {
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHugePage - 1);
  if (bytes < kHugePage || last <= first) return;
  // Only a hint; a kernel without the advice refuses it and nothing changes.
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// Reserves room for `n` elements; a new allocation large enough is advised
// before its first touch.
template <class T>
void reserve_buffer(std::vector<T>& v, std::size_t n) {
  if (n <= v.capacity()) return;
  v.reserve(n);
  advise_huge_pages(v.data(), v.capacity() * sizeof(T));
}

inline void reserve_buffer(std::string& s, std::size_t n) {
  if (n <= s.capacity()) return;
  s.reserve(n);
  advise_huge_pages(s.data(), s.capacity());
}

}  // namespace korvanis::parquet
