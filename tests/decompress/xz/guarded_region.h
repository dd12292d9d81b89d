// Memory that faults or shows a change just outside it: for the decoder's tests and the replay
// of the fuzzer's inputs, so that a read or write past an input or an output room is seen.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

namespace xz_test {

// `size` usable bytes that end `tail` bytes before an inaccessible page. The tail and the
// canary_size bytes before the region hold a canary: a write just outside the region, which the
// page alone sees only where the region ends on a page boundary, changes it. A region that
// cannot be mapped stops the program: no test can go on without it.
class guarded_region {
 public:
  static constexpr size_t canary_size = 16;

  explicit guarded_region(size_t size, size_t tail = 0) : size_(size), tail_(tail) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t data_pages = (canary_size + size + tail + page - 1) / page;
    map_size_ = (data_pages + 1) * page;
    map_ = mmap(nullptr, map_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map_ == MAP_FAILED) {
      perror("guarded_region: mmap");
      abort();
    }
    uint8_t* guard = static_cast<uint8_t*>(map_) + data_pages * page;
    if (mprotect(guard, page, PROT_NONE) != 0) {
      perror("guarded_region: mprotect");
      abort();
    }
    data_ = guard - tail - size;
    for (size_t i = 0; i < canary_size; ++i) {
      head()[i] = canary_byte(i);
    }
    for (size_t i = 0; i < tail; ++i) {
      data_[size + i] = canary_byte(i);
    }
  }
  ~guarded_region() { munmap(map_, map_size_); }
  guarded_region(const guarded_region&) = delete;
  guarded_region& operator=(const guarded_region&) = delete;

  uint8_t* data() { return data_; }
  uint32_t size() const { return static_cast<uint32_t>(size_); }

  bool canaries_intact() const {
    for (size_t i = 0; i < canary_size; ++i) {
      if (head()[i] != canary_byte(i)) {
        return false;
      }
    }
    for (size_t i = 0; i < tail_; ++i) {
      if (data_[size_ + i] != canary_byte(i)) {
        return false;
      }
    }
    return true;
  }

 private:
  static uint8_t canary_byte(size_t i) { return static_cast<uint8_t>(0x5A ^ (i * 0x3B)); }
  uint8_t* head() const { return data_ - canary_size; }

  size_t size_;
  size_t tail_;
  size_t map_size_;
  void* map_;
  uint8_t* data_;
};

}  // namespace xz_test
