// The "video=efifb:" request and what the front end does with it before the kernel takes the
// display: pick the graphics-output device, choose and set the mode asked for (or list the modes
// and wait for a key), and describe the mode in force in the framebuffer record.
#include "uefi/graphics.h"

#include <string.h>

#include "uefi/console.h"
#include "uefi/efi/efi_graphics_output.h"
#include "uefi/efi/efi_guids.h"
#include "uefi/efi/efi_system_table.h"
#include "uefi/firmware.h"
#include "uefi/framebuffer.h"
#include "uefi/text.h"

namespace uefi {

// Initialised explicitly, so that it lies in the data section with the other front-end globals.
efifb_request graphics_request = {};

namespace {

// Ten seconds, the wait the listing's own text promises; both the timer and the fallback stall
// take it.
constexpr uint32_t LISTING_WAIT_MICROSECONDS = 10000000;
// Lies outside the firmware's format numbers, which start at 0, so it can't be mistaken for a real
// format.
constexpr int32_t ANY_PIXEL_FORMAT = -1;

// ---- The request ----

// An item is whole only when it ends at the NUL or at the comma before the next one.
bool ends_item(const char* position) { return *position == '\0' || *position == ','; }

// Checks only the "mode=" prefix. Where the number stops goes back through end, and the caller's
// ends_item test decides whether the item counts.
bool parse_mode_item(const char* item, efifb_request* request, const char** end) {
  if (!starts_with(item, "mode=")) {
    return false;
  }
  uint64_t number = parse_u64_with_base(item + 5, end, 0);
  request->kind = EFIFB_REQUEST_MODE;
  request->mode_number = static_cast<uint32_t>(number);
  return true;
}

// The part after "WIDTHxHEIGHT": nothing, "-rgb", "-bgr" or "-DEPTH".
bool parse_resolution_suffix(const char* position, efifb_request* request, const char** end) {
  // Both fields are reset because the copy starts from the request of an earlier item. Without
  // this, "800x600-rgb,1024x768" would carry the rgb condition over to the second resolution.
  request->pixel_format = ANY_PIXEL_FORMAT;
  request->depth = 0;
  *end = position;
  if (*position != '-') {
    return true;
  }
  const char* suffix = position + 1;
  if (starts_with(suffix, "rgb")) {
    request->pixel_format = PixelRedGreenBlueReserved8BitPerColor;
    *end = suffix + 3;
    return true;
  }
  if (starts_with(suffix, "bgr")) {
    request->pixel_format = PixelBlueGreenRedReserved8BitPerColor;
    *end = suffix + 3;
    return true;
  }
  if (is_decimal_digit(*suffix)) {
    // Kept in 8 bits; a depth of 0 is the value that matches every depth.
    request->depth = static_cast<uint8_t>(parse_u64_with_base(suffix, end, 10));
    return true;
  }
  return false;
}

// "1024x768-32" gives width 1024, height 768, depth 32 and any pixel format. The kind and the
// sizes are written last, once the suffix has been accepted.
bool parse_resolution_item(const char* item, efifb_request* request, const char** end) {
  if (!is_decimal_digit(*item)) {
    return false;
  }
  const char* position = nullptr;
  uint32_t width = static_cast<uint32_t>(parse_u64_with_base(item, &position, 10));
  // The character after the "x" is looked at only when the "x" is there, so the test never reads
  // beyond the final NUL.
  if (*position != 'x' || !is_decimal_digit(position[1])) {
    return false;
  }
  uint32_t height = static_cast<uint32_t>(parse_u64_with_base(position + 1, &position, 10));
  if (!parse_resolution_suffix(position, request, end)) {
    return false;
  }
  request->kind = EFIFB_REQUEST_RESOLUTION;
  // For a resolution request this field holds the width, not a mode number; matches_resolution
  // reads it back that way, and kind tells the two uses apart.
  request->mode_number = width;
  request->height = height;
  return true;
}

// A prefix match only: "autox" passes here with end at the "x", and is then refused by ends_item.
bool parse_word_item(const char* item, const char* word, uint32_t kind, efifb_request* request,
                     const char** end) {
  if (!starts_with(item, word)) {
    return false;
  }
  request->kind = kind;
  *end = item + strlen(word);
  return true;
}

// Parses one item into a copy of the request; the copy counts only when the item is whole.
bool parse_item(const char* item, efifb_request* request, const char** end) {
  // A parser that fails may already have changed the request, as a resolution with an unknown
  // suffix resets format and depth. Callers must therefore pass a copy and drop it on failure.
  return parse_mode_item(item, request, end) || parse_resolution_item(item, request, end) ||
         parse_word_item(item, "auto", EFIFB_REQUEST_AUTO, request, end) ||
         parse_word_item(item, "list", EFIFB_REQUEST_LIST, request, end);
}

// ---- Modes ----

bool is_usable_format(EFI_GRAPHICS_PIXEL_FORMAT format) {
  // PixelBltOnly is left out because such a mode offers no linear framebuffer for the kernel to
  // draw into.
  return format == PixelRedGreenBlueReserved8BitPerColor ||
         format == PixelBlueGreenRedReserved8BitPerColor || format == PixelBitMask;
}

// The fields the choice needs from one mode, read before its information buffer is freed.
struct mode_facts {
  uint32_t width;
  uint32_t height;
  EFI_GRAPHICS_PIXEL_FORMAT format;
  // 32 for the two 8-bit formats; for a bit-mask mode, the span from the lowest to the highest
  // mask bit.
  uint8_t depth;
};

mode_facts facts_of(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info) {
  return mode_facts{info->HorizontalResolution, info->VerticalResolution, info->PixelFormat,
                    mode_bits_per_pixel(info->PixelFormat, info->PixelInformation)};
}

// QueryMode, with the firmware's information buffer given back at once.
EFI_STATUS query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, uint32_t number, mode_facts* facts) {
  UINTN size = 0;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = nullptr;
  EFI_STATUS status = gop->QueryMode(gop, number, &size, &info);
  // On failure facts stays unwritten and there is no buffer to free, so callers must test the
  // status before they read a field.
  if (status != EFI_SUCCESS) {
    return status;
  }
  *facts = facts_of(info);
  boot_services()->FreePool(info);
  return EFI_SUCCESS;
}

// Width and height must be equal, while format and depth count only when given. "1024x768-32" thus
// accepts rgb, bgr and a bit-mask mode spanning 32 bits.
bool matches_resolution(const mode_facts& mode, const efifb_request& request) {
  return mode.width == request.mode_number && mode.height == request.height &&
         (request.pixel_format == ANY_PIXEL_FORMAT ||
          static_cast<int32_t>(mode.format) == request.pixel_format) &&
         (request.depth == 0 || mode.depth == request.depth);
}

// Every refusal returns the current mode, which set_chosen_mode takes as nothing to do, so a bad
// number costs a message and not the display.
uint32_t choose_numbered_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, uint32_t number) {
  uint32_t current = gop->Mode->Mode;
  if (number == current) {
    return current;
  }
  // MaxMode is a count: with 4 modes the valid numbers are 0 to 3.
  if (number >= gop->Mode->MaxMode) {
    log_printf(MSG_ERROR "ERROR: Requested mode is invalid\n");
    return current;
  }
  mode_facts mode;
  if (query_mode(gop, number, &mode) != EFI_SUCCESS) {
    log_printf(MSG_ERROR "ERROR: Couldn't get mode information\n");
    return current;
  }
  if (!is_usable_format(mode.format)) {
    log_printf(MSG_ERROR "ERROR: Invalid PixelFormat\n");
    return current;
  }
  return number;
}

uint32_t choose_mode_by_resolution(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop,
                                   const efifb_request& request) {
  uint32_t current = gop->Mode->Mode;
  // The current mode is tried first, so a match avoids a switch even when a lower-numbered mode
  // would match too. Its format needs no test here, since choose_device passes only devices whose
  // current format is usable.
  if (matches_resolution(facts_of(gop->Mode->Info), request)) {
    return current;
  }
  uint32_t count = gop->Mode->MaxMode;
  for (uint32_t number = 0; number < count; ++number) {
    mode_facts mode;
    if (number == current || query_mode(gop, number, &mode) != EFI_SUCCESS) {
      continue;
    }
    if (is_usable_format(mode.format) && matches_resolution(mode, request)) {
      return number;
    }
  }
  log_printf(MSG_ERROR "ERROR: Couldn't find requested mode\n");
  return current;
}

// The largest area, then the greatest depth; among equals the current mode, then the lowest
// number, stays the best.
uint32_t choose_best_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop) {
  uint32_t best = gop->Mode->Mode;
  mode_facts facts = facts_of(gop->Mode->Info);
  uint32_t best_area = facts.width * facts.height;
  uint8_t best_depth = facts.depth;
  uint32_t count = gop->Mode->MaxMode;
  for (uint32_t number = 0; number < count; ++number) {
    mode_facts mode;
    if (number == gop->Mode->Mode || query_mode(gop, number, &mode) != EFI_SUCCESS ||
        !is_usable_format(mode.format)) {
      continue;
    }
    uint32_t area = mode.width * mode.height;
    // 1280x1024 (1,310,720 pixels) beats 1600x800 (1,280,000) whatever their depths. Both
    // comparisons are strict, which is what lets an earlier equal keep its place.
    if (area > best_area || (area == best_area && mode.depth > best_depth)) {
      best = number;
      best_area = area;
      best_depth = mode.depth;
    }
  }
  return best;
}

// ---- The listing ----

// Names of the pixel formats in the listing, rows of a fixed width (no pointers in data); the
// last row stands for every format above PixelBltOnly.
constexpr uint32_t FORMAT_NAME_ROWS = 5;
// The bit-mask row is empty because list_one_mode prints the depth in its place, as in
// "1024x768-16".
constexpr char FORMAT_NAMES[FORMAT_NAME_ROWS][4] = {"rgb", "bgr", "", "blt", "xxx"};

const char* format_name(EFI_GRAPHICS_PIXEL_FORMAT format) {
  uint32_t row = format < FORMAT_NAME_ROWS - 1 ? format : FORMAT_NAME_ROWS - 1;
  return FORMAT_NAMES[row];
}

void list_one_mode(uint32_t number, bool current, const mode_facts& mode) {
  bool usable = is_usable_format(mode.format);
  // Only a bit-mask mode shows its depth; "%.0hhu" prints nothing for 0.
  uint32_t depth = mode.format == PixelBitMask ? mode.depth : 0;
  // A current, usable rgb mode 3 comes out as "Mode   3 * : Resolution 1024x768-rgb".
  log_printf("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", number, current ? '*' : ' ',
             usable ? ' ' : '-', mode.width, mode.height, format_name(mode.format), depth);
}

void wait_after_listing() {
  EFI_INPUT_KEY key;
  EFI_STATUS status = wait_for_key_or_timeout(LISTING_WAIT_MICROSECONDS, &key);
  if (status == EFI_SUCCESS || status == EFI_TIMEOUT) {
    return;
  }
  // Reached when there is no console input, or when the timer or the key read fails. The fixed
  // stall still leaves the listing on screen long enough to read.
  log_printf(MSG_ERROR "ERROR: Unable to read key, continuing in 10 seconds\n");
  boot_services()->Stall(LISTING_WAIT_MICROSECONDS);
}

void list_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop) {
  uint32_t count = gop->Mode->MaxMode;
  log_printf("Available graphics modes are 0-%u\n", count - 1);
  console_out_utf8("  * = current mode\n  - = unusable mode\n");
  for (uint32_t number = 0; number < count; ++number) {
    mode_facts mode;
    // A mode that can't be queried is left out, so the printed numbers may have gaps.
    if (query_mode(gop, number, &mode) == EFI_SUCCESS) {
      list_one_mode(number, number == gop->Mode->Mode, mode);
    }
  }
  console_out_utf8("\nPress any key to continue (or wait 10 seconds)\n");
  wait_after_listing();
}

// Reads the global request, so parse_efifb_request must have run before. Listing chooses nothing:
// it falls through to the current mode, as does a request of no known kind.
uint32_t choose_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop) {
  const efifb_request& request = graphics_request;
  if (request.kind == EFIFB_REQUEST_MODE) {
    return choose_numbered_mode(gop, request.mode_number);
  }
  if (request.kind == EFIFB_REQUEST_RESOLUTION) {
    return choose_mode_by_resolution(gop, request);
  }
  if (request.kind == EFIFB_REQUEST_AUTO) {
    return choose_best_mode(gop);
  }
  if (request.kind == EFIFB_REQUEST_LIST) {
    list_modes(gop);
  }
  return gop->Mode->Mode;
}

void set_chosen_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop) {
  uint32_t chosen = choose_mode(gop);
  // SetMode clears the screen even for the mode already in force, so it is called only for a real
  // change.
  if (chosen == gop->Mode->Mode) {
    return;
  }
  if (gop->SetMode(gop, chosen) != EFI_SUCCESS) {
    log_printf(MSG_ERROR "ERROR: Failed to set requested mode\n");
  }
}

// ---- The device ----

bool is_usable_device(const EFI_GRAPHICS_OUTPUT_PROTOCOL* gop) {
  // Judges the mode in force, not the modes on offer. This also means that if no switch follows,
  // fill_framebuffer_record finds a format it can describe.
  return is_usable_format(gop->Mode->Info->PixelFormat);
}

// Only the presence of the protocol on the handle matters; the interface pointer is ignored.
bool is_console_out_device(EFI_HANDLE handle) {
  void* unused = nullptr;
  return boot_services()->HandleProtocol(handle, &EFI_CONSOLE_OUT_DEVICE_GUID, &unused) ==
         EFI_SUCCESS;
}

// The usable device that also drives the console, else the first usable one, else null.
EFI_GRAPHICS_OUTPUT_PROTOCOL* choose_device(const EFI_HANDLE* handles, uint32_t count,
                                            const EFI_GUID* gop_guid) {
  EFI_GRAPHICS_OUTPUT_PROTOCOL* first_usable = nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    void* interface = nullptr;
    if (boot_services()->HandleProtocol(handles[i], gop_guid, &interface) != EFI_SUCCESS) {
      continue;
    }
    EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL*>(interface);
    if (!is_usable_device(gop)) {
      continue;
    }
    if (is_console_out_device(handles[i])) {
      return gop;
    }
    if (first_usable == nullptr) {
      first_usable = gop;
    }
  }
  return first_usable;
}

}  // namespace

// Items are taken from left to right and the last whole one wins. In "mode=3,foo,auto" the first
// is stored, "foo" is skipped up to its comma, and "auto" then replaces the kind.
void parse_efifb_request(const char* text) {
  const char* item = text;
  while (*item != '\0') {
    efifb_request parsed = graphics_request;
    const char* end = nullptr;
    if (parse_item(item, &parsed, &end) && ends_item(end)) {
      graphics_request = parsed;
      // At the NUL the cursor stays put, so that the loop ends instead of stepping past the text.
      item = *end == ',' ? end + 1 : end;
      continue;
    }
    const char* comma = strchr(item, ',');
    if (comma == nullptr) {
      return;
    }
    item = comma + 1;
  }
}

// The handles_size argument is in bytes and must hold the whole handle list, or LocateHandle fails
// and its status is returned. The record is written only on the successful path, and the handle
// buffer is freed on every path after its allocation.
EFI_STATUS setup_framebuffer(framebuffer_record* record, const EFI_GUID* gop_guid,
                             uint32_t handles_size) {
  EFI_BOOT_SERVICES* services = boot_services();
  void* buffer = nullptr;
  EFI_STATUS status = services->AllocatePool(EfiLoaderData, handles_size, &buffer);
  if (status != EFI_SUCCESS) {
    return status;
  }
  UINTN size = handles_size;
  EFI_HANDLE* handles = static_cast<EFI_HANDLE*>(buffer);
  status = services->LocateHandle(ByProtocol, gop_guid, nullptr, &size, handles);
  if (status != EFI_SUCCESS) {
    services->FreePool(buffer);
    return status;
  }
  // LocateHandle has set size to the bytes it really used, so the count comes from it and not from
  // handles_size: 24 bytes of 8-byte handles are 3.
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = choose_device(handles, size / sizeof(EFI_HANDLE), gop_guid);
  if (gop == nullptr) {
    services->FreePool(buffer);
    return EFI_NOT_FOUND;
  }
  // Must come before the record is filled, which reads gop->Mode. If the switch fails, the record
  // still describes the mode that stayed in force.
  set_chosen_mode(gop);
  fill_framebuffer_record(record, gop);
  services->FreePool(buffer);
  return EFI_SUCCESS;
}

// EFI_SUCCESS means that key was filled; EFI_TIMEOUT means that the time ran out and key was left
// alone. Any other status is a failure to wait or to read.
EFI_STATUS wait_for_key_or_timeout(uint32_t microseconds, EFI_INPUT_KEY* key) {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* input = uefi_system_table->ConIn;
  if (input == nullptr) {
    return EFI_UNSUPPORTED;
  }
  EFI_BOOT_SERVICES* services = boot_services();
  EFI_EVENT timer = nullptr;
  EFI_STATUS status = services->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer);
  if (status != EFI_SUCCESS) {
    return status;
  }
  // The timer counts in 100 ns units.
  status = services->SetTimer(timer, TimerRelative, static_cast<uint64_t>(microseconds) * 10);
  if (status != EFI_SUCCESS) {
    services->CloseEvent(timer);
    return status;
  }
  // The order fixes the meaning of index: 0 is the key, 1 the timer. The firmware checks events
  // from the first on, so a key wins when both are ready.
  EFI_EVENT events[2] = {input->WaitForKey, timer};
  UINTN index = 0;
  status = services->WaitForEvent(2, events, &index);
  if (status == EFI_SUCCESS) {
    status = index == 1 ? EFI_TIMEOUT : input->ReadKeyStroke(input, key);
  }
  // Closed whether the wait succeeded or not, which also cancels a timer still running after a key
  // press.
  services->CloseEvent(timer);
  return status;
}

}  // namespace uefi
