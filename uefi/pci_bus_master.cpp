/*
 * Quiets PCI DMA in two passes over one list of the handles that carry the PCI I/O protocol. The
 * first pass disconnects drivers from their devices, and the second clears the bus master bit on
 * PCI-to-PCI bridges. All drivers are dealt with before the first bridge is touched. Failures
 * never reach the caller: they are logged or passed over.
 */
#include "uefi/pci_bus_master.h"

#include <stdint.h>

#include "uefi/console.h"
#include "uefi/efi/efi_guids.h"
#include "uefi/efi/efi_pci_io.h"
#include "uefi/firmware.h"

namespace uefi {
namespace {

constexpr uint16_t VGA_DISPLAY_CLASS = 0x0300;
constexpr uint16_t PCI_TO_PCI_BRIDGE_CLASS = 0x0604;

// Null means the handle does not offer the protocol. Each pass looks it up afresh, since
// disconnecting a driver can take interfaces away from handles still in the list.
EFI_PCI_IO_PROTOCOL* pci_io_of(EFI_HANDLE handle) {
  void* interface = nullptr;
  if (boot_services()->HandleProtocol(handle, &EFI_PCI_IO_PROTOCOL_GUID, &interface) !=
      EFI_SUCCESS) {
    return nullptr;
  }
  return static_cast<EFI_PCI_IO_PROTOCOL*>(interface);
}

EFI_STATUS read_config16(EFI_PCI_IO_PROTOCOL* pci, uint32_t offset, uint16_t* value) {
  return pci->Pci.Read(pci, EfiPciIoWidthUint16, offset, 1, value);
}

// The firmware's own devices on the root bus and the VGA console stay driven, so that the
// console keeps working until the exit.
bool keeps_its_driver(EFI_HANDLE handle) {
  // Every doubtful case answers true: a device that cannot be located or read keeps its driver.
  EFI_PCI_IO_PROTOCOL* pci = pci_io_of(handle);
  if (pci == nullptr) {
    return true;
  }
  UINTN segment = 0;
  UINTN bus = 0;
  UINTN device = 0;
  UINTN function = 0;
  if (pci->GetLocation(pci, &segment, &bus, &device, &function) != EFI_SUCCESS || bus == 0) {
    return true;
  }
  uint16_t class_code = 0;
  if (read_config16(pci, PCI_CLASSCODE_OFFSET, &class_code) != EFI_SUCCESS) {
    return true;
  }
  return class_code == VGA_DISPLAY_CLASS;
}

void disconnect_drivers(const EFI_HANDLE* handles, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    if (!keeps_its_driver(handles[i])) {
      // Null for both driver and child asks for all drivers to be disconnected. The status is
      // ignored, so one refusal does not stop the pass.
      boot_services()->DisconnectController(handles[i], nullptr, nullptr);
    }
  }
}

// A bridge forwards its devices' DMA only while its own bus mastering is on.
void stop_bridge_bus_mastering(EFI_HANDLE handle) {
  EFI_PCI_IO_PROTOCOL* pci = pci_io_of(handle);
  if (pci == nullptr) {
    return;
  }
  uint16_t class_code = 0;
  if (read_config16(pci, PCI_CLASSCODE_OFFSET, &class_code) != EFI_SUCCESS ||
      class_code != PCI_TO_PCI_BRIDGE_CLASS) {
    return;
  }
  uint16_t command = 0;
  if (read_config16(pci, PCI_COMMAND_OFFSET, &command) != EFI_SUCCESS ||
      (command & EFI_PCI_COMMAND_BUS_MASTER) == 0) {
    return;
  }
  // Only this bit changes; a command of 0x0007 is written back as 0x0003. The cast undoes the
  // promotion to int.
  command = static_cast<uint16_t>(command & ~EFI_PCI_COMMAND_BUS_MASTER);
  if (pci->Pci.Write(pci, EfiPciIoWidthUint16, PCI_COMMAND_OFFSET, 1, &command) != EFI_SUCCESS) {
    log_printf(MSG_ERROR "ERROR: Failed to disable PCI busmastering\n");
  }
}

}  // namespace

void stop_pci_bus_mastering() {
  UINTN size = 0;
  EFI_STATUS status =
      boot_services()->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size, nullptr);
  if (status == EFI_SUCCESS || status == EFI_NOT_FOUND) {
    return;
  }
  if (status != EFI_BUFFER_TOO_SMALL) {
    log_printf(MSG_ERROR "ERROR: Failed to locate PCI I/O handles'\n");
    return;
  }
  void* buffer = nullptr;
  if (boot_services()->AllocatePool(EfiLoaderData, size, &buffer) != EFI_SUCCESS) {
    log_printf(MSG_ERROR "ERROR: Failed to allocate memory for 'pci_handle'\n");
    return;
  }
  auto* handles = static_cast<EFI_HANDLE*>(buffer);
  // If the list has outgrown the buffer since the probe, this call fails and nothing is
  // disconnected.
  status =
      boot_services()->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size, handles);
  if (status != EFI_SUCCESS) {
    log_printf(MSG_ERROR "ERROR: Failed to locate PCI I/O handles'\n");
    boot_services()->FreePool(buffer);
    return;
  }
  // Taken from the size the second call left, so a shorter list is not overrun.
  uint32_t count = size / sizeof(EFI_HANDLE);
  disconnect_drivers(handles, count);
  for (uint32_t i = 0; i < count; ++i) {
    stop_bridge_bus_mastering(handles[i]);
  }
  boot_services()->FreePool(buffer);
}

}  // namespace uefi
