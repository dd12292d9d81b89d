// PCI I/O functions: GetLocation and configuration-space reads and writes over 256 bytes per
// function; every other member is not modelled.
#include <string.h>

#include <memory>

#include "tests/uefi/fake/fake_platform.h"
#include "uefi/efi/efi_guids.h"

namespace fake {
namespace {

// Models PCI functions as small blocks of configuration bytes, each with a protocol interface of
// its own. A call arrives with This, state_of finds the function it belongs to, and config_range
// checks the access before any byte is copied. Writes change the bytes and are also recorded in
// order for the whole bus, so a test can look at the final command register or at the steps that
// led to it.
constexpr uint32_t CONFIG_SPACE_SIZE = 256;

struct pci_state {
  EFI_PCI_IO_PROTOCOL protocol;  // first, so that This leads back to the state
  EFI_HANDLE handle;
  pci_function location;
  uint8_t config[CONFIG_SPACE_SIZE];
};

// The functions are held by pointer because their protocol addresses are given to install_protocol
// and must not move when the vector grows.
struct pci_bus {
  std::vector<std::unique_ptr<pci_state>> functions;
  std::vector<pci_config_write> writes;
};

pci_bus& bus() {
  static pci_bus state;
  return state;
}

// Compares addresses instead of casting, so a This that belongs to no function fails the test and
// gives null rather than a stray state.
pci_state* state_of(EFI_PCI_IO_PROTOCOL* self) {
  for (auto& f : bus().functions) {
    if (&f->protocol == self) {
      return f.get();
    }
  }
  ADD_FAILURE() << "a PCI I/O call with This that no fake function has";
  return nullptr;
}

uint32_t width_bytes(EFI_PCI_IO_PROTOCOL_WIDTH width) {
  switch (width) {
    case EfiPciIoWidthUint8: return 1;
    case EfiPciIoWidthUint16: return 2;
    case EfiPciIoWidthUint32: return 4;
    // Other widths fail the test; the 0 makes config_range refuse the access.
    default:
      ADD_FAILURE() << "PCI configuration access of width " << width << " is not modelled";
      return 0;
  }
}

// The configuration bytes a Read or Write covers, or null when they are out of range.
uint8_t* config_range(pci_state* f, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count,
                      uint32_t* bytes) {
  uint32_t unit = width_bytes(width);
  *bytes = unit * count;
  // A null function is refused here, so callers can pass state_of's result straight on. The offset
  // must be a multiple of the width, and the end must stay in the space: two 16-bit units at 252
  // fit, at 254 they would end at 258.
  if (f == nullptr || unit == 0 || offset % unit != 0 ||
      uint64_t{offset} + *bytes > CONFIG_SPACE_SIZE) {
    return nullptr;
  }
  return f->config + offset;
}

EFI_STATUS EFIAPI config_read(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width,
                              UINT32 offset, UINTN count, VOID* buffer) {
  if (EFI_STATUS s = enter_service("PCI.Pci.Read", EFI_DEVICE_ERROR)) {
    return s;
  }
  uint32_t bytes = 0;
  uint8_t* at = config_range(state_of(self), width, offset, count, &bytes);
  if (at == nullptr || buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  memcpy(buffer, at, bytes);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI config_write(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width,
                               UINT32 offset, UINTN count, VOID* buffer) {
  if (EFI_STATUS s = enter_service("PCI.Pci.Write", EFI_DEVICE_ERROR)) {
    return s;
  }
  pci_state* f = state_of(self);
  uint32_t bytes = 0;
  uint8_t* at = config_range(f, width, offset, count, &bytes);
  // A non-null range also means that f is not null, which the record below relies on.
  if (at == nullptr || buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  memcpy(at, buffer, bytes);
  uint32_t value = 0;
  // The record keeps at most the first 4 bytes as a value. A shorter write leaves the upper bytes
  // zero, so on a little-endian machine a 16-bit write of 6 is recorded as 6.
  memcpy(&value, buffer, bytes < 4 ? bytes : 4);
  bus().writes.push_back({f->handle, offset, bytes, value});
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI get_location(EFI_PCI_IO_PROTOCOL* self, UINTN* segment, UINTN* bus_number,
                               UINTN* device, UINTN* function) {
  if (EFI_STATUS s = enter_service("PCI.GetLocation", EFI_DEVICE_ERROR)) {
    return s;
  }
  pci_state* f = state_of(self);
  if (f == nullptr || segment == nullptr || bus_number == nullptr || device == nullptr ||
      function == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *segment = 0;
  *bus_number = f->location.bus;
  *device = f->location.device;
  *function = f->location.function;
  return EFI_SUCCESS;
}

// Lists the function members that add_pci_function does not set itself.
void fill_unmodelled(EFI_PCI_IO_PROTOCOL& p) {
  FAKE_UNMODELLED(EFI_PCI_IO_PROTOCOL, p, PollMem);
  FAKE_UNMODELLED(EFI_PCI_IO_PROTOCOL, p, PollIo);
  FAKE_UNMODELLED(EFI_PCI_IO_PROTOCOL, p, Mem.Read);
  FAKE_UNMODELLED(EFI_PCI_IO_PROTOCOL, p, Mem.Write);
  FAKE_UNMODELLED(EFI_PCI_IO_PROTOCOL, p, Io.Read);
  FAKE_UNMODELLED(EFI_PCI_IO_PROTOCOL, p, Io.Write);
  FAKE_UNMODELLED(EFI_PCI_IO_PROTOCOL, p, CopyMem);
  FAKE_UNMODELLED(EFI_PCI_IO_PROTOCOL, p, Map);
  FAKE_UNMODELLED(EFI_PCI_IO_PROTOCOL, p, Unmap);
  FAKE_UNMODELLED(EFI_PCI_IO_PROTOCOL, p, AllocateBuffer);
  FAKE_UNMODELLED(EFI_PCI_IO_PROTOCOL, p, FreeBuffer);
  FAKE_UNMODELLED(EFI_PCI_IO_PROTOCOL, p, Flush);
  FAKE_UNMODELLED(EFI_PCI_IO_PROTOCOL, p, Attributes);
  FAKE_UNMODELLED(EFI_PCI_IO_PROTOCOL, p, GetBarAttributes);
  FAKE_UNMODELLED(EFI_PCI_IO_PROTOCOL, p, SetBarAttributes);
}

// Destroys the functions, so interface pointers from before a reset must not be used again.
void reset_pci() {
  bus().functions.clear();
  bus().writes.clear();
}
FAKE_RESET_HOOK(reset_pci);

}  // namespace

EFI_HANDLE add_pci_function(const pci_function& location) {
  auto f = std::make_unique<pci_state>();
  // Only the command and the class code are filled in below; every other register reads as zero
  // until it is written.
  memset(f->config, 0, sizeof(f->config));
  fill_unmodelled(f->protocol);
  f->protocol.Pci.Read = config_read;
  f->protocol.Pci.Write = config_write;
  f->protocol.GetLocation = get_location;
  f->protocol.RomSize = 0;
  f->protocol.RomImage = nullptr;
  f->location = location;
  memcpy(f->config + PCI_COMMAND_OFFSET, &location.command, sizeof(location.command));
  memcpy(f->config + PCI_CLASSCODE_OFFSET, &location.class_code, sizeof(location.class_code));
  f->handle = install_protocol(nullptr, EFI_PCI_IO_PROTOCOL_GUID, &f->protocol);
  // Moving the unique_ptr leaves the state where it is, so the interface installed above stays
  // valid.
  bus().functions.push_back(std::move(f));
  return bus().functions.back()->handle;
}

// Reads the live configuration bytes, so it shows what config_write last stored there.
uint16_t pci_command(EFI_HANDLE handle) {
  for (auto& f : bus().functions) {
    if (f->handle == handle) {
      uint16_t command = 0;
      memcpy(&command, f->config + PCI_COMMAND_OFFSET, sizeof(command));
      return command;
    }
  }
  ADD_FAILURE() << "pci_command of a handle that is no fake PCI function";
  return 0;
}

const std::vector<pci_config_write>& pci_config_writes() { return bus().writes; }

}  // namespace fake
