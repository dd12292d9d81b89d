// The start-up code's way in from the UEFI front end (startup/handoff.S), called once boot
// services are left. Cleans its own code and the tree from the caches, keeps or drops HYP mode
// and continues with the table fix-up, decompression and the jump into the kernel.
#pragma once

#include <stdint.h>

extern "C" [[noreturn]] void uefi_handoff_entry(uint32_t kernel_address, const void* device_tree,
                                                uint32_t tree_size);
