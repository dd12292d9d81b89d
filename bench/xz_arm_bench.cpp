// The ARM benchmark's harness: one .xz stream decoded by one decoder, in one call, for counting
// guest instructions under qemu-arm (bench/arm_bench.py runs it).
//
//   xz_arm_bench ours|liblzma|none IN.xz OUT SIZE
//
// Every mode reads IN whole, takes an output room of SIZE bytes and writes SIZE bytes to OUT;
// "none" decodes nothing, so its count is the harness's own cost, taken off the others. "ours"
// is the image's decoder built with the image's flags, run as the image runs it: the
// single-call entry, the output room as dictionary, the records in a 64 KiB arena. "liblzma"
// is liblzma's single-call decoder.
#include <fcntl.h>
#include <lzma.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "decompress/xz/xz_decompress.h"
#include "include/arena.h"
#include "include/startup_state.h"

namespace {

alignas(8) uint8_t arena_memory[ARENA_SIZE];

void report_error(const char* message) { fprintf(stderr, "xz_arm_bench: %s\n", message); }

bool read_whole(const char* path, uint8_t** data, size_t* size) {
  const int fd = open(path, O_RDONLY);
  if (fd < 0) {
    return false;
  }
  const off_t length = lseek(fd, 0, SEEK_END);
  *data = static_cast<uint8_t*>(malloc(length > 0 ? static_cast<size_t>(length) : 1));
  size_t done = 0;
  if (length < 0 || *data == nullptr || lseek(fd, 0, SEEK_SET) != 0) {
    close(fd);
    return false;
  }
  while (done < static_cast<size_t>(length)) {
    const ssize_t n =
        pread(fd, *data + done, static_cast<size_t>(length) - done, static_cast<off_t>(done));
    if (n <= 0) {
      close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
  *size = done;
  return true;
}

bool write_whole(const char* path, const uint8_t* data, size_t size) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    return false;
  }
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) {
      close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return close(fd) == 0;
}

bool decode_ours(const uint8_t* in, size_t in_size, uint8_t* out, size_t out_size) {
  arena_start = reinterpret_cast<uintptr_t>(arena_memory);
  arena_end = arena_start + sizeof(arena_memory);
  arena_cursor = 0;
  arena_live_count = 0;
  return xz_decompress_image(in, static_cast<uint32_t>(in_size), out,
                             static_cast<uint32_t>(out_size), report_error) == 0;
}

bool decode_liblzma(const uint8_t* in, size_t in_size, uint8_t* out, size_t out_size) {
  uint64_t memory_limit = UINT64_MAX;
  size_t in_pos = 0;
  size_t out_pos = 0;
  const lzma_ret r = lzma_stream_buffer_decode(&memory_limit, 0, nullptr, in, &in_pos, in_size, out,
                                               &out_pos, out_size);
  if (r != LZMA_OK || out_pos != out_size) {
    fprintf(stderr, "xz_arm_bench: liblzma: result %d, %zu bytes\n", static_cast<int>(r), out_pos);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: xz_arm_bench ours|liblzma|none IN.xz OUT SIZE\n");
    return 2;
  }
  const char* mode = argv[1];
  const size_t out_size = strtoul(argv[4], nullptr, 0);
  uint8_t* in = nullptr;
  size_t in_size = 0;
  if (!read_whole(argv[2], &in, &in_size)) {
    fprintf(stderr, "xz_arm_bench: cannot read %s\n", argv[2]);
    return 1;
  }
  uint8_t* out = static_cast<uint8_t*>(calloc(out_size > 0 ? out_size : 1, 1));
  if (out == nullptr) {
    return 1;
  }
  bool ok = true;
  if (strcmp(mode, "ours") == 0) {
    ok = decode_ours(in, in_size, out, out_size);
  } else if (strcmp(mode, "liblzma") == 0) {
    ok = decode_liblzma(in, in_size, out, out_size);
  } else if (strcmp(mode, "none") != 0) {
    fprintf(stderr, "xz_arm_bench: unknown mode %s\n", mode);
    return 2;
  }
  if (!ok) {
    return 1;
  }
  if (!write_whole(argv[3], out, out_size)) {
    fprintf(stderr, "xz_arm_bench: cannot write %s\n", argv[3]);
    return 1;
  }
  return 0;
}
