/*
 * Turns a status value into its enumerator's spelling, as a string literal that the caller must
 * not free.
 */
#include "decompress/xz/xz_status_name.h"

const char* xz_status_name(xz_status status) {
  switch (status) {
    case XZ_STATUS_GO_ON: return "XZ_STATUS_GO_ON";
    case XZ_STATUS_CONTINUE: return "XZ_STATUS_CONTINUE";
    case XZ_STATUS_DONE: return "XZ_STATUS_DONE";
    case XZ_STATUS_NO_MEMORY: return "XZ_STATUS_NO_MEMORY";
    case XZ_STATUS_DICT_TOO_LARGE: return "XZ_STATUS_DICT_TOO_LARGE";
    case XZ_STATUS_BAD_MAGIC: return "XZ_STATUS_BAD_MAGIC";
    case XZ_STATUS_UNSUPPORTED: return "XZ_STATUS_UNSUPPORTED";
    case XZ_STATUS_CORRUPT: return "XZ_STATUS_CORRUPT";
    case XZ_STATUS_STALLED: return "XZ_STATUS_STALLED";
  }
  // Reached only by a value that matches no case; without a default, compilers can warn about an
  // unhandled enumerator.
  return "(unnamed status)";
}
