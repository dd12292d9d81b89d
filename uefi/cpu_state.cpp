#include "uefi/cpu_state.h"

#include "include/cpu_registers.h"
#include "uefi/console.h"
#include "uefi/efi/efi_guids.h"
#include "uefi/efi/efi_system_table.h"
#include "uefi/firmware.h"
#include "uefi/kernel_records.h"

namespace uefi {

namespace {

constexpr uint32_t PSR_MODE_MASK = 0x1f;
constexpr uint32_t PSR_MODE_HYP = 0x1a;
constexpr uint32_t SCTLR_M_BIT = 0x1;
constexpr uint32_t ID_MMFR0_VMSA_MASK = 0xf;
// The field is a signed number: 8 to 15 are negative. 5 is the first value with the
// long-descriptor translation tables that the kernel we carry depends on.
constexpr uint32_t VMSA_LONG_DESCRIPTORS = 5;
constexpr uint32_t VMSA_LARGEST_POSITIVE = 7;

// Set once the record is allocated; the hand-off writes its second half through it.
cpu_state_record* installed_cpu_state = nullptr;

bool in_hyp_mode(uint32_t cpsr) { return (cpsr & PSR_MODE_MASK) == PSR_MODE_HYP; }

// The control register of the mode we run in: HYP has its own.
uint32_t read_control_register(uint32_t cpsr) {
  return in_hyp_mode(cpsr) ? read_hsctlr() : read_sctlr();
}

bool supports_long_descriptors() {
  uint32_t vmsa = read_id_mmfr0() & ID_MMFR0_VMSA_MASK;
  return vmsa >= VMSA_LONG_DESCRIPTORS && vmsa <= VMSA_LARGEST_POSITIVE;
}

void withdraw_and_free(cpu_state_record* record) {
  boot_services()->InstallConfigurationTable(&OVREL_CPU_STATE_RECORD_GUID, nullptr);
  boot_services()->FreePool(record);
}

}  // namespace

EFI_STATUS record_cpu_state_and_check_lpae() {
  uint32_t cpsr = read_cpsr();
  uint32_t control = read_control_register(cpsr);
  log_printf(MSG_INFO "Entering in %s mode with MMU %sabled\n", in_hyp_mode(cpsr) ? "HYP" : "SVC",
             (control & SCTLR_M_BIT) != 0 ? "en" : "dis");

  void* pool = nullptr;
  EFI_STATUS status = boot_services()->AllocatePool(EfiLoaderData, sizeof(cpu_state_record), &pool);
  if (status != EFI_SUCCESS) {
    log_printf(MSG_ERROR "ERROR: allocate_pool() failed\n");
    return status;
  }
  cpu_state_record* record = static_cast<cpu_state_record*>(pool);
  installed_cpu_state = record;
  record->cpsr_at_entry = cpsr;
  record->sctlr_at_entry = control;

  status = boot_services()->InstallConfigurationTable(&OVREL_CPU_STATE_RECORD_GUID, record);
  if (status != EFI_SUCCESS) {
    log_printf(MSG_ERROR "ERROR: install_configuration_table() failed\n");
    boot_services()->FreePool(record);
    installed_cpu_state = nullptr;
    return status;
  }

  if (!supports_long_descriptors()) {
    log_printf(MSG_ERROR "ERROR: This LPAE kernel is not supported by your CPU\n");
    withdraw_and_free(record);
    installed_cpu_state = nullptr;
    return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

void record_cpu_state_at_handoff() {
  uint32_t cpsr = read_cpsr();
  installed_cpu_state->cpsr_at_handoff = cpsr;
  installed_cpu_state->sctlr_at_handoff = read_control_register(cpsr);
}

}  // namespace uefi
