// xzdec IN OUT [--room BYTES]: decodes one .xz file with the boot image's decoder in a single
// call and writes the result to OUT. On failure it prints the decoder's message and status and
// leaves OUT untouched.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "decompress/xz/crc32.h"
#include "decompress/xz/xz_decompress.h"
#include "decompress/xz/xz_status_name.h"
#include "decompress/xz/xz_stream.h"
#include "include/arena.h"

namespace {

constexpr uint32_t arena_bytes = 64 * 1024;
// Without --room and without a readable index: room enough for any kernel.
constexpr uint64_t fallback_room = 1ull << 30;
alignas(8) uint8_t arena_memory[arena_bytes];

// On failure errno says why.
bool read_file(const char* path, std::vector<uint8_t>* data) {
  FILE* f = fopen(path, "rb");
  if (f == nullptr) {
    return false;
  }
  uint8_t chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0) {
    data->insert(data->end(), chunk, chunk + n);
  }
  const bool ok = ferror(f) == 0;
  const int saved = errno;
  fclose(f);
  errno = saved;
  return ok;
}

// On failure errno says why; OUT is untouched.
bool write_file(const std::string& path, const uint8_t* data, size_t size) {
  const std::string temporary = path + ".xzdec-tmp";
  FILE* f = fopen(temporary.c_str(), "wb");
  if (f == nullptr) {
    return false;
  }
  bool ok = (size == 0 || fwrite(data, 1, size, f) == size);
  int saved = errno;
  if (fclose(f) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok) {
    if (rename(temporary.c_str(), path.c_str()) == 0) {
      return true;
    }
    saved = errno;
  }
  remove(temporary.c_str());
  errno = saved;
  return false;
}

// Refuses, before reading anything, what would read without end or destroy an input: a
// non-regular IN, an OUT that is IN itself, an OUT that exists and is not a regular file.
bool check_paths(const char* in, const char* out) {
  struct stat in_stat;
  if (stat(in, &in_stat) != 0) {
    fprintf(stderr, "xzdec: cannot read %s: %s\n", in, strerror(errno));
    return false;
  }
  if (!S_ISREG(in_stat.st_mode)) {
    fprintf(stderr, "xzdec: cannot read %s: not a regular file\n", in);
    return false;
  }
  struct stat out_stat;
  if (stat(out, &out_stat) != 0) {
    if (errno == ENOENT) {
      return true;
    }
    fprintf(stderr, "xzdec: cannot write %s: %s\n", out, strerror(errno));
    return false;
  }
  if (out_stat.st_dev == in_stat.st_dev && out_stat.st_ino == in_stat.st_ino) {
    fprintf(stderr, "xzdec: %s is the input itself: writing it would replace the input\n", out);
    return false;
  }
  if (!S_ISREG(out_stat.st_mode)) {
    fprintf(stderr, "xzdec: cannot write %s: not a regular file\n", out);
    return false;
  }
  return true;
}

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bool read_varint(const std::vector<uint8_t>& d, size_t* at, size_t end, uint64_t* value) {
  *value = 0;
  for (int shift = 0; shift < 63 && *at < end; shift += 7) {
    const uint8_t byte = d[(*at)++];
    *value |= static_cast<uint64_t>(byte & 0x7F) << shift;
    if (byte < 0x80) {
      return true;
    }
  }
  return false;
}

// The uncompressed size that the stream's index declares, when the file ends in a footer.
bool indexed_size(const std::vector<uint8_t>& d, uint64_t* size) {
  if (d.size() < 24 || d[d.size() - 2] != 0x59 || d[d.size() - 1] != 0x5A) {
    return false;
  }
  const uint64_t backward = (static_cast<uint64_t>(le32(&d[d.size() - 8])) + 1) * 4;
  if (backward > d.size() - 24) {
    return false;
  }
  const size_t end = d.size() - 12 - 4;
  size_t at = d.size() - 12 - backward;
  uint64_t count = 0;
  if (d[at++] != 0 || !read_varint(d, &at, end, &count)) {
    return false;
  }
  *size = 0;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t unpadded = 0;
    uint64_t uncompressed = 0;
    if (!read_varint(d, &at, end, &unpadded) || !read_varint(d, &at, end, &uncompressed)) {
      return false;
    }
    *size += uncompressed;
  }
  return true;
}

int usage() {
  fprintf(stderr, "usage: xzdec IN OUT [--room BYTES]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    return usage();
  }
  bool room_given = false;
  uint64_t room = 0;
  if (argc == 5) {
    char* end = nullptr;
    room = strtoull(argv[4], &end, 0);
    if (strcmp(argv[3], "--room") != 0 || end == argv[4] || *end != '\0' || room > UINT32_MAX) {
      return usage();
    }
    room_given = true;
  }
  if (!check_paths(argv[1], argv[2])) {
    return 1;
  }
  std::vector<uint8_t> input;
  if (!read_file(argv[1], &input)) {
    fprintf(stderr, "xzdec: cannot read %s: %s\n", argv[1], strerror(errno));
    return 1;
  }
  if (input.size() > UINT32_MAX) {
    fprintf(stderr, "xzdec: %s is too large\n", argv[1]);
    return 1;
  }
  if (!room_given && (!indexed_size(input, &room) || room > UINT32_MAX)) {
    room = fallback_room;
  }
  // The room is mapped rather than allocated: untouched pages of a generous room cost nothing.
  const size_t mapped = room > 0 ? room : 1;
  void* map = mmap(nullptr, mapped, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (map == MAP_FAILED) {
    fprintf(stderr, "xzdec: cannot map %llu bytes of output\n",
            static_cast<unsigned long long>(room));
    return 1;
  }
  auto* output = static_cast<uint8_t*>(map);

  arena_start = reinterpret_cast<uintptr_t>(arena_memory);
  arena_end = arena_start + arena_bytes;
  // The entry's own steps, with the status and the decoded length kept.
  crc32_build_table();
  xz_stream_state* s = xz_stream_new(XZ_MODE_SINGLE_CALL, 0);
  xz_status status = XZ_STATUS_NO_MEMORY;
  // The decoder is never handed a null input, not even an empty one.
  static const uint8_t no_input = 0;
  const uint8_t* in = input.empty() ? &no_input : input.data();
  xz_io_buffers b{in,     0, static_cast<uint32_t>(input.size()),
                  output, 0, static_cast<uint32_t>(room)};
  if (s != nullptr) {
    status = xz_stream_decode(s, &b);
    xz_stream_release(s);
  }
  if (status != XZ_STATUS_DONE) {
    const char* message = s == nullptr ? xz_message_no_memory : xz_status_message(status);
    fprintf(stderr, "xzdec: %s: %s (%s)\n", argv[1], message, xz_status_name(status));
    return 1;
  }
  if (!write_file(argv[2], output, b.out_pos)) {
    fprintf(stderr, "xzdec: cannot write %s: %s\n", argv[2], strerror(errno));
    return 1;
  }
  return 0;
}
