// The RNG protocol: GetRNG with the raw and the default algorithm; GetInfo is not modelled.
#include <string.h>

#include "tests/uefi/fake/fake_platform.h"
#include "uefi/efi/efi_guids.h"

namespace fake {
namespace {

// Answers GetRNG with a repeatable byte sequence and logs what was asked and given. One static
// rng_state holds the protocol table handed to callers, the raw switch, the generator and both
// logs, so get_rng and the accessors work on the same data. reset_rng has to fill the GetRNG slot
// before install_rng publishes the table.
struct rng_state {
  EFI_RNG_PROTOCOL protocol;
  bool raw_supported;
  uint32_t next;  // state of the byte sequence
  std::vector<rng_request> requests;
  std::vector<uint8_t> given;
};

rng_state& rng() {
  static rng_state state;
  return state;
}

rng_algorithm algorithm_of(const EFI_RNG_ALGORITHM* algorithm) {
  if (algorithm == nullptr) {
    return rng_algorithm::firmware_default;
  }
  if (memcmp(algorithm, &EFI_RNG_ALGORITHM_RAW, sizeof(EFI_GUID)) == 0) {
    return rng_algorithm::raw;
  }
  return rng_algorithm::other;
}

// A linear congruential sequence: different bytes on every call, the same on every run.
uint8_t next_byte(rng_state& r) {
  r.next = r.next * 1103515245u + 12345u;
  // The low bits of such a generator repeat quickly (the lowest merely alternates, as multiplier
  // and increment are odd), so bits 16 to 23 are given out.
  return static_cast<uint8_t>(r.next >> 16);
}

EFI_STATUS EFIAPI get_rng(EFI_RNG_PROTOCOL* self, const EFI_RNG_ALGORITHM* algorithm, UINTN length,
                          UINT8* value) {
  rng_state& r = rng();
  // Logged ahead of enter_service, whose injected failure returns early.
  r.requests.push_back({algorithm_of(algorithm), length});
  if (EFI_STATUS s = enter_service("RNG.GetRNG", EFI_DEVICE_ERROR)) {
    return s;
  }
  EXPECT_EQ(&r.protocol, self) << "GetRNG with This other than the RNG protocol";
  rng_algorithm kind = algorithm_of(algorithm);
  // Decided before the buffer is looked at: an unsupported algorithm with a null value gets
  // EFI_UNSUPPORTED, not EFI_INVALID_PARAMETER.
  if (kind == rng_algorithm::other || (kind == rng_algorithm::raw && !r.raw_supported)) {
    return EFI_UNSUPPORTED;
  }
  if (value == nullptr || length == 0) {
    return EFI_INVALID_PARAMETER;
  }
  for (UINTN i = 0; i < length; ++i) {
    value[i] = next_byte(r);
    r.given.push_back(value[i]);
  }
  return EFI_SUCCESS;
}

void reset_rng() {
  rng_state& r = rng();
  r.requests.clear();
  r.given.clear();
  r.next = 0x5eed;
  // install_rng(false) therefore lasts only until the next reset.
  r.raw_supported = true;
  FAKE_UNMODELLED(EFI_RNG_PROTOCOL, r.protocol, GetInfo);
  r.protocol.GetRNG = get_rng;
}
FAKE_RESET_HOOK(reset_rng);

}  // namespace

EFI_RNG_PROTOCOL* install_rng(bool raw_supported) {
  rng().raw_supported = raw_supported;
  install_protocol(nullptr, EFI_RNG_PROTOCOL_GUID, &rng().protocol);
  return &rng().protocol;
}

const std::vector<rng_request>& rng_requests() { return rng().requests; }

const std::vector<uint8_t>& rng_bytes_given() { return rng().given; }

}  // namespace fake
