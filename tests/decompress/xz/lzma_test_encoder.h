// A small LZMA encoder for tests: it codes exactly the symbols it is given (literals, matches,
// repeated matches) with the decoder's model, so tests can state what a chunk holds.
#pragma once

#include <stdint.h>

#include <vector>

#include "decompress/xz/lzma_model.h"

namespace xz_test {

class lzma_test_encoder {
 public:
  // lc, lp and pb of the chunk's properties byte.
  lzma_test_encoder(uint32_t lc, uint32_t lp, uint32_t pb);

  void literal(uint8_t byte);
  // distance as stored in the stream: 0 repeats the previous byte.
  void match(uint32_t distance, uint32_t length);
  // One of the four most recent distances (0 = rep0) with a length of 2 or more.
  void rep(uint32_t which, uint32_t length);
  void short_rep();

  // The range coder's bytes, its five start bytes included.
  std::vector<uint8_t> finish();
  // Bytes already in the dictionary before this chunk (a stored chunk, say); only before any
  // symbol.
  void preset(const std::vector<uint8_t>& bytes);

  // A whole LZMA2 chunk with new properties (0xE0 also resets the dictionary) and the end
  // marker.
  std::vector<uint8_t> chunk(uint8_t control = 0xE0);

  // What a decoder must produce.
  const std::vector<uint8_t>& history() const { return history_; }
  uint32_t rep0() const { return reps_[0]; }

 private:
  void bit(uint16_t* probability, uint32_t value);
  void tree(uint16_t* probabilities, uint32_t bits, uint32_t value);
  void reverse_tree(uint16_t* probabilities, uint32_t bits, uint32_t value);
  void direct(uint32_t bits, uint32_t value);
  void length(uint32_t coder, uint32_t length, uint32_t position_state);
  void copy(uint32_t distance, uint32_t length);
  void shift_low();

  uint32_t lc_;
  uint32_t lp_;
  uint32_t pb_;
  uint16_t probabilities_[lzma_probability_count];
  uint32_t state_ = 0;
  uint32_t reps_[4] = {0, 0, 0, 0};
  std::vector<uint8_t> history_;
  uint32_t preset_size_ = 0;
  uint64_t low_ = 0;
  uint32_t range_ = 0xFFFFFFFF;
  uint8_t cache_ = 0;
  uint64_t cache_size_ = 1;
  std::vector<uint8_t> out_;
};

}  // namespace xz_test
