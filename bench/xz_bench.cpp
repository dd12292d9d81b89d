// Decodes .xz payloads with the image's decoder and with liblzma in one process, runs alternating,
// and prints the median output throughput of each, their ratio and a memcpy of the same size.
//
//   xz_bench [--runs N] [--smoke] NAME=FILE.xz...
//
// Ours runs as in the image: one call of the single-call entry, the output buffer as dictionary,
// the decoder's records in a 64 KiB arena. --smoke decodes each payload once with both and only
// checks that they agree byte for byte (no timing).
#include <lzma.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "decompress/xz/xz_decompress.h"
#include "decompress/xz/xz_stream.h"
#include "include/arena.h"
#include "include/startup_state.h"

namespace {

using bytes = std::vector<uint8_t>;

struct payload {
  std::string name;
  bytes stream;
  bytes reference;  // liblzma's output, which also fixes the output size
};

struct figures {
  double ours_mb_s;
  double liblzma_mb_s;
  double ratio;  // median over the rounds of each round's ours / liblzma
  double memcpy_mb_s;
};

// The arena of the image, 8-byte aligned.
alignas(8) uint8_t arena_memory[ARENA_SIZE];

const char* last_error;

void note_error(const char* message) { last_error = message; }

bool read_file(const char* path, bytes* out) {
  FILE* f = fopen(path, "rb");
  if (f == nullptr) {
    return false;
  }
  uint8_t chunk[1 << 16];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0) {
    out->insert(out->end(), chunk, chunk + n);
  }
  const bool ok = ferror(f) == 0;
  fclose(f);
  return ok;
}

void arena_reset() {
  arena_start = reinterpret_cast<uintptr_t>(arena_memory);
  arena_end = arena_start + sizeof(arena_memory);
  arena_cursor = 0;
  arena_live_count = 0;
}

// The decoder takes all its records when it is created (single call allocates nothing later),
// so the cursor after creation is the high-water mark.
uint32_t arena_high_water() {
  arena_reset();
  xz_stream_state* s = xz_stream_new(XZ_MODE_SINGLE_CALL, 0);
  if (s == nullptr) {
    return 0;
  }
  const uint32_t used = static_cast<uint32_t>(arena_cursor - arena_start);
  xz_stream_release(s);
  return used;
}

bool decode_ours(const payload& p, uint8_t* out) {
  arena_reset();
  last_error = nullptr;
  const int32_t result =
      xz_decompress_image(p.stream.data(), static_cast<uint32_t>(p.stream.size()), out,
                          static_cast<uint32_t>(p.reference.size()), note_error);
  return result == 0 && arena_live_count == 0;
}

bool decode_liblzma(const bytes& stream, uint8_t* out, size_t room, size_t* out_size) {
  uint64_t memory_limit = UINT64_MAX;
  size_t in_pos = 0;
  size_t out_pos = 0;
  const lzma_ret r = lzma_stream_buffer_decode(&memory_limit, 0, nullptr, stream.data(), &in_pos,
                                               stream.size(), out, &out_pos, room);
  *out_size = out_pos;
  return r == LZMA_OK;
}

// liblzma's single-call decoder needs the size up front: grow the room until it fits.
bool make_reference(payload* p) {
  size_t room = p->stream.size() * 4 + 4096;
  for (int attempt = 0; attempt < 8; ++attempt, room *= 4) {
    p->reference.resize(room);
    size_t size = 0;
    if (decode_liblzma(p->stream, p->reference.data(), room, &size) && size < room) {
      p->reference.resize(size);
      return true;
    }
  }
  return false;
}

double now_seconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double megabytes_per_second(size_t size, double seconds) {
  return static_cast<double>(size) / 1e6 / seconds;
}

// One run each of ours, liblzma and memcpy per round, so that drift in the machine's speed
// reaches all three alike, and the ratio is taken within each round. All three write the same
// buffer, touched once before: none pays for page faults or for a placement in memory that
// the others do not share. Each run's output is checked outside the timing.
bool time_payload(const payload& p, int runs, figures* f) {
  const size_t size = p.reference.size();
  bytes out(size, 0xA5);
  std::vector<double> t_ours, t_theirs, t_copy;
  for (int i = 0; i < runs; ++i) {
    double start = now_seconds();
    const bool ours_ok = decode_ours(p, out.data());
    t_ours.push_back(now_seconds() - start);
    if (!ours_ok || out != p.reference) {
      fprintf(stderr, "%s: our decoder failed: %s\n", p.name.c_str(),
              ours_ok ? "wrong output" : last_error);
      return false;
    }
    size_t produced = 0;
    start = now_seconds();
    const bool theirs_ok = decode_liblzma(p.stream, out.data(), size, &produced);
    t_theirs.push_back(now_seconds() - start);
    if (!theirs_ok || produced != size || out != p.reference) {
      fprintf(stderr, "%s: liblzma failed\n", p.name.c_str());
      return false;
    }
    start = now_seconds();
    memcpy(out.data(), p.reference.data(), size);
    t_copy.push_back(now_seconds() - start);
  }
  f->ours_mb_s = megabytes_per_second(size, median(t_ours));
  f->liblzma_mb_s = megabytes_per_second(size, median(t_theirs));
  std::vector<double> ratios;
  for (int i = 0; i < runs; ++i) {
    ratios.push_back(t_theirs[i] / t_ours[i]);
  }
  f->ratio = median(ratios);
  f->memcpy_mb_s = megabytes_per_second(size, median(t_copy));
  return true;
}

// Both decoders once, compared byte for byte; ours must also produce exactly the size.
bool check_agreement(const payload& p) {
  bytes ours(p.reference.size() + 1, 0xA5);
  if (!decode_ours(p, ours.data())) {
    fprintf(stderr, "%s: our decoder failed: %s\n", p.name.c_str(), last_error);
    return false;
  }
  if (ours.back() != 0xA5) {
    fprintf(stderr, "%s: our decoder wrote past its room\n", p.name.c_str());
    return false;
  }
  ours.pop_back();
  if (ours != p.reference) {
    fprintf(stderr, "%s: the decoders' outputs differ\n", p.name.c_str());
    return false;
  }
  printf("%-12s %10zu bytes  decoders agree\n", p.name.c_str(), p.reference.size());
  return true;
}

bool load_payload(const char* argument, payload* p) {
  const char* equals = strchr(argument, '=');
  const char* path = equals != nullptr ? equals + 1 : argument;
  p->name = equals != nullptr ? std::string(argument, equals) : std::string(path);
  if (!read_file(path, &p->stream)) {
    fprintf(stderr, "xz_bench: cannot read %s\n", path);
    return false;
  }
  if (!make_reference(p)) {
    fprintf(stderr, "xz_bench: liblzma cannot decode %s\n", path);
    return false;
  }
  return true;
}

int usage() {
  fprintf(stderr, "usage: xz_bench [--runs N] [--smoke] NAME=FILE.xz...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 15;
  bool smoke = false;
  std::vector<payload> payloads;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--smoke") == 0) {
      smoke = true;
    } else if (strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = atoi(argv[++i]);
    } else if (argv[i][0] == '-') {
      return usage();
    } else {
      payloads.emplace_back();
      if (!load_payload(argv[i], &payloads.back())) {
        return 1;
      }
    }
  }
  if (payloads.empty() || runs < 1) {
    return usage();
  }
  bool ok = true;
  if (smoke) {
    for (const payload& p : payloads) {
      ok = check_agreement(p) && ok;
    }
    return ok ? 0 : 1;
  }
  printf("%-12s %10s %10s %9s %9s %7s %9s\n", "payload", "output", "input", "ours", "liblzma",
         "ratio", "memcpy");
  for (const payload& p : payloads) {
    figures f;
    if (!time_payload(p, runs, &f)) {
      ok = false;
      continue;
    }
    printf("%-12s %10zu %10zu %9.1f %9.1f %7.3f %9.1f\n", p.name.c_str(), p.reference.size(),
           p.stream.size(), f.ours_mb_s, f.liblzma_mb_s, f.ratio, f.memcpy_mb_s);
  }
  printf(
      "(MB/s of output, median of %d rounds of one run each; ratio = median of the rounds'\n"
      " ours / liblzma, so that the machine's drift reaches both sides of each ratio)\n",
      runs);
  printf("arena high-water: %u of %u bytes\n", arena_high_water(),
         static_cast<uint32_t>(sizeof(arena_memory)));
  return ok ? 0 : 1;
}
