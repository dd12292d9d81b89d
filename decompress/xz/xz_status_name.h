// The name of a decoder status, for the programs that report one (tools and tests); not part of
// the boot image.
#pragma once

#include "decompress/xz/xz_types.h"

const char* xz_status_name(xz_status status);
