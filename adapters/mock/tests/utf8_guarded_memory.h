// Test memory that a scan cannot read past unnoticed: a readable stretch
// between two pages that cannot be read at all, so that a read outside a
// buffer placed flush against either end stops the test with a fault
// instead of passing by luck. One form per system call set; where the
// mapping fails, `ready` is false and the caller skips.
#pragma once

#include <cstddef>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace vorpel::test {

class GuardedMemory {
 public:
  // At least `size` readable bytes, rounded up to whole pages.
  explicit GuardedMemory(std::size_t size) {
    page_ = page_size();
    readable_ = (size + page_ - 1) / page_ * page_;
    total_ = readable_ + 2 * page_;
    base_ = map(total_);
    if (base_ == nullptr) return;
    ready_ = forbid(base_, page_) && forbid(base_ + page_ + readable_, page_);
  }
  ~GuardedMemory() {
    if (base_ != nullptr) unmap(base_, total_);
  }
  GuardedMemory(const GuardedMemory&) = delete;
  GuardedMemory& operator=(const GuardedMemory&) = delete;

  bool ready() const { return ready_; }
  // The first readable byte, right after a page that cannot be read.
  unsigned char* begin() const { return base_ + page_; }
  // One past the last readable byte, right before a page that cannot be read.
  unsigned char* end() const { return base_ + page_ + readable_; }

 private:
#if defined(_WIN32)
  static std::size_t page_size() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
  }
  static unsigned char* map(std::size_t size) {
    return static_cast<unsigned char*>(VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  }
  static bool forbid(unsigned char* at, std::size_t size) {
    DWORD before = 0;
    return VirtualProtect(at, size, PAGE_NOACCESS, &before) != 0;
  }
  static void unmap(unsigned char* at, std::size_t) { VirtualFree(at, 0, MEM_RELEASE); }
#else
  static std::size_t page_size() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }
  static unsigned char* map(std::size_t size) {
    void* at = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return at == MAP_FAILED ? nullptr : static_cast<unsigned char*>(at);
  }
  static bool forbid(unsigned char* at, std::size_t size) { return mprotect(at, size, PROT_NONE) == 0; }
  static void unmap(unsigned char* at, std::size_t size) { munmap(at, size); }
#endif

  std::size_t page_ = 0;
  std::size_t readable_ = 0;
  std::size_t total_ = 0;
  unsigned char* base_ = nullptr;
  bool ready_ = false;
};

}  // namespace vorpel::test
