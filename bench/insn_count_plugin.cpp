// A QEMU TCG plugin that counts guest instructions: each translated block adds its instruction
// count to one total whenever it runs, so a run's figure is exact and the same on every run (no
// timing). At exit the total is written as one line, "instructions N", to the file given by
// out=FILE (or to QEMU's log, -d plugin, without it).
//
// With profile=FILE it also writes one line per block start, "ADDRESS INSTRUCTIONS RUNS"
// (hexadecimal address, block size in instructions, times run), summed over retranslations,
// for bench/profile.py to map onto a program's symbols.
//
//   qemu-arm -plugin libinsn_count_plugin.so,out=count.txt[,profile=blocks.txt] PROGRAM...
//
// Inline additions are not atomic: count single-threaded programs.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <deque>
#include <map>
#include <string>

extern "C" {
#include "qemu-plugin.h"
}

extern "C" {
QEMU_PLUGIN_EXPORT int qemu_plugin_version = QEMU_PLUGIN_VERSION;
}

namespace {

struct block_record {
  uint64_t address;
  uint64_t instructions;
  uint64_t runs;
};

uint64_t total_instructions;
std::string out_path;
std::string profile_path;
// Records never move once made: the translated code holds their addresses.
std::deque<block_record> blocks;

void on_translation(qemu_plugin_id_t, qemu_plugin_tb* tb) {
  const uint64_t n = qemu_plugin_tb_n_insns(tb);
  qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &total_instructions, n);
  if (!profile_path.empty()) {
    blocks.push_back(block_record{qemu_plugin_tb_vaddr(tb), n, 0});
    qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &blocks.back().runs,
                                             1);
  }
}

void write_profile() {
  std::map<uint64_t, block_record> merged;
  for (const block_record& b : blocks) {
    block_record& m = merged[b.address];
    m.address = b.address;
    m.instructions = b.instructions;
    m.runs += b.runs;
  }
  FILE* f = fopen(profile_path.c_str(), "w");
  if (f == nullptr) {
    return;
  }
  for (const auto& entry : merged) {
    const block_record& b = entry.second;
    if (b.runs != 0) {
      fprintf(f, "%llx %llu %llu\n", static_cast<unsigned long long>(b.address),
              static_cast<unsigned long long>(b.instructions),
              static_cast<unsigned long long>(b.runs));
    }
  }
  fclose(f);
}

void on_exit(qemu_plugin_id_t, void*) {
  char line[64];
  snprintf(line, sizeof(line), "instructions %llu\n",
           static_cast<unsigned long long>(total_instructions));
  if (out_path.empty()) {
    qemu_plugin_outs(line);
  } else if (FILE* f = fopen(out_path.c_str(), "w")) {
    fputs(line, f);
    fclose(f);
  }
  if (!profile_path.empty()) {
    write_profile();
  }
}

}  // namespace

extern "C" QEMU_PLUGIN_EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t*,
                                                      int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    if (strncmp(argv[i], "out=", 4) == 0) {
      out_path = argv[i] + 4;
    } else if (strncmp(argv[i], "profile=", 8) == 0) {
      profile_path = argv[i] + 8;
    } else {
      fprintf(stderr, "insn_count_plugin: unknown argument %s\n", argv[i]);
      return 1;
    }
  }
  qemu_plugin_register_vcpu_tb_trans_cb(id, on_translation);
  qemu_plugin_register_atexit_cb(id, on_exit, nullptr);
  return 0;
}
