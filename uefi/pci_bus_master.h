// Stopping PCI DMA before boot services end: drivers disconnected, bridges' bus mastering off.
#pragma once

namespace uefi {

void stop_pci_bus_mastering();

}  // namespace uefi
