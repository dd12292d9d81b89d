// The fake firmware's own behaviour, where a fault would mislead every front-end test: memory
// bookkeeping, fault counting, the clock, folders and path texts, and the loud failures.
#include <gtest/gtest-spi.h>
#include <string.h>

#include "include/cpu_registers.h"
#include "include/uefi_handoff.h"
#include "tests/uefi/fake/fake_files.h"
#include "tests/uefi/fake/fake_firmware.h"
#include "uefi/efi/efi_device_path.h"
#include "uefi/efi/efi_guids.h"

namespace {

using fake_memory = fake_firmware_test;

// Reads the map in the usual two calls: the first, with no buffer, must be refused but give the
// size, the second fills a buffer of exactly that size. Raw bytes are returned because the
// descriptors have to be walked by the reported stride, not by sizeof.
std::vector<uint8_t> read_map(uint32_t* key, uint32_t* descriptor_size) {
  UINTN size = 0;
  UINTN map_key = 0;
  UINTN desc_size = 0;
  UINT32 version = 0;
  EFI_BOOT_SERVICES* bs = uefi::boot_services();
  EXPECT_EQ(EFI_BUFFER_TOO_SMALL, bs->GetMemoryMap(&size, nullptr, &map_key, &desc_size, &version));
  // The stride of 48 is larger than the 40-byte EFI_MEMORY_DESCRIPTOR, so a caller that indexes
  // the map as a plain array is found out. Three regions, for example, need 144 bytes.
  EXPECT_EQ(fake::memory_map().size() * 48, size);
  std::vector<uint8_t> bytes(size);
  auto* map = reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(bytes.data());
  EXPECT_EQ(EFI_SUCCESS, bs->GetMemoryMap(&size, map, &map_key, &desc_size, &version));
  EXPECT_EQ(1u, version);
  *key = map_key;
  *descriptor_size = desc_size;
  return bytes;
}

// Finds the descriptor whose range covers the address, its end excluded, or null. The result
// points into map, which must outlive it.
const EFI_MEMORY_DESCRIPTOR* descriptor_holding(const std::vector<uint8_t>& map, uint32_t stride,
                                                uint64_t address) {
  for (size_t at = 0; at + stride <= map.size(); at += stride) {
    auto* d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(map.data() + at);
    if (address >= d->PhysicalStart && address < d->PhysicalStart + d->NumberOfPages * 4096) {
      return d;
    }
  }
  return nullptr;
}

// Every case takes four pages, looks at the map while they are held, and gives them back. Top-down
// from 0x8f000000, 0x4000 bytes start at 0x8effc000. The limit 0x85000fff is the last byte that
// may be used, so that block ends at 0x85001000 and starts at 0x84ffd000.
TEST_F(fake_memory, pages_are_carved_retyped_and_given_back) {
  EFI_BOOT_SERVICES* bs = uefi::boot_services();
  const size_t regions_before = fake::memory_map().size();
  struct page_case {
    EFI_ALLOCATE_TYPE how;
    // Ignored for AllocateAnyPages, the highest allowed byte for AllocateMaxAddress, the exact
    // start for AllocateAddress.
    uint64_t address_in;
    uint64_t expected;
  };
  // Conventional memory is 0x80100000-0x8f000000 in the default map; allocation is top-down.
  const page_case cases[] = {
      {AllocateAnyPages, 0, 0x8effc000},
      {AllocateMaxAddress, 0x85000fff, 0x84ffd000},
      {AllocateAddress, 0x80100000, 0x80100000},
  };
  for (const page_case& c : cases) {
    SCOPED_TRACE(c.how);
    uint32_t key_before = fake::map_key();
    EFI_PHYSICAL_ADDRESS address = c.address_in;
    ASSERT_EQ(EFI_SUCCESS, bs->AllocatePages(c.how, EfiLoaderData, 4, &address));
    EXPECT_EQ(c.expected, address);
    // A new key after each allocation is what makes ExitBootServices refuse a map read earlier.
    EXPECT_NE(key_before, fake::map_key());
    // Writing all four pages shows that the address is backed by real memory, not just
    // bookkeeping.
    memset(reinterpret_cast<void*>(static_cast<uintptr_t>(address)), 0x5a, 4 * 4096);

    uint32_t key = 0;
    uint32_t stride = 0;
    std::vector<uint8_t> map = read_map(&key, &stride);
    EXPECT_EQ(fake::map_key(), key);
    EXPECT_EQ(48u, stride);
    const EFI_MEMORY_DESCRIPTOR* d = descriptor_holding(map, stride, address);
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(uint32_t{EfiLoaderData}, d->Type);
    // Start and length must fit exactly: the pages get a descriptor of their own instead of
    // retyping the region around them.
    EXPECT_EQ(address, d->PhysicalStart);
    EXPECT_EQ(4u, d->NumberOfPages);

    ASSERT_EQ(EFI_SUCCESS, bs->FreePages(address, 4));
    // The same count as before means the freed pages merged with their free neighbours; otherwise
    // the map would grow with every round.
    EXPECT_EQ(regions_before, fake::memory_map().size());
    EXPECT_EQ(uint32_t{EfiConventionalMemory}, fake::memory_type_at(address));
  }
  EXPECT_TRUE(fake::page_allocations().empty());
}

// Of pages 0 to 7 at 0x80100000, the calls free 0 and 1, then 7, then 3. That leaves page 2 alone
// and pages 4 to 6 as a block of three, so one allocation has become two ledger entries.
TEST_F(fake_memory, part_of_an_allocation_can_be_given_back) {
  EFI_BOOT_SERVICES* bs = uefi::boot_services();
  EFI_PHYSICAL_ADDRESS address = 0x80100000;
  ASSERT_EQ(EFI_SUCCESS, bs->AllocatePages(AllocateAddress, EfiLoaderData, 8, &address));
  EXPECT_EQ(EFI_SUCCESS, bs->FreePages(0x80100000, 2));  // the head
  EXPECT_EQ(EFI_SUCCESS, bs->FreePages(0x80107000, 1));  // the tail
  EXPECT_EQ(EFI_SUCCESS, bs->FreePages(0x80103000, 1));  // from the middle
  std::vector<fake::page_allocation> held = fake::page_allocations();
  ASSERT_EQ(2u, held.size());
  EXPECT_EQ(0x80102000u, held[0].address);
  EXPECT_EQ(1u, held[0].pages);
  EXPECT_EQ(0x80104000u, held[1].address);
  EXPECT_EQ(3u, held[1].pages);
  EXPECT_EQ(uint32_t{EfiConventionalMemory}, fake::memory_type_at(0x80103000));
  // The last byte of page 6, the end of the second remaining block.
  EXPECT_EQ(uint32_t{EfiLoaderData}, fake::memory_type_at(0x80106fff));
  // Page 3 is already free and page 4 is still held; a range that is only partly allocated has to
  // be reported as a whole.
  EXPECT_NONFATAL_FAILURE(bs->FreePages(0x80103000, 2), "no AllocatePages gave");
}

// The status depends on the kind of request: a fixed address that is taken gives EFI_NOT_FOUND, a
// search that finds no room gives EFI_OUT_OF_RESOURCES.
TEST_F(fake_memory, allocation_refusals_match_the_firmware) {
  EFI_BOOT_SERVICES* bs = uefi::boot_services();
  EFI_PHYSICAL_ADDRESS address = 0x8f000000;  // the image's own region
  EXPECT_EQ(EFI_NOT_FOUND, bs->AllocatePages(AllocateAddress, EfiLoaderData, 1, &address));
  address = 0x80000fff;  // below all conventional memory
  EXPECT_EQ(EFI_OUT_OF_RESOURCES,
            bs->AllocatePages(AllocateMaxAddress, EfiLoaderData, 1, &address));
  address = 0;
  // 0x10000 pages are 256 MiB, while the default map has 0xef00 pages (239 MiB) of conventional
  // memory.
  EXPECT_EQ(EFI_OUT_OF_RESOURCES,
            bs->AllocatePages(AllocateAnyPages, EfiLoaderData, 0x10000, &address));
  EXPECT_TRUE(fake::page_allocations().empty());
}

TEST_F(fake_memory, regions_above_four_gib_are_described_but_never_used) {
  std::vector<fake::memory_region> map = {
      {EfiConventionalMemory, 0x80000000, 16, fake::RAM_ATTRIBUTES},
      {EfiConventionalMemory, 0x100000000ull, 0x40000, fake::RAM_ATTRIBUTES},
  };
  // The low region has exactly the 16 pages asked for first, so the request must take all of it
  // and start at 0x80000000, although the region above has far more room.
  fake::set_memory_map(map);
  EFI_PHYSICAL_ADDRESS address = 0;
  EXPECT_EQ(EFI_SUCCESS,
            uefi::boot_services()->AllocatePages(AllocateAnyPages, EfiLoaderData, 16, &address));
  EXPECT_EQ(0x80000000u, address);
  // The low region is full by now, but this address lies in free conventional memory; only its
  // position above 4 GiB makes the request fail.
  address = 0x100000000ull;
  EXPECT_EQ(EFI_NOT_FOUND,
            uefi::boot_services()->AllocatePages(AllocateAddress, EfiLoaderData, 1, &address));
}

TEST_F(fake_memory, pool_is_ledgered_with_its_type_and_overruns_are_caught) {
  EFI_BOOT_SERVICES* bs = uefi::boot_services();
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(EFI_SUCCESS, bs->AllocatePool(EfiLoaderData, 16, &a));
  ASSERT_EQ(EFI_SUCCESS, bs->AllocatePool(EfiACPIReclaimMemory, 5000, &b));
  // The firmware's own block must stay out of caller_pool, which is why the count below is two and
  // not three.
  fake::allocate_firmware_pool(EfiBootServicesData, 64);
  ASSERT_EQ(2u, fake::caller_pool().size());
  EXPECT_EQ(uint32_t{EfiACPIReclaimMemory}, fake::memory_type_at(reinterpret_cast<uintptr_t>(b)));
  // The last requested byte carries the fill pattern, so code that relies on zeroed pool fails in
  // the tests.
  EXPECT_EQ(0xAF, static_cast<uint8_t*>(a)[15]) << "fresh pool is not zeroed";

  EXPECT_EQ(EFI_SUCCESS, bs->FreePool(b));
  // Index 16 is the first byte past the 16 requested. The overrun is noticed at FreePool, not at
  // the write.
  static_cast<uint8_t*>(a)[16] = 0;
  EXPECT_NONFATAL_FAILURE(bs->FreePool(a), "written past its end");
  // The damaged block still leaves the ledger, so the second FreePool of it is reported as an
  // unknown address.
  EXPECT_TRUE(fake::caller_pool().empty());
  EXPECT_NONFATAL_FAILURE(bs->FreePool(a), "no AllocatePool gave");
}

// A configuration table naming freed pool would hand the kernel memory the firmware reuses.
TEST_F(fake_memory, pool_still_named_by_a_table_is_not_freed_quietly) {
  EFI_BOOT_SERVICES* bs = uefi::boot_services();
  void* block = nullptr;
  ASSERT_EQ(EFI_SUCCESS, bs->AllocatePool(EfiACPIReclaimMemory, 16, &block));
  ASSERT_EQ(EFI_SUCCESS, bs->InstallConfigurationTable(&OVREL_RNG_SEED_RECORD_GUID, block));
  // The table entry made just above still points at the block.
  EXPECT_NONFATAL_FAILURE(bs->FreePool(block), "still names");

  ASSERT_EQ(EFI_SUCCESS, bs->AllocatePool(EfiACPIReclaimMemory, 16, &block));
  ASSERT_EQ(EFI_SUCCESS, bs->InstallConfigurationTable(&OVREL_RNG_SEED_RECORD_GUID, block));
  // A null table removes the entry; in this order, removal first and FreePool second, no complaint
  // is raised.
  ASSERT_EQ(EFI_SUCCESS, bs->InstallConfigurationTable(&OVREL_RNG_SEED_RECORD_GUID, nullptr));
  EXPECT_EQ(EFI_SUCCESS, bs->FreePool(block));
}

using fake_console = fake_firmware_test;

// The text mixes finished lines with an unfinished one. A pattern has to begin where a line's text
// begins and end in a line feed, with the console's carriage return left out.
TEST_F(fake_console, console_has_matches_whole_lines_only) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = fake::system_table()->ConOut;
  out->OutputString(out, u"EFI stub: ERROR: one\r\ntwo\r\nthree");
  // Matches although the line opens with "EFI stub: ", so the text right after that prefix counts
  // as a start as well.
  EXPECT_TRUE(fake::console_has("ERROR: one\n"));
  EXPECT_TRUE(fake::console_has("EFI stub: ERROR: one\ntwo\n"));
  EXPECT_TRUE(fake::console_has("two\n"));
  EXPECT_FALSE(fake::console_has("one\n")) << "not at a line's start";
  EXPECT_FALSE(fake::console_has("three\n")) << "no line feed after it";
  // A pattern without a final line feed is a mistake in the test itself and is reported instead of
  // just answering false.
  EXPECT_NONFATAL_FAILURE(fake::console_has("two"), "whole lines");
}

using fake_faults = fake_firmware_test;

TEST_F(fake_faults, nth_call_of_one_service_fails) {
  EFI_BOOT_SERVICES* bs = uefi::boot_services();
  // Calls are counted per service from 1, and only the second one fails; the third succeeds again.
  fake::fail_call("AllocatePool", 2, EFI_OUT_OF_RESOURCES);
  void* blocks[3] = {};
  EXPECT_EQ(EFI_SUCCESS, bs->AllocatePool(EfiLoaderData, 8, &blocks[0]));
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, bs->AllocatePool(EfiLoaderData, 8, &blocks[1]));
  EXPECT_EQ(EFI_SUCCESS, bs->AllocatePool(EfiLoaderData, 8, &blocks[2]));
  // The injected failure leaves the caller's pointer as it was.
  EXPECT_EQ(nullptr, blocks[1]);
  EXPECT_EQ(3u, fake::call_count("AllocatePool"));
  // AllocatePool is the only service called so far, so index 1 of the log is its second call.
  // Failed calls are logged and counted like the others.
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, fake::calls()[1].injected);
  bs->FreePool(blocks[0]);
  bs->FreePool(blocks[2]);
}

// Three fallible calls around calls that never fail: a sweep fails each fallible one once.
TEST_F(fake_faults, sweep_fails_each_fallible_call_once_then_stops) {
  // Makes the same fallible calls in the same order whichever of them fails, so number n means the
  // same call in every round. FreePool is skipped after a failed allocation, as there is no block
  // to free.
  auto run = [] {
    EFI_BOOT_SERVICES* bs = uefi::boot_services();
    void* block = nullptr;
    EFI_STATUS first = bs->AllocatePool(EfiLoaderData, 8, &block);
    if (first == EFI_SUCCESS) {
      bs->FreePool(block);
    }
    bs->Stall(1);
    void* table = nullptr;
    EFI_STATUS second = bs->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, &table);
    // Only the address is stored as the table; what it points to does not matter here.
    EFI_STATUS third = bs->InstallConfigurationTable(&OVREL_CPU_STATE_RECORD_GUID, &table);
    return std::vector<EFI_STATUS>{first, second, third};
  };
  const std::vector<std::string> expected = {
      "AllocatePool call 1 (EFI status 0x80000009)",
      "LocateProtocol call 1 (EFI status 0x8000000e)",
      "InstallConfigurationTable call 1 (EFI status 0x80000009)",
  };
  std::vector<std::string> failed;
  // Rounds 1 to 3 fail one call each. Round 4 finds no fourth fallible call, so sweep_fired stays
  // false and the loop ends; the bound of 10 merely stops a sweep that would go on firing.
  for (uint32_t n = 1; n < 10; ++n) {
    // Without a fresh firmware the table installed by an earlier round would still be there.
    fake::reset();
    fake::sweep_fail_call(n);
    std::vector<EFI_STATUS> statuses = run();
    if (!fake::sweep_fired()) {
      EXPECT_EQ(3u, fake::fallible_calls());
      break;
    }
    failed.push_back(fake::sweep_failed_call());
    // Statuses are in call order, so entry n - 1 belongs to the failed call. LocateProtocol fails
    // in every round, since no RNG is installed; the names collected in failed tell which call was
    // really hit.
    EXPECT_TRUE(EFI_ERROR(statuses[n - 1])) << n;
  }
  EXPECT_EQ(expected, failed);
}

TEST_F(fake_faults, unmodelled_slots_and_late_boot_calls_fail_loudly) {
  EXPECT_NONFATAL_FAILURE(uefi::boot_services()->ConnectController(nullptr, nullptr, nullptr, 0),
                          "EFI_BOOT_SERVICES.ConnectController");
  EXPECT_NONFATAL_FAILURE(uefi::runtime_services()->ResetSystem(EfiResetCold, 0, 0, nullptr),
                          "EFI_RUNTIME_SERVICES.ResetSystem");

  EFI_BOOT_SERVICES* bs = uefi::boot_services();
  // A wrong key is refused without ending boot services, so the next call can still succeed with
  // the right one.
  EXPECT_EQ(EFI_INVALID_PARAMETER, bs->ExitBootServices(fake::image_handle(), fake::map_key() + 1));
  ASSERT_EQ(EFI_SUCCESS, bs->ExitBootServices(fake::image_handle(), fake::map_key()));
  void* block = nullptr;
  // Leaving boot services cannot be undone within a run, so this comes last.
  EXPECT_NONFATAL_FAILURE(bs->AllocatePool(EfiLoaderData, 8, &block), "after ExitBootServices");
  EXPECT_EQ(0x600f01d3u, read_cpsr());
}

using fake_clock = fake_firmware_test;

// WaitForEvent on the key event and a timer: whichever can fire first wins, at its moment.
TEST_F(fake_clock, wait_for_event_jumps_to_the_first_event_that_can_fire) {
  struct wait_case {
    const char* name;
    uint64_t key_due_us;  // 0: no key
    // The moment the timer should fire, counted from the reset and not from the SetTimer call.
    uint64_t timer_us;
    UINTN index;
    uint64_t woken_at_us;
  };
  const wait_case cases[] = {
      {"no key: the timer", 0, 10000000, 1, 10000000},
      {"key before the timer", 2500, 10000000, 0, 2500},
      {"timer before the key", 9000, 3000, 1, 3000},
  };
  for (const wait_case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::reset();
    EFI_BOOT_SERVICES* bs = uefi::boot_services();
    if (c.key_due_us != 0) {
      fake::script_key({0, u'x'}, c.key_due_us);
    }
    // Moves the clock off zero, so a relative timer mistaken for an absolute one would wake 100
    // microseconds early.
    bs->Stall(100);
    EFI_EVENT timer = nullptr;
    ASSERT_EQ(EFI_SUCCESS, bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer));
    // SetTimer counts in units of 100 ns from now. For 3000 the argument is (3000 - 100) * 10 =
    // 29000, or 2900 microseconds, which added to the 100 already passed gives 3000.
    ASSERT_EQ(EFI_SUCCESS, bs->SetTimer(timer, TimerRelative, (c.timer_us - 100) * 10));
    EFI_EVENT waits[2] = {uefi_system_table->ConIn->WaitForKey, timer};
    // Neither valid index, so a WaitForEvent that leaves it unset is noticed.
    UINTN index = 9;
    ASSERT_EQ(EFI_SUCCESS, bs->WaitForEvent(2, waits, &index));
    EXPECT_EQ(c.index, index);
    EXPECT_EQ(c.woken_at_us, fake::now_microseconds());
    EFI_INPUT_KEY key = {};
    EFI_STATUS read = uefi_system_table->ConIn->ReadKeyStroke(uefi_system_table->ConIn, &key);
    // A key that is due later must not be readable yet: in the last case the clock stands at 3000
    // and the key comes at 9000.
    EXPECT_EQ(index == 0 ? EFI_SUCCESS : EFI_NOT_READY, read);
    EXPECT_EQ(EFI_SUCCESS, bs->CloseEvent(timer));
    EXPECT_EQ(0u, fake::live_events());
  }
}

TEST(fake_device_paths, locate_device_path_matches_whole_nodes_and_leaves_the_rest) {
  fake::reset();
  // Device path nodes follow one another by their length bytes, so there may be no padding between
  // them.
  struct __attribute__((packed)) vendor_path {
    VENDOR_DEVICE_PATH vendor;
    EFI_DEVICE_PATH_PROTOCOL end;
  };
  // Lengths are two bytes, low byte first: 20 is the 4-byte header plus the 16-byte GUID, 4 is a
  // header alone.
  vendor_path own = {{{MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {20, 0}}, OVREL_EFI_INITRD_MEDIA_GUID},
                     {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}}};
  // Only its address is used, as the interface; a handle must have both this protocol and the
  // matching path to be found.
  int provider = 0;
  EFI_HANDLE handle = fake::install_protocol(nullptr, EFI_DEVICE_PATH_PROTOCOL_GUID, &own);
  fake::install_protocol(handle, EFI_LOAD_FILE2_PROTOCOL_GUID, &provider);

  // A copy at another address, so the match has to come from the bytes and not from the pointer.
  vendor_path asked = own;
  auto* path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(&asked);
  EFI_HANDLE found = nullptr;
  EFI_BOOT_SERVICES* bs = uefi::boot_services();
  ASSERT_EQ(EFI_SUCCESS, bs->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &path, &found));
  EXPECT_EQ(handle, found);
  // The call moves path past the part that matched, which here leaves just the end node.
  EXPECT_EQ(reinterpret_cast<uint8_t*>(&asked.end), reinterpret_cast<uint8_t*>(path));

  // One changed GUID bit, with type and length still equal, must be enough to break the match.
  asked.vendor.Guid.Data1 ^= 1;
  // The successful call moved path on, so it has to be set back to the first node.
  path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(&asked);
  EXPECT_EQ(EFI_NOT_FOUND, bs->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &path, &found));
  fake::check_at_end();
}

// As the firmware's FAT driver: a folder has a size and attribute of its own, and each Read
// gives one whole directory record.
TEST(fake_files, folders_answer_with_directory_records) {
  fake::reset();
  fake::fake_volume* volume = fake::image_volume();
  // Adding the file also brings the folders EFI and BOOT into being, which are opened and listed
  // below.
  fake::add_file(volume, u"EFI\\BOOT\\a.efi", {1, 2, 3});
  EFI_BOOT_SERVICES* bs = uefi::boot_services();
  void* interface = nullptr;
  ASSERT_EQ(EFI_SUCCESS, bs->HandleProtocol(fake::volume_handle(volume),
                                            &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &interface));
  auto* file_system = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL*>(interface);
  EFI_FILE_PROTOCOL* root = nullptr;
  ASSERT_EQ(EFI_SUCCESS, file_system->OpenVolume(file_system, &root));
  EFI_FILE_PROTOCOL* folder = nullptr;
  ASSERT_EQ(EFI_SUCCESS, root->Open(root, &folder, u"EFI", EFI_FILE_MODE_READ, 0));
  void* buffer = nullptr;
  ASSERT_EQ(EFI_SUCCESS, bs->AllocatePool(EfiLoaderData, 0x250, &buffer));
  auto* info = static_cast<EFI_FILE_INFO*>(buffer);
  UINTN size = 0x250;
  ASSERT_EQ(EFI_SUCCESS, folder->GetInfo(folder, &EFI_FILE_INFO_ID, &size, info));
  EXPECT_EQ(2048u, info->FileSize);
  EXPECT_EQ(EFI_FILE_DIRECTORY, info->Attribute);

  size = 4;
  // A refused Read must not use up the record: the loop below still gets "." first.
  EXPECT_EQ(EFI_BUFFER_TOO_SMALL, folder->Read(folder, &size, buffer));
  // Two CHAR16 for the name "." and its terminator.
  EXPECT_EQ(SIZE_OF_EFI_FILE_INFO + 2 * sizeof(CHAR16), size) << "the room the record needs";
  for (const std::u16string name : {u".", u"..", u"BOOT"}) {
    // Read overwrites size with the length of the record, so the full room is set again before
    // each call.
    size = 0x250;
    ASSERT_EQ(EFI_SUCCESS, folder->Read(folder, &size, buffer));
    EXPECT_EQ(SIZE_OF_EFI_FILE_INFO + (name.size() + 1) * sizeof(CHAR16), size);
    EXPECT_EQ(size, info->Size);
    EXPECT_EQ(name, std::u16string(info->FileName));
    EXPECT_EQ(EFI_FILE_DIRECTORY, info->Attribute);
  }
  size = 0x250;
  // The end of a folder is a success with size 0, not an error.
  EXPECT_EQ(EFI_SUCCESS, folder->Read(folder, &size, buffer));
  EXPECT_EQ(0u, size) << "past the last entry";

  EFI_FILE_PROTOCOL* file = nullptr;
  // The path is taken from the folder the call is made on, so "EFI" is not repeated.
  ASSERT_EQ(EFI_SUCCESS, folder->Open(folder, &file, u"BOOT\\a.efi", EFI_FILE_MODE_READ, 0));
  size = 0x250;
  ASSERT_EQ(EFI_SUCCESS, file->Read(file, &size, buffer));
  // For a file, Read gives plain contents and cuts size down to the three bytes there are.
  EXPECT_EQ(3u, size);
  for (EFI_FILE_PROTOCOL* handle : {file, folder, root}) {
    EXPECT_EQ(EFI_SUCCESS, handle->Close(handle));
  }
  EXPECT_EQ(EFI_SUCCESS, bs->FreePool(buffer));
  fake::check_at_end();
}

// As the firmware: one file-path node per '/'-separated part of a path text; '\\' stays inside.
TEST(fake_files, path_texts_give_one_file_path_node_per_part) {
  // Builds the expected bytes by hand for each text and compares them with the converted path, end
  // node included, so a surplus node would show up as a difference.
  fake::reset();
  EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL* from_text = fake::install_device_path_from_text();
  const std::vector<uint8_t>& own = fake::volume_device_path(fake::add_volume(u"VenHw(7)"));
  struct row {
    const char16_t* text;
    std::vector<std::u16string> nodes;
  };
  // Empty parts give no node, so the doubled and the trailing '/' in the second row vanish. The
  // last row names no volume and yields file-path nodes only.
  const row rows[] = {{u"VenHw(7)/sub/x.txt", {u"sub", u"x.txt"}},
                      {u"VenHw(7)//sub\\x.txt/", {u"sub\\x.txt"}},
                      {u"VenHw(7)", {}},
                      {u"a/b", {u"a", u"b"}}};
  for (const row& r : rows) {
    std::vector<uint8_t> want;
    if (r.text[0] == u'V') {
      // The volume's path comes first, without its 4-byte end node, because more nodes may follow.
      want.assign(own.begin(), own.end() - 4);
    }
    for (const std::u16string& text : r.nodes) {
      // Header, characters and terminator: "sub" gives 4 + (3 + 1) * 2 = 12. Only the low length
      // byte is filled in below, which is enough for names of up to 124 characters.
      const uint32_t length = 4 + (text.size() + 1) * sizeof(CHAR16);
      want.insert(want.end(), {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, uint8_t(length), 0});
      const uint8_t* units = reinterpret_cast<const uint8_t*>(text.c_str());
      want.insert(want.end(), units, units + (text.size() + 1) * sizeof(CHAR16));
    }
    want.insert(want.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
    const uint8_t* path =
        reinterpret_cast<const uint8_t*>(from_text->ConvertTextToDevicePath(r.text));
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(want, std::vector<uint8_t>(path, path + want.size()))
        << std::string(r.text, r.text + std::char_traits<char16_t>::length(r.text));
  }
}

TEST(fake_handoff, comes_back_with_the_arguments_or_reports_no_handoff) {
  fake::reset();
  // Static, so that the lambda below can use it without a capture.
  static const uint8_t tree[8] = {};
  auto enters = [](void*) { uefi_handoff_entry(0x80208000, tree, sizeof(tree)); };
  auto returns = [](void* ran) { *static_cast<bool*>(ran) = true; };
  ASSERT_TRUE(fake::run_until_handoff(enters, nullptr));
  EXPECT_EQ(0x80208000u, fake::handoff().kernel_address);
  EXPECT_EQ(tree, fake::handoff().device_tree);
  EXPECT_EQ(8u, fake::handoff().tree_size);
  bool ran = false;
  // This run returns normally after one that handed off, so it also checks that the earlier record
  // is cleared.
  EXPECT_FALSE(fake::run_until_handoff(returns, &ran));
  EXPECT_TRUE(ran);
  EXPECT_FALSE(fake::handoff().called);
}

// A protocol model's hook runs after the core is fresh, so what it installs is there once.
int memory_attribute_stand_in = 0;
// Adds a new handle on every run, so handles that survived a reset would pile up.
void install_memory_attribute_stand_in() {
  fake::install_protocol(nullptr, EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, &memory_attribute_stand_in);
}
// Registered for the whole test program: the other tests here have this protocol after a reset as
// well.
FAKE_RESET_HOOK(install_memory_attribute_stand_in);

TEST(fake_reset, protocol_hooks_run_on_a_fresh_core) {
  fake::reset();
  // The second reset is the point: two handles would mean the first one survived, none that the
  // core was cleared after the hook had run.
  fake::reset();
  EXPECT_EQ(1u, fake::handles_with(EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID).size());
  void* interface = nullptr;
  EXPECT_EQ(EFI_SUCCESS, uefi::boot_services()->LocateProtocol(&EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID,
                                                               nullptr, &interface));
  EXPECT_EQ(&memory_attribute_stand_in, interface);
}

}  // namespace
