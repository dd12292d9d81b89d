// xz_replay LIST: decodes every file that LIST names (one path a line) as the fuzzer decodes its
// inputs, with the input and each output room ending at a guard page, and prints one line per
// input and room: the path, the room, the status, the positions reached and a digest of the
// whole room (which holds what was written even where the decode failed). Built in both trees,
// so that the ARM decoder under qemu-arm can be held to the host's results line by line: in the
// ARM tree from the image's own objects and memory routines, as the image runs them.
// A write just outside a room or an arena left in use prints a FAULT line and makes the exit
// status 1; a read or write past a guard page ends the program on its signal.
#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "decompress/xz/crc32.h"
#include "decompress/xz/xz_status_name.h"
#include "decompress/xz/xz_stream.h"
#include "include/arena.h"
#include "include/startup_state.h"
#include "tests/decompress/xz/guarded_region.h"
#include "tests/support/test_data.h"

namespace {

using xz_test::guarded_region;

alignas(8) uint8_t arena_memory[ARENA_SIZE];

struct decode_result {
  xz_status status;
  uint32_t in_pos;
  uint32_t out_pos;
  int32_t live_after;  // arena blocks still live after the decoder was released
};

// One single-call decode through the container, in a fresh arena of the image's size.
decode_result decode(const uint8_t* in, uint32_t in_size, uint8_t* out, uint32_t out_size) {
  arena_start = reinterpret_cast<uintptr_t>(arena_memory);
  arena_end = arena_start + sizeof(arena_memory);
  arena_cursor = 0;
  arena_live_count = 0;
  crc32_build_table();
  xz_stream_state* s = xz_stream_new(XZ_MODE_SINGLE_CALL, 0);
  if (s == nullptr) {
    return {XZ_STATUS_NO_MEMORY, 0, 0, arena_live_count};
  }
  xz_io_buffers b{in, 0, in_size, out, 0, out_size};
  const xz_status status = xz_stream_decode(s, &b);
  xz_stream_release(s);
  return {status, b.in_pos, b.out_pos, arena_live_count};
}

// The fuzzer's two rooms: a large one, and one that follows the input's size. The second ends
// a few bytes before its guard page, behind a canary, so rooms also end inside a word.
struct room_shape {
  uint32_t size;
  uint32_t tail;
};

constexpr uint32_t large_room = 256 * 1024;

room_shape small_room(uint32_t input_size) { return {input_size % 4096, input_size % 4}; }

// FNV-1a: independent of the decoder's own CRC-32 code, which has a path of its own on ARM.
uint32_t digest(const uint8_t* bytes, uint32_t size) {
  uint32_t hash = 2166136261u;
  for (uint32_t i = 0; i < size; ++i) {
    hash = (hash ^ bytes[i]) * 16777619u;
  }
  return hash;
}

// Decodes the input into one room; false on a fault outside the decoder's status.
bool replay_room(const std::string& path, guarded_region& in, room_shape shape) {
  guarded_region out(shape.size, shape.tail);
  const decode_result r = decode(in.data(), in.size(), out.data(), shape.size);
  printf("%s room %u %s in %u out %u digest %08x\n", path.c_str(), shape.size,
         xz_status_name(r.status), r.in_pos, r.out_pos, digest(out.data(), shape.size));
  bool sound = true;
  if (!out.canaries_intact()) {
    printf("FAULT %s room %u: written outside the room\n", path.c_str(), shape.size);
    sound = false;
  }
  if (r.live_after != 0) {
    printf("FAULT %s room %u: %d arena blocks left in use\n", path.c_str(), shape.size,
           r.live_after);
    sound = false;
  }
  fflush(stdout);
  return sound;
}

bool replay_file(const std::string& path) {
  const std::vector<uint8_t> data = test_support::read_file_bytes(path);
  guarded_region in(data.size());
  std::copy(data.begin(), data.end(), in.data());
  const bool large = replay_room(path, in, {large_room, 0});
  const bool small = replay_room(path, in, small_room(in.size()));
  return large && small;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s LIST (one input path a line)\n", argv[0]);
    return 2;
  }
  std::ifstream list(argv[1]);
  if (!list.good()) {
    fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
    return 2;
  }
  bool sound = true;
  for (std::string path; std::getline(list, path);) {
    if (!path.empty() && !replay_file(path)) {
      sound = false;
    }
  }
  return sound ? 0 : 1;
}
