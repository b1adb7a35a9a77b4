/*
 * Grows large strings with their new pages already mapped, so that filling them does not fault
 * page by page. append_mapped() picks the capacity, reserve_mapped() allocates, and
 * map_for_writing() asks the kernel for the pages.
 */
#include "base/pages.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace vorn {

namespace {

std::uintptr_t page_size() {
    static const std::uintptr_t size = [] {
        const long s = ::sysconf(_SC_PAGESIZE);
        return s > 0 ? static_cast<std::uintptr_t>(s) : std::uintptr_t{4096};
    }();
    return size;
}

}  // namespace

void map_for_writing(void* p, std::size_t n) {
    if (n < kMappedAheadBytes) return;
    const std::uintptr_t page = page_size();
    // madvise needs an aligned start, so only whole pages inside the range count: with 4096-byte
    // pages, 5000 to 21000 becomes 8192 to 20480.
    const auto begin = (reinterpret_cast<std::uintptr_t>(p) + page - 1) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(page - 1);
    if (end <= begin) return;
    // Before Linux 5.14 this is EINVAL and the pages fault in as they are written.
    (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

void reserve_mapped(std::string& s, std::size_t capacity) {
    if (capacity <= s.capacity()) return;
    s.reserve(capacity);
    map_for_writing(s.data() + s.size(), s.capacity() - s.size());
}

void append_mapped(std::string& s, std::string_view bytes) {
    const std::size_t need = s.size() + bytes.size();
    // At least doubling keeps repeated small appends from copying the string each time. Growth
    // moves the storage, so `bytes` must not point into `s`.
    if (need > s.capacity()) reserve_mapped(s, std::max(need, 2 * s.capacity()));
    s.append(bytes);
}

}  // namespace vorn
