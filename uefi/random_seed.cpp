#include "uefi/random_seed.h"

#include <string.h>

#include "uefi/console.h"
#include "uefi/efi/efi_guids.h"
#include "uefi/efi/efi_rng.h"
#include "uefi/firmware.h"
#include "uefi/kernel_records.h"
#include "uefi/memory.h"

namespace uefi {
namespace {

constexpr uint32_t RNG_PART_SIZE = 32;
// The most an earlier record may add to the new one; a larger one is replaced unmerged.
constexpr uint32_t LARGEST_MERGED_SEED = 512;

// What the sources offer before anything is allocated.
struct seed_sources {
  EFI_RNG_PROTOCOL* rng;
  uint32_t rng_part;
  uint32_t variable_size;
  rng_seed_record* earlier;
  uint32_t merge_length;
};

constexpr CHAR16 RANDOM_SEED_VARIABLE[] = u"RandomSeed";

void probe_seed_sources(seed_sources* sources) {
  void* rng = nullptr;
  if (boot_services()->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, &rng) != EFI_SUCCESS) {
    rng = nullptr;
  }
  sources->rng = static_cast<EFI_RNG_PROTOCOL*>(rng);
  sources->rng_part = sources->rng != nullptr ? RNG_PART_SIZE : 0;
  // Only the size matters: it stays 0 when there is no such variable.
  UINTN size = 0;
  runtime_services()->GetVariable(RANDOM_SEED_VARIABLE, &OVREL_RNG_SEED_RECORD_GUID, nullptr, &size,
                                  nullptr);
  sources->variable_size = size;
}

void find_earlier_record(seed_sources* sources) {
  sources->earlier =
      static_cast<rng_seed_record*>(find_configuration_table(OVREL_RNG_SEED_RECORD_GUID));
  sources->merge_length = 0;
  if (sources->earlier != nullptr && sources->earlier->size <= LARGEST_MERGED_SEED) {
    sources->merge_length = sources->earlier->size;
  }
}

void warn_retaining_earlier_seed(const seed_sources& sources) {
  if (sources.earlier != nullptr) {
    log_printf(MSG_WARNING "WARNING: Retaining bootloader-supplied seed only");
  }
}

// The variable's size is the firmware's word, so the sum is taken in 64 bits: in 32 it could
// wrap to a small block that the copies below would overrun. A sum past 32 bits asks for no
// pool at all and fails as a refused allocation would.
EFI_STATUS allocate_seed_record(const seed_sources& sources, rng_seed_record** record,
                                uint32_t* record_size) {
  uint64_t size = uint64_t{sizeof(rng_seed_record)} + sources.rng_part + sources.variable_size +
                  sources.merge_length;
  EFI_STATUS status = EFI_OUT_OF_RESOURCES;
  void* block = nullptr;
  if (size <= UINT32_MAX) {
    status = boot_services()->AllocatePool(EfiACPIReclaimMemory, static_cast<UINTN>(size), &block);
  }
  if (status != EFI_SUCCESS) {
    log_printf(MSG_WARNING "WARNING: Failed to allocate memory for RNG seed.\n");
    warn_retaining_earlier_seed(sources);
    return status;
  }
  *record = static_cast<rng_seed_record*>(block);
  *record_size = static_cast<uint32_t>(size);
  return EFI_SUCCESS;
}

// The raw algorithm first; a firmware that knows only its default is asked once more.
EFI_STATUS take_rng_bytes(EFI_RNG_PROTOCOL* rng, uint8_t* out, uint32_t* taken) {
  EFI_STATUS status = rng->GetRNG(rng, &EFI_RNG_ALGORITHM_RAW, RNG_PART_SIZE, out);
  if (status == EFI_UNSUPPORTED) {
    status = rng->GetRNG(rng, nullptr, RNG_PART_SIZE, out);
  }
  if (status == EFI_SUCCESS) {
    *taken += RNG_PART_SIZE;
  }
  return status;
}

// The variable is consumed: its bytes count only once it is gone, so that the same seed is never
// handed to two boots.
EFI_STATUS take_variable_bytes(uint32_t variable_size, uint8_t* out, uint32_t* taken) {
  const EFI_GUID* vendor = &OVREL_RNG_SEED_RECORD_GUID;
  UINTN size = variable_size;
  EFI_STATUS status =
      runtime_services()->GetVariable(RANDOM_SEED_VARIABLE, vendor, nullptr, &size, out);
  if (status == EFI_SUCCESS) {
    status = runtime_services()->SetVariable(RANDOM_SEED_VARIABLE, vendor, 0, 0, nullptr);
  }
  if (status == EFI_SUCCESS) {
    *taken += size;
  } else {
    memset(out, 0, variable_size);
  }
  return status;
}

// The new bytes, RNG first and then the variable's, and how many were taken; the status of the
// last call made. Only called with at least one source.
EFI_STATUS take_new_seed_bytes(const seed_sources& sources, uint8_t* seed, uint32_t* taken) {
  *taken = 0;
  EFI_STATUS status = EFI_NOT_FOUND;
  if (sources.rng != nullptr) {
    status = take_rng_bytes(sources.rng, seed, taken);
  }
  if (sources.variable_size != 0) {
    status = take_variable_bytes(sources.variable_size, seed + *taken, taken);
  }
  return status;
}

void discard_seed_record(const seed_sources& sources, rng_seed_record* record,
                         uint32_t record_size) {
  memset(record, 0, record_size);
  boot_services()->FreePool(record);
  log_printf(MSG_WARNING "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
  warn_retaining_earlier_seed(sources);
}

// The earlier record's bytes now live in the new one; its own copy must not outlive it.
void release_merged_record(const seed_sources& sources) {
  memset(sources.earlier->seed, 0, sources.merge_length);
  boot_services()->FreePool(sources.earlier);
}

}  // namespace

EFI_STATUS install_boot_random_seed() {
  seed_sources sources = {};
  probe_seed_sources(&sources);
  // Nothing to add: an earlier record, if any, stays as it is.
  if (sources.rng_part == 0 && sources.variable_size == 0) {
    return EFI_NOT_FOUND;
  }
  find_earlier_record(&sources);
  rng_seed_record* record = nullptr;
  uint32_t record_size = 0;
  EFI_STATUS status = allocate_seed_record(sources, &record, &record_size);
  if (status != EFI_SUCCESS) {
    return status;
  }
  uint32_t taken = 0;
  status = take_new_seed_bytes(sources, record->seed, &taken);
  if (taken == 0) {
    discard_seed_record(sources, record, record_size);
    return status;
  }
  if (sources.merge_length != 0) {
    memcpy(record->seed + taken, sources.earlier->seed, sources.merge_length);
  }
  record->size = taken + sources.merge_length;
  status = boot_services()->InstallConfigurationTable(&OVREL_RNG_SEED_RECORD_GUID, record);
  if (status != EFI_SUCCESS) {
    discard_seed_record(sources, record, record_size);
    return status;
  }
  if (sources.merge_length != 0) {
    release_merged_record(sources);
  }
  return EFI_SUCCESS;
}

EFI_STATUS read_rng_protocol_bytes(uint32_t size, uint8_t* buffer) {
  void* rng = nullptr;
  EFI_STATUS status = boot_services()->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, &rng);
  if (status != EFI_SUCCESS) {
    return status;
  }
  auto* protocol = static_cast<EFI_RNG_PROTOCOL*>(rng);
  return protocol->GetRNG(protocol, nullptr, size, buffer);
}

}  // namespace uefi
