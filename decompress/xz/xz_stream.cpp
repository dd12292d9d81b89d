/*
 * Decodes an .xz container as a resumable state machine. run_steps calls the function for the
 * current step until one returns something other than XZ_STATUS_GO_ON; a step that succeeds sets
 * its successor first. Blocks repeat from BLOCK_START to BLOCK_CHECK until a zero byte opens the
 * index, whose records must match the decoded blocks before the footer is read. The steps share
 * running_crc, bit_position and the staging buffer, so each user leaves them cleared for the next.
 * The CRC table must be built before decoding starts.
 */
#include "decompress/xz/xz_stream.h"

#include "decompress/xz/crc32.h"
#include "include/arena.h"

namespace {

// Inside the stream loop XZ_STATUS_GO_ON lets the next step run, and XZ_STATUS_CONTINUE means that
// the step needs more input (or, in BLOCK_DATA, more room).

constexpr uint8_t stream_magic[6] = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};
constexpr uint8_t footer_magic[2] = {0x59, 0x5A};
constexpr uint8_t index_indicator = 0x00;
// Bits 1 to 5. Bit 1 is the upper half of the filter count, so refusing it limits a block to two
// filters; the others are reserved.
constexpr uint8_t block_flags_unsupported = 0x3E;
constexpr uint8_t block_flag_two_filters = 0x01;
constexpr uint8_t block_flag_compressed_size = 0x40;
constexpr uint8_t block_flag_uncompressed_size = 0x80;
constexpr uint8_t lzma2_filter_id = 0x21;
// Nine bytes of 7 bits fill 63 bits. A ninth byte that still asks for a continuation brings the
// shift to 63 and is refused.
constexpr uint32_t multibyte_shift_limit = 63;
// The largest 64-bit value: no block total can exceed it, so the overrun test needs no case for an
// absent size, and a decoded integer of at most 63 bits cannot equal it.
constexpr uint64_t size_absent = ~static_cast<uint64_t>(0);
constexpr uint32_t check_field_size = 4;

// The casts come before the shifts: a byte promoted to int and shifted by 24 could reach the sign
// bit.
uint32_t read_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void write_le(uint8_t* p, uint64_t value, uint32_t bytes) {
  for (uint32_t i = 0; i < bytes; ++i) {
    p[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

// The 24-byte little-endian image that records are chained over and compared by.
void record_image(const xz_block_record& r, uint8_t image[24]) {
  write_le(image, r.unpadded_sum, 8);
  write_le(image + 8, r.uncompressed_sum, 8);
  write_le(image + 16, r.chain_crc, 4);
  write_le(image + 20, 0, 4);
}

// The image includes the previous chain_crc, so the chain depends on the order of records as well
// as on their sums. Sizes 10 then 20 give the same sum as 20 then 10 but go through different
// images. This checks any number of blocks in constant memory, with no list of sizes kept.
void fold_record(xz_block_record* r) {
  uint8_t image[24];
  record_image(*r, image);
  r->chain_crc = crc32_accumulate(image, sizeof(image), r->chain_crc);
}

bool records_equal(const xz_block_record& a, const xz_block_record& b) {
  uint8_t image_a[24];
  uint8_t image_b[24];
  record_image(a, image_a);
  record_image(b, image_b);
  return __builtin_memcmp(image_a, image_b, sizeof(image_a)) == 0;
}

bool bytes_equal(const uint8_t* a, const uint8_t* b, uint32_t count) {
  return __builtin_memcmp(a, b, count) == 0;
}

// The index bytes from in_start up to in_pos: counted and taken into the running CRC-32.
void index_take_span(xz_stream_state* s, const xz_io_buffers* b) {
  const uint32_t span = b->in_pos - s->in_start;
  s->index_size += span;
  s->running_crc = crc32_accumulate(b->in + s->in_start, span, s->running_crc);
}

// A 4-byte CRC-32 field, least significant byte first, resumable at bit_position.
xz_status compare_crc32_field(xz_stream_state* s, xz_io_buffers* b) {
  while (s->bit_position < 32) {
    if (b->in_pos == b->in_size) {
      return XZ_STATUS_CONTINUE;
    }
    if (b->in[b->in_pos++] != static_cast<uint8_t>(s->running_crc >> s->bit_position)) {
      return XZ_STATUS_CORRUPT;
    }
    s->bit_position += 8;
  }
  s->running_crc = 0;
  s->bit_position = 0;
  return XZ_STATUS_GO_ON;
}

xz_status stream_header(xz_stream_state* s, xz_io_buffers* b) {
  if (!xz_fill_header_buffer(s, b)) {
    return XZ_STATUS_CONTINUE;
  }
  // The magic is tested before the CRC so that input of another format is reported as such and not
  // as corrupt. The CRC then precedes the flag tests, so a damaged flag byte counts as corrupt,
  // not as unsupported.
  if (!bytes_equal(s->staging, stream_magic, sizeof(stream_magic))) {
    return XZ_STATUS_BAD_MAGIC;
  }
  if (crc32_accumulate(s->staging + 6, 2, 0) != read_le32(s->staging + 8)) {
    return XZ_STATUS_CORRUPT;
  }
  if (s->staging[6] != 0) {
    return XZ_STATUS_UNSUPPORTED;
  }
  s->check_type = s->staging[7];
  if (s->check_type != xz_check_none && s->check_type != xz_check_crc32) {
    return XZ_STATUS_UNSUPPORTED;
  }
  s->step = BLOCK_START;
  return XZ_STATUS_GO_ON;
}

xz_status block_start(xz_stream_state* s, xz_io_buffers* b) {
  if (b->in_pos == b->in_size) {
    return XZ_STATUS_CONTINUE;
  }
  const uint8_t byte = b->in[b->in_pos];
  if (byte == index_indicator) {
    // The indicator byte belongs to the index's size and CRC, so the span starts before it is
    // consumed.
    s->in_start = b->in_pos;
    b->in_pos += 1;
    s->step = INDEX_FIELDS;
    return XZ_STATUS_GO_ON;
  }
  // The size byte stays in the input: it is the header's first byte.
  s->block_header_size = (static_cast<uint32_t>(byte) + 1) * 4;
  // A size byte of 2 gives a 12-byte header. The byte is nonzero here, so sizes run from 8 to 1024
  // bytes, which the staging buffer must hold.
  s->staging_wanted = s->block_header_size;
  s->staging_held = 0;
  s->step = BLOCK_HEADER;
  return XZ_STATUS_GO_ON;
}

// A size field of the block header: the integer must end before the header's CRC-32.
xz_status header_size_field(xz_stream_state* s, bool present, uint32_t header_end, uint64_t* size) {
  if (!present) {
    *size = size_absent;
    return XZ_STATUS_GO_ON;
  }
  // The whole header is already in staging, so running out of bytes is also corruption and not a
  // reason to wait.
  if (xz_read_multibyte_integer(s, s->staging, &s->staging_held, header_end) != XZ_STATUS_DONE) {
    return XZ_STATUS_CORRUPT;
  }
  *size = s->multibyte_value;
  return XZ_STATUS_GO_ON;
}

// The filter flags after the sizes; `header_end` is L, the header less its CRC-32.
xz_status header_filters(xz_stream_state* s, uint32_t header_end) {
  // staging_held serves as the parse position here. It never passes header_end, so the unsigned
  // differences below cannot wrap.
  uint32_t& at = s->staging_held;
  const uint8_t* header = s->staging;
  if (s->bcj_active) {
    if (header_end - at < 2) {
      return XZ_STATUS_UNSUPPORTED;
    }
    const xz_status selected = bcj_filter_select(s->bcj, header[at++]);
    // XZ_STATUS_CONTINUE is the filter's acceptance here, not a request for input;
    // lzma2_set_dictionary_size below follows the same convention.
    if (selected != XZ_STATUS_CONTINUE) {
      return selected;
    }
    if (header[at++] != 0) {
      return XZ_STATUS_UNSUPPORTED;
    }
  }
  if (header_end - at < 2) {
    return XZ_STATUS_CORRUPT;
  }
  const uint8_t id = header[at++];
  const uint8_t properties_size = header[at++];
  if (id != lzma2_filter_id || properties_size != 1) {
    return XZ_STATUS_UNSUPPORTED;
  }
  if (header_end - at < 1) {
    return XZ_STATUS_CORRUPT;
  }
  const xz_status sized = lzma2_set_dictionary_size(s->lzma2, header[at++]);
  if (sized != XZ_STATUS_CONTINUE) {
    return sized;
  }
  // What remains up to the CRC is header padding, which must be zero.
  for (; at < header_end; ++at) {
    if (header[at] != 0) {
      return XZ_STATUS_UNSUPPORTED;
    }
  }
  return XZ_STATUS_GO_ON;
}

xz_status block_header(xz_stream_state* s, xz_io_buffers* b) {
  if (!xz_fill_header_buffer(s, b)) {
    return XZ_STATUS_CONTINUE;
  }
  const uint32_t header_end = s->block_header_size - 4;
  s->staging_wanted = header_end;
  if (crc32_accumulate(s->staging, header_end, 0) != read_le32(s->staging + header_end)) {
    return XZ_STATUS_CORRUPT;
  }
  const uint8_t flags = s->staging[1];
  // Parsing resumes after the size byte and the flags byte. The fill had reset staging_held to 0,
  // leaving it free to act as a cursor.
  s->staging_held = 2;
  if ((flags & block_flags_unsupported) != 0) {
    return XZ_STATUS_UNSUPPORTED;
  }
  xz_status status = header_size_field(s, (flags & block_flag_compressed_size) != 0, header_end,
                                       &s->declared_compressed);
  if (status != XZ_STATUS_GO_ON) {
    return status;
  }
  status = header_size_field(s, (flags & block_flag_uncompressed_size) != 0, header_end,
                             &s->declared_uncompressed);
  if (status != XZ_STATUS_GO_ON) {
    return status;
  }
  s->bcj_active = (flags & block_flag_two_filters) != 0;
  status = header_filters(s, header_end);
  if (status != XZ_STATUS_GO_ON) {
    return status;
  }
  s->staging_held = 0;
  s->block_compressed = 0;
  s->block_uncompressed = 0;
  s->step = BLOCK_DATA;
  return XZ_STATUS_GO_ON;
}

xz_status block_data(xz_stream_state* s, xz_io_buffers* b) {
  s->in_start = b->in_pos;
  s->out_start = b->out_pos;
  const xz_status status =
      s->bcj_active ? bcj_filter_decode(s->bcj, s->lzma2, b) : lzma2_decode_chunks(s->lzma2, b);
  s->block_compressed += b->in_pos - s->in_start;
  s->block_uncompressed += b->out_pos - s->out_start;
  // Tested on every pass, so a block that outgrows its declared size is stopped without waiting
  // for its end; equality can only be tested once the block is done.
  if (s->block_compressed > s->declared_compressed ||
      s->block_uncompressed > s->declared_uncompressed) {
    return XZ_STATUS_CORRUPT;
  }
  // Runs even when the decoder stopped for more input or room, because this call's output must be
  // hashed before the caller takes it away.
  if (s->check_type == xz_check_crc32) {
    s->running_crc =
        crc32_accumulate(b->out + s->out_start, b->out_pos - s->out_start, s->running_crc);
  }
  if (status != XZ_STATUS_DONE) {
    return status;
  }
  if ((s->declared_compressed != size_absent && s->declared_compressed != s->block_compressed) ||
      (s->declared_uncompressed != size_absent &&
       s->declared_uncompressed != s->block_uncompressed)) {
    return XZ_STATUS_CORRUPT;
  }
  // The unpadded size leaves out block padding, so it is summed before block_padding changes
  // block_compressed. A 12-byte header, 101 data bytes and a 4-byte CRC make 117.
  s->blocks.unpadded_sum += s->block_header_size + s->block_compressed +
                            (s->check_type == xz_check_crc32 ? check_field_size : 0);
  s->blocks.uncompressed_sum += s->block_uncompressed;
  fold_record(&s->blocks);
  s->block_count += 1;
  s->step = BLOCK_PADDING;
  return XZ_STATUS_GO_ON;
}

xz_status block_padding(xz_stream_state* s, xz_io_buffers* b) {
  // block_compressed now only counts towards a multiple of 4: 101 takes three zero bytes and ends
  // at 104. Its value as a size has already been recorded.
  while ((s->block_compressed & 3) != 0) {
    if (b->in_pos == b->in_size) {
      return XZ_STATUS_CONTINUE;
    }
    if (b->in[b->in_pos++] != 0) {
      return XZ_STATUS_CORRUPT;
    }
    s->block_compressed += 1;
  }
  s->step = BLOCK_CHECK;
  return XZ_STATUS_GO_ON;
}

xz_status block_check(xz_stream_state* s, xz_io_buffers* b) {
  if (s->check_type == xz_check_crc32) {
    const xz_status status = compare_crc32_field(s, b);
    if (status != XZ_STATUS_GO_ON) {
      return status;
    }
  }
  s->step = BLOCK_START;
  return XZ_STATUS_GO_ON;
}

// Reads the record count, then an unpadded and an uncompressed size per record. index_field and
// the partly read integer live in the state, so a call may end inside any field.
xz_status index_fields(xz_stream_state* s, xz_io_buffers* b) {
  for (;;) {
    const xz_status status = xz_read_multibyte_integer(s, b->in, &b->in_pos, b->in_size);
    if (status != XZ_STATUS_DONE) {
      index_take_span(s, b);
      return status == XZ_STATUS_CONTINUE ? XZ_STATUS_CONTINUE : XZ_STATUS_CORRUPT;
    }
    switch (s->index_field) {
      case FIELD_RECORD_COUNT:
        s->index_records_left = s->multibyte_value;
        // Refusing a wrong count at once also bounds the loop by the number of blocks decoded.
        if (s->index_records_left != s->block_count) {
          return XZ_STATUS_CORRUPT;
        }
        s->index_field = FIELD_UNPADDED_SIZE;
        break;
      case FIELD_UNPADDED_SIZE:
        s->index_records.unpadded_sum += s->multibyte_value;
        s->index_field = FIELD_UNCOMPRESSED_SIZE;
        break;
      default:
        s->index_records.uncompressed_sum += s->multibyte_value;
        fold_record(&s->index_records);
        s->index_records_left -= 1;
        s->index_field = FIELD_UNPADDED_SIZE;
        break;
    }
    // Also catches a count of 0, the index of a stream without blocks, before any size is read.
    if (s->index_records_left == 0) {
      s->step = INDEX_PADDING;
      return XZ_STATUS_GO_ON;
    }
  }
}

xz_status index_padding(xz_stream_state* s, xz_io_buffers* b) {
  // index_size lacks the bytes of the current call until index_take_span runs, so they are added
  // here. An indicator, a one-byte count and two 2-byte sizes make 6 bytes and need two of
  // padding.
  while (((s->index_size + (b->in_pos - s->in_start)) & 3) != 0) {
    if (b->in_pos == b->in_size) {
      index_take_span(s, b);
      return XZ_STATUS_CONTINUE;
    }
    if (b->in[b->in_pos++] != 0) {
      return XZ_STATUS_CORRUPT;
    }
  }
  index_take_span(s, b);
  // A record count, a size or an order that differs from the decoded blocks shows here.
  if (!records_equal(s->blocks, s->index_records)) {
    return XZ_STATUS_CORRUPT;
  }
  s->step = INDEX_CRC32;
  return XZ_STATUS_GO_ON;
}

xz_status index_crc32(xz_stream_state* s, xz_io_buffers* b) {
  const xz_status status = compare_crc32_field(s, b);
  if (status != XZ_STATUS_GO_ON) {
    return status;
  }
  s->staging_wanted = xz_stream_header_size;
  s->step = STREAM_FOOTER;
  return XZ_STATUS_GO_ON;
}

xz_status stream_footer(xz_stream_state* s, xz_io_buffers* b) {
  if (!xz_fill_header_buffer(s, b)) {
    return XZ_STATUS_CONTINUE;
  }
  const uint8_t* footer = s->staging;
  if (!bytes_equal(footer + 10, footer_magic, sizeof(footer_magic))) {
    return XZ_STATUS_CORRUPT;
  }
  if (crc32_accumulate(footer + 4, 6, 0) != read_le32(footer)) {
    return XZ_STATUS_CORRUPT;
  }
  // The footer stores the index size, CRC included, in units of 4 less one. index_size excludes
  // the 4-byte CRC, which cancels the one: 8 bytes counted are 12 in all, stored as 12 / 4 - 1 =
  // 2, equal to 8 >> 2.
  if ((s->index_size >> 2) != read_le32(footer + 4)) {
    return XZ_STATUS_CORRUPT;
  }
  if (footer[8] != 0 || footer[9] != s->check_type) {
    return XZ_STATUS_CORRUPT;
  }
  return XZ_STATUS_DONE;
}

xz_status stream_step(xz_stream_state* s, xz_io_buffers* b) {
  switch (s->step) {
    case STREAM_HEADER: return stream_header(s, b);
    case BLOCK_START: return block_start(s, b);
    case BLOCK_HEADER: return block_header(s, b);
    case BLOCK_DATA: return block_data(s, b);
    case BLOCK_PADDING: return block_padding(s, b);
    case BLOCK_CHECK: return block_check(s, b);
    case INDEX_FIELDS: return index_fields(s, b);
    case INDEX_PADDING: return index_padding(s, b);
    case INDEX_CRC32: return index_crc32(s, b);
    case STREAM_FOOTER: return stream_footer(s, b);
    default: return XZ_STATUS_CORRUPT;
  }
}

// DONE, an error, or XZ_STATUS_CONTINUE when a step needs more.
xz_status run_steps(xz_stream_state* s, xz_io_buffers* b) {
  for (;;) {
    const xz_status status = stream_step(s, b);
    if (status != XZ_STATUS_GO_ON) {
      return status;
    }
  }
}

// Input that runs out before the footer is complete is corrupt, since no more can follow. Any
// failure puts both positions back to their values at entry.
xz_status single_call_result(xz_status status, xz_io_buffers* b, uint32_t in_entry,
                             uint32_t out_entry) {
  if (status == XZ_STATUS_CONTINUE) {
    // Only the filter chain stops with input left, and only when the output room is used up.
    status = b->in_pos == b->in_size ? XZ_STATUS_CORRUPT : XZ_STATUS_STALLED;
  }
  if (status != XZ_STATUS_DONE) {
    b->in_pos = in_entry;
    b->out_pos = out_entry;
  }
  return status;
}

// One call without progress is tolerated, and a second in a row is reported as stalled. Any
// progress clears the flag, as does the report itself.
xz_status multi_call_result(xz_stream_state* s, xz_status status, const xz_io_buffers* b,
                            uint32_t in_entry, uint32_t out_entry) {
  if (status == XZ_STATUS_CONTINUE && b->in_pos == in_entry && b->out_pos == out_entry) {
    if (s->no_progress_seen) {
      s->no_progress_seen = false;
      return XZ_STATUS_STALLED;
    }
    s->no_progress_seen = true;
    return XZ_STATUS_CONTINUE;
  }
  s->no_progress_seen = false;
  return status;
}

}  // namespace

xz_stream_state* xz_stream_new(xz_decode_mode mode, uint32_t dictionary_max) {
  auto* s = static_cast<xz_stream_state*>(arena_alloc(sizeof(xz_stream_state)));
  if (s == nullptr) {
    return nullptr;
  }
  s->mode = mode;
  s->bcj = bcj_filter_new(mode == XZ_MODE_SINGLE_CALL);
  if (s->bcj == nullptr) {
    arena_release(s);
    return nullptr;
  }
  s->lzma2 = lzma2_decoder_new(mode, dictionary_max);
  if (s->lzma2 == nullptr) {
    arena_release(s->bcj);
    arena_release(s);
    return nullptr;
  }
  xz_stream_reset(s);
  return s;
}

// Fields left out here, such as check_type, the declared sizes and bcj_active, are written by an
// earlier step before a later one reads them.
void xz_stream_reset(xz_stream_state* s) {
  s->step = STREAM_HEADER;
  s->bit_position = 0;
  s->running_crc = 0;
  s->no_progress_seen = false;
  s->block_compressed = 0;
  s->block_uncompressed = 0;
  s->block_count = 0;
  s->blocks = xz_block_record{0, 0, 0};
  s->index_field = FIELD_RECORD_COUNT;
  s->index_size = 0;
  s->index_records_left = 0;
  s->index_records = xz_block_record{0, 0, 0};
  s->staging_held = 0;
  s->staging_wanted = xz_stream_header_size;
}

xz_status xz_stream_decode(xz_stream_state* s, xz_io_buffers* b) {
  // A single call always begins a new stream, so the same state can be used again without an
  // explicit reset.
  if (s->mode == XZ_MODE_SINGLE_CALL) {
    xz_stream_reset(s);
  }
  const uint32_t in_entry = b->in_pos;
  const uint32_t out_entry = b->out_pos;
  s->in_start = b->in_pos;
  const xz_status status = run_steps(s, b);
  if (s->mode == XZ_MODE_SINGLE_CALL) {
    return single_call_result(status, b, in_entry, out_entry);
  }
  return multi_call_result(s, status, b, in_entry, out_entry);
}

void xz_stream_release(xz_stream_state* s) {
  if (s == nullptr) {
    return;
  }
  // The parts go first, because their pointers are stored in the state released last.
  lzma2_decoder_release(s->lzma2);
  arena_release(s->bcj);
  arena_release(s);
}

// Least significant 7 bits first, the top bit marking a continuation: AC 02 gives 0x2C + (2 << 7)
// = 300. A bit_position of 0 means a new integer; otherwise the value continues from an earlier
// call.
xz_status xz_read_multibyte_integer(xz_stream_state* s, const uint8_t* buffer, uint32_t* position,
                                    uint32_t size) {
  if (s->bit_position == 0) {
    s->multibyte_value = 0;
  }
  while (*position < size) {
    const uint8_t byte = buffer[(*position)++];
    s->multibyte_value |= static_cast<uint64_t>(byte & 0x7F) << s->bit_position;
    if (byte < 0x80) {
      // Only the single byte 0x00 may end in a zero byte.
      if (byte == 0 && s->bit_position != 0) {
        return XZ_STATUS_CORRUPT;
      }
      s->bit_position = 0;
      return XZ_STATUS_DONE;
    }
    s->bit_position += 7;
    if (s->bit_position == multibyte_shift_limit) {
      return XZ_STATUS_CORRUPT;
    }
  }
  return XZ_STATUS_CONTINUE;
}

// Takes the smaller of what the input has and what is still wanted, so a header may arrive over
// several calls. On completion staging_held returns to 0 while the bytes stay in staging, so the
// caller must parse them before the next fill.
bool xz_fill_header_buffer(xz_stream_state* s, xz_io_buffers* b) {
  uint32_t n = b->in_size - b->in_pos;
  if (n > s->staging_wanted - s->staging_held) {
    n = s->staging_wanted - s->staging_held;
  }
  xz_copy_bytes(s->staging + s->staging_held, b->in + b->in_pos, n);
  b->in_pos += n;
  s->staging_held += n;
  if (s->staging_held == s->staging_wanted) {
    s->staging_held = 0;
    return true;
  }
  return false;
}
