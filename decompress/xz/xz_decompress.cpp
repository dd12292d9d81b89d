/*
 * Decodes one whole .xz stream from memory to memory and reports a failure as one message through
 * the callback. The CRC table is built before the decoder runs, since its header and data checks
 * rely on it.
 */
#include "decompress/xz/xz_decompress.h"

#include "decompress/xz/crc32.h"
#include "decompress/xz/xz_stream.h"

const char xz_message_no_memory[] = "XZ decompressor ran out of memory";

const char* xz_status_message(xz_status status) {
  switch (status) {
    case XZ_STATUS_DONE: return nullptr;
    case XZ_STATUS_NO_MEMORY: return xz_message_no_memory;
    case XZ_STATUS_BAD_MAGIC: return "Input is not in the XZ format (wrong magic bytes)";
    case XZ_STATUS_UNSUPPORTED:
      return "Input was encoded with settings that are not supported by this XZ decoder";
    case XZ_STATUS_CORRUPT:
    case XZ_STATUS_STALLED: return "XZ-compressed data is corrupt";
    // XZ_STATUS_CONTINUE lands here: a single-call decode turns it into a final status, so seeing
    // it means an internal error.
    default: return "Bug in the XZ decompressor";
  }
}

int32_t xz_decompress_image(const uint8_t* in, uint32_t in_size, uint8_t* out, uint32_t out_size,
                            xz_error_callback error) {
  crc32_build_table();
  // In single-call mode the output itself is the dictionary, so no separate size is asked for.
  xz_stream_state* s = xz_stream_new(XZ_MODE_SINGLE_CALL, 0);
  if (s == nullptr) {
    error(xz_message_no_memory);
    return -1;
  }
  xz_io_buffers b{in, 0, in_size, out, 0, out_size};
  const xz_status status = xz_stream_decode(s, &b);
  // Released before the callback runs: the driver's callback never returns.
  xz_stream_release(s);
  if (status == XZ_STATUS_DONE) {
    return 0;
  }
  error(xz_status_message(status));
  return -1;
}
