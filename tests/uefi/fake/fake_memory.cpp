// Memory: the map, page and pool allocation carved from its conventional regions, and the real
// process memory behind those regions.
#include <string.h>
#include <sys/mman.h>

#include <algorithm>
#include <map>

#include "tests/uefi/fake/fake_internal.h"

namespace fake {
namespace {

// Keeps a list of typed regions as the single record of memory, and maps real process memory at
// the same addresses below 4 GiB, so that an address handed out can be dereferenced. Page and pool
// requests both go through carve, which picks a free range and has retype split the region around
// it; freeing retypes the range to conventional memory and lets it merge again. Separate page and
// pool lists remember who holds what. A test describes its map before anything is allocated, since
// set_memory_map drops those lists and replaces the mappings.
constexpr uint64_t FOUR_GIB = 0x100000000ull;
constexpr uint8_t POOL_FILL = 0xAF;    // what fresh pool holds
constexpr uint8_t POOL_CANARY = 0xCD;  // the rest of the pool's last page
constexpr uint32_t POOL_CANARY_MIN = 8;

// pages counts the canary bytes as well, which allocation.size leaves out; freeing and the canary
// check need the full extent.
struct pool_block {
  pool_allocation allocation;
  uint32_t pages;
};

struct backing {
  uint64_t start;
  uint64_t size;
};

// pool is keyed by the block's address in 32 bits, which is enough because carve gives out nothing
// at or above 4 GiB. key changes with each change of the map.
struct memory_state {
  std::vector<memory_region> regions;
  uint32_t descriptor_size;
  uint32_t key;
  std::vector<backing> backed;
  std::map<uint32_t, pool_block> pool;
  std::vector<page_allocation> pages;
};

memory_state& memory() {
  static memory_state state;
  return state;
}

uint64_t region_end(const memory_region& r) { return r.start + r.pages * EFI_PAGE_SIZE; }

void unmap_backing(memory_state& m) {
  for (const backing& b : m.backed) {
    munmap(reinterpret_cast<void*>(static_cast<uintptr_t>(b.start)), b.size);
  }
  m.backed.clear();
}

// Maps [start, start + size) at exactly that address, or fails the test: qemu-arm treats
// MAP_FIXED_NOREPLACE as a hint, so an address already in use shows as a different result.
void map_backing(memory_state& m, uint64_t start, uint64_t size) {
  void* want = reinterpret_cast<void*>(static_cast<uintptr_t>(start));
  void* got = mmap(want, size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (got == want) {
    // Only mappings that landed where wanted are listed, so unmap_backing touches nothing else in
    // the process.
    m.backed.push_back({start, size});
    return;
  }
  if (got != MAP_FAILED) {
    munmap(got, size);
  }
  ADD_FAILURE() << "fake memory at 0x" << std::hex << start << " (+0x" << size
                << ") is already in use by the test process";
}

// RAM regions below 4 GiB are backed, whatever their type, so that the firmware's own data
// (a device tree, the image) can be real bytes too; I/O regions are not.
bool backed_type(uint32_t type) {
  return type != EfiMemoryMappedIO && type != EfiMemoryMappedIOPortSpace;
}

void back_ram_regions(memory_state& m) {
  // The old mappings have to go first: they would still occupy the addresses, and map_backing
  // would report them as in use.
  unmap_backing(m);
  for (const memory_region& r : m.regions) {
    if (!backed_type(r.type) || r.start >= FOUR_GIB) {
      continue;
    }
    // A region that crosses 4 GiB is backed up to the boundary only: 2 MiB starting at 0xFFF00000
    // gets 1 MiB of real memory.
    map_backing(m, r.start, std::min(region_end(r), FOUR_GIB) - r.start);
  }
}

// Works on a copy, so the caller's order survives the sort. Once sorted by start, any overlap
// shows between neighbours. Regions that merely touch are accepted.
bool overlapping(std::vector<memory_region> regions) {
  std::sort(regions.begin(), regions.end(),
            [](const memory_region& a, const memory_region& b) { return a.start < b.start; });
  for (size_t i = 1; i < regions.size(); ++i) {
    if (regions[i].start < region_end(regions[i - 1])) {
      return true;
    }
  }
  return false;
}

// Joins regions that touch and agree in type and attributes, as the firmware keeps its map.
void coalesce(std::vector<memory_region>& regions) {
  // Tries all ordered pairs, since a test may list its regions in any order and touching ones need
  // not be neighbours in the list.
  for (size_t i = 0; i < regions.size(); ++i) {
    for (size_t j = 0; j < regions.size(); ++j) {
      memory_region& a = regions[i];
      const memory_region& b = regions[j];
      if (i == j || a.type != b.type || a.attribute != b.attribute || region_end(a) != b.start) {
        continue;
      }
      // The pages are added before the erase, which shifts later elements and can leave both
      // references naming other regions. For the same reason the search starts afresh after a
      // merge instead of going on with old indexes.
      a.pages += b.pages;
      regions.erase(regions.begin() + j);
      coalesce(regions);
      return;
    }
  }
}

// Gives [start, start + pages) the type; the range lies inside one region.
void retype(memory_state& m, uint64_t start, uint64_t pages, uint32_t type) {
  for (size_t i = 0; i < m.regions.size(); ++i) {
    memory_region r = m.regions[i];
    uint64_t end = start + pages * EFI_PAGE_SIZE;
    if (start < r.start || end > region_end(r)) {
      continue;
    }
    // Up to three pieces replace the region, all with its attributes. Retyping 2 pages that start
    // 3 pages into a 10-page region gives pieces of 3, 2 and 5 pages.
    std::vector<memory_region> pieces;
    if (start > r.start) {
      pieces.push_back({r.type, r.start, (start - r.start) / EFI_PAGE_SIZE, r.attribute});
    }
    pieces.push_back({type, start, pages, r.attribute});
    if (end < region_end(r)) {
      pieces.push_back({r.type, end, (region_end(r) - end) / EFI_PAGE_SIZE, r.attribute});
    }
    m.regions.erase(m.regions.begin() + i);
    m.regions.insert(m.regions.begin() + i, pieces.begin(), pieces.end());
    coalesce(m.regions);
    // A key that GetMemoryMap returned earlier no longer matches map_key() after this.
    m.key += 1;
    return;
  }
  ADD_FAILURE() << "fake memory: retyping a range that spans regions";
}

// The highest page-aligned start at which pages fit in conventional memory below limit
// (exclusive); false when none.
bool find_top_down(const memory_state& m, uint64_t pages, uint64_t limit, uint64_t* start) {
  bool found = false;
  uint64_t size = pages * EFI_PAGE_SIZE;
  for (const memory_region& r : m.regions) {
    // Rounding down keeps the start page-aligned when the limit is not: a limit of 0x48000801
    // gives a top of 0x48000000. A region wholly above the limit then fails the size test below.
    uint64_t top = std::min(region_end(r), limit) & ~uint64_t{EFI_PAGE_MASK};
    if (r.type != EfiConventionalMemory || top < r.start + size) {
      continue;
    }
    if (!found || top - size > *start) {
      *start = top - size;
      found = true;
    }
  }
  return found;
}

// The range has to fit in a single region, because retype cannot work across two, even if both are
// free and touch.
bool is_free_range(const memory_state& m, uint64_t start, uint64_t pages) {
  for (const memory_region& r : m.regions) {
    if (r.type == EfiConventionalMemory && start >= r.start &&
        start + pages * EFI_PAGE_SIZE <= region_end(r)) {
      return true;
    }
  }
  return false;
}

// Conventional, persistent and unaccepted memory cannot be asked for, nor can the values between
// the defined types and 0x70000000.
bool valid_allocation_type(uint32_t type) {
  return (type < EfiMaxMemoryType && type != EfiConventionalMemory && type != EfiPersistentMemory &&
          type != EfiUnacceptedMemoryType) ||
         type >= 0x70000000u;
}

// Common to pages and pool. *address is input for AllocateAddress and AllocateMaxAddress, and is
// written only when a search succeeds. Every result ends at or below 4 GiB, where the backing
// ends.
EFI_STATUS carve(EFI_ALLOCATE_TYPE how, uint32_t type, uint64_t pages, uint64_t* address) {
  memory_state& m = memory();
  if (!valid_allocation_type(type) || how >= MaxAllocateType || pages == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (how == AllocateAddress) {
    if ((*address & EFI_PAGE_MASK) != 0 || *address + pages * EFI_PAGE_SIZE > FOUR_GIB ||
        !is_free_range(m, *address, pages)) {
      return EFI_NOT_FOUND;
    }
    retype(m, *address, pages, type);
    return EFI_SUCCESS;
  }
  uint64_t limit = FOUR_GIB;
  // The caller's maximum is the last byte it accepts, while limit is exclusive, hence the + 1:
  // 0x47FFFFFF becomes 0x48000000. Larger maxima keep the 4 GiB limit, which also keeps the
  // addition from wrapping.
  if (how == AllocateMaxAddress && *address < FOUR_GIB - 1) {
    limit = *address + 1;
  }
  uint64_t start = 0;
  if (!find_top_down(m, pages, limit, &start)) {
    return EFI_OUT_OF_RESOURCES;
  }
  retype(m, start, pages, type);
  *address = start;
  return EFI_SUCCESS;
}

void* new_pool(uint32_t type, uint32_t size, bool firmware_owned, EFI_STATUS* status) {
  // Each block gets pages of its own with at least POOL_CANARY_MIN spare bytes at the end. With 4
  // KiB pages, 4088 bytes fit in one page, but 4096 bytes take two.
  uint64_t pages = (uint64_t{size} + POOL_CANARY_MIN + EFI_PAGE_MASK) / EFI_PAGE_SIZE;
  uint64_t address = 0;
  *status = carve(AllocateAnyPages, type, pages, &address);
  if (*status != EFI_SUCCESS) {
    return nullptr;
  }
  uint8_t* block = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address));
  // Fresh pool is filled with a non-zero pattern, so code that counts on zeroed memory reads 0xAF
  // instead.
  memset(block, POOL_FILL, size);
  memset(block + size, POOL_CANARY, pages * EFI_PAGE_SIZE - size);
  uint32_t at = static_cast<uint32_t>(address);
  memory().pool[at] = {{at, size, type, firmware_owned}, static_cast<uint32_t>(pages)};
  return block;
}

// Looks at each byte from the requested size to the end of the last page, so an overrun of a
// single byte is noticed.
bool canary_intact(const pool_block& block) {
  const uint8_t* bytes =
      reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(block.allocation.address));
  for (uint32_t i = block.allocation.size; i < block.pages * EFI_PAGE_SIZE; ++i) {
    if (bytes[i] != POOL_CANARY) {
      return false;
    }
  }
  return true;
}

void write_descriptors(const memory_state& m, uint8_t* out) {
  for (const memory_region& r : m.regions) {
    EFI_MEMORY_DESCRIPTOR d = {};
    d.Type = r.type;
    d.PhysicalStart = r.start;
    d.NumberOfPages = r.pages;
    d.Attribute = r.attribute;
    // Entries are descriptor_size apart, not sizeof(d). With a size of 48 and a 40-byte
    // descriptor, the last 8 bytes of each entry are zero; a size below sizeof(d) cuts the
    // descriptor short.
    memset(out, 0, m.descriptor_size);
    memcpy(out, &d, std::min<uint32_t>(sizeof(d), m.descriptor_size));
    out += m.descriptor_size;
  }
}

EFI_STATUS EFIAPI allocate_pages(EFI_ALLOCATE_TYPE how, EFI_MEMORY_TYPE type, UINTN pages,
                                 EFI_PHYSICAL_ADDRESS* address) {
  EFI_STATUS failure = how == AllocateAddress ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES;
  if (EFI_STATUS s = enter_service("AllocatePages", failure)) {
    return s;
  }
  if (address == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // carve works on a local copy, so the caller's address stays as it was when the request fails.
  uint64_t start = *address;
  EFI_STATUS status = carve(how, type, pages, &start);
  if (status == EFI_SUCCESS) {
    memory().pages.push_back({start, pages, type});
    *address = start;
  }
  return status;
}

EFI_STATUS EFIAPI free_pages(EFI_PHYSICAL_ADDRESS address, UINTN pages) {
  if (EFI_STATUS s = enter_service("FreePages", 0)) {
    return s;
  }
  memory_state& m = memory();
  // Any whole-page part of an allocation may go back, as on the real firmware: what stays of
  // it before and after the freed range remains allocated.
  uint64_t end = address + uint64_t{pages} * EFI_PAGE_SIZE;
  // The range has to lie within one recorded allocation. Zero pages or an unaligned address match
  // none, so they end in the test failure after the loop.
  for (size_t i = 0; i < m.pages.size(); ++i) {
    page_allocation held = m.pages[i];
    uint64_t held_end = held.address + uint64_t{held.pages} * EFI_PAGE_SIZE;
    if (pages == 0 || (address & EFI_PAGE_MASK) != 0 || address < held.address || end > held_end) {
      continue;
    }
    m.pages.erase(m.pages.begin() + i);
    // The tail goes in first and the head then at the same index, which leaves them in address
    // order. Freeing 2 pages that start 3 pages into a 10-page allocation leaves records of 3 and
    // 5 pages.
    if (held_end > end) {
      m.pages.insert(m.pages.begin() + i,
                     {end, uint32_t((held_end - end) / EFI_PAGE_SIZE), held.type});
    }
    if (address > held.address) {
      m.pages.insert(m.pages.begin() + i,
                     {held.address, uint32_t((address - held.address) / EFI_PAGE_SIZE), held.type});
    }
    retype(m, address, pages, EfiConventionalMemory);
    return EFI_SUCCESS;
  }
  ADD_FAILURE() << "FreePages of 0x" << std::hex << address << " (" << std::dec << pages
                << " pages), which no AllocatePages gave";
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI get_memory_map(UINTN* map_size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key,
                                 UINTN* descriptor_size, UINT32* descriptor_version) {
  EFI_STATUS forced = enter_service("GetMemoryMap", EFI_BUFFER_TOO_SMALL);
  const memory_state& m = memory();
  // A forced EFI_BUFFER_TOO_SMALL is not returned yet, because the caller must also be given a
  // size to retry with; other forced errors leave the outputs untouched.
  if (forced != 0 && forced != EFI_BUFFER_TOO_SMALL) {
    return forced;
  }
  if (map_size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Size and version of the descriptors are given before the buffer is judged, so a caller that
  // only probes for the size learns them too.
  if (descriptor_size != nullptr) {
    *descriptor_size = m.descriptor_size;
  }
  if (descriptor_version != nullptr) {
    *descriptor_version = EFI_MEMORY_DESCRIPTOR_VERSION;
  }
  uint32_t needed = m.regions.size() * m.descriptor_size;
  // The default map has 7 regions of 48 bytes, so needed is 336 and the forced answer asks for
  // 432.
  if (forced == EFI_BUFFER_TOO_SMALL) {
    // As if the map had grown since the caller measured it.
    *map_size = needed + 2 * m.descriptor_size;
    return forced;
  }
  // Comes before the null checks, so a probe with size 0 and no buffer gets the needed size rather
  // than EFI_INVALID_PARAMETER.
  if (*map_size < needed) {
    *map_size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (map == nullptr || key == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  write_descriptors(m, reinterpret_cast<uint8_t*>(map));
  *map_size = needed;
  *key = m.key;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI allocate_pool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
  if (EFI_STATUS s = enter_service("AllocatePool", EFI_OUT_OF_RESOURCES)) {
    return s;
  }
  if (buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS status;
  void* block = new_pool(type, size, false, &status);
  if (status == EFI_SUCCESS) {
    *buffer = block;
  }
  return status;
}

EFI_STATUS EFIAPI free_pool(VOID* buffer) {
  if (EFI_STATUS s = enter_service("FreePool", 0)) {
    return s;
  }
  memory_state& m = memory();
  auto found = m.pool.find(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(buffer)));
  if (found == m.pool.end()) {
    ADD_FAILURE() << "FreePool of " << buffer << ", which no AllocatePool gave";
    return EFI_INVALID_PARAMETER;
  }
  // A table entry naming the block would hand the kernel freed memory: withdraw it first.
  for (const EFI_CONFIGURATION_TABLE& table : configuration_tables()) {
    EXPECT_NE(table.VendorTable, buffer) << "FreePool of a block that the configuration table "
                                         << std::hex << table.VendorGuid.Data1 << " still names";
  }
  const pool_block& block = found->second;
  // A damaged canary fails the test without stopping it; the block is still freed.
  EXPECT_TRUE(canary_intact(block))
      << "pool block of " << block.allocation.size << " bytes was written past its end";
  // block refers into the pool map, so the pages are given back before the entry is erased.
  retype(m, block.allocation.address, block.pages, EfiConventionalMemory);
  m.pool.erase(found);
  return EFI_SUCCESS;
}

}  // namespace

// 256 MiB of RAM without gaps (1 + 239 + 8 + 4 + 2 + 2), of which only the 239 MiB are free to
// allocate, and one I/O page that gets no backing.
std::vector<memory_region> default_memory_map() {
  constexpr uint64_t MIB = 1u << 20;
  constexpr uint64_t RAM = DEFAULT_RAM_START;
  constexpr uint64_t RUNTIME = EFI_MEMORY_RUNTIME;
  auto pages = [](uint64_t bytes) { return bytes / EFI_PAGE_SIZE; };
  return {
      {EfiBootServicesData, RAM, pages(1 * MIB), RAM_ATTRIBUTES},
      {EfiConventionalMemory, RAM + 1 * MIB, pages(239 * MIB), RAM_ATTRIBUTES},
      {EfiLoaderCode, RAM + 240 * MIB, pages(8 * MIB), RAM_ATTRIBUTES},
      {EfiBootServicesCode, RAM + 248 * MIB, pages(4 * MIB), RAM_ATTRIBUTES},
      {EfiRuntimeServicesCode, RAM + 252 * MIB, pages(2 * MIB), RAM_ATTRIBUTES | RUNTIME},
      {EfiRuntimeServicesData, RAM + 254 * MIB, pages(2 * MIB), RAM_ATTRIBUTES | RUNTIME},
      {EfiMemoryMappedIO, 0x09010000, 1, EFI_MEMORY_UC | RUNTIME},
  };
}

// An overlapping map is refused and the old one stays. Allocations still held also fail the test,
// but the new map is installed all the same and their records are dropped. The key goes up rather
// than starting over, so an older key stays stale.
void set_memory_map(const std::vector<memory_region>& regions) {
  memory_state& m = memory();
  if (overlapping(regions)) {
    ADD_FAILURE() << "fake memory map with overlapping regions";
    return;
  }
  if (!m.pool.empty() || !m.pages.empty()) {
    ADD_FAILURE() << "set_memory_map after allocations: describe the map first";
  }
  m.regions = regions;
  m.pool.clear();
  m.pages.clear();
  m.key += 1;
  back_ram_regions(m);
}

std::vector<memory_region> memory_map() { return memory().regions; }

void set_descriptor_size(uint32_t size) { memory().descriptor_size = size; }

uint32_t map_key() { return memory().key; }

// EfiMaxMemoryType is the answer for an address that no region covers.
uint32_t memory_type_at(uint64_t address) {
  for (const memory_region& r : memory().regions) {
    if (address >= r.start && address < region_end(r)) {
      return r.type;
    }
  }
  return EfiMaxMemoryType;
}

std::vector<pool_allocation> pool_allocations() {
  std::vector<pool_allocation> list;
  for (const auto& entry : memory().pool) {
    list.push_back(entry.second.allocation);
  }
  return list;
}

// Leaves out the blocks made by allocate_firmware_pool, so what remains is what AllocatePool or
// allocate_caller_pool gave and nobody freed.
std::vector<pool_allocation> caller_pool() {
  std::vector<pool_allocation> list;
  for (const auto& entry : memory().pool) {
    if (!entry.second.allocation.firmware_owned) {
      list.push_back(entry.second.allocation);
    }
  }
  return list;
}

std::vector<page_allocation> page_allocations() { return memory().pages; }

void* allocate_firmware_pool(uint32_t type, uint32_t size) {
  EFI_STATUS status;
  void* block = new_pool(type, size, true, &status);
  EXPECT_EQ(EFI_SUCCESS, status) << "fake firmware pool of " << size << " bytes";
  return block;
}

// Gives the same kind of block as AllocatePool but does not pass through enter_service. FreePool
// accepts it.
void* allocate_caller_pool(uint32_t type, uint32_t size) {
  EFI_STATUS status;
  void* block = new_pool(type, size, false, &status);
  EXPECT_EQ(EFI_SUCCESS, status) << "fake caller pool of " << size << " bytes";
  return block;
}

// Covers the blocks still held; free_pool checks the others as they go.
void internal::check_pool_canaries() {
  for (const auto& entry : memory().pool) {
    EXPECT_TRUE(canary_intact(entry.second))
        << "pool block at 0x" << std::hex << entry.first << " of " << std::dec
        << entry.second.allocation.size << " bytes was written past its end";
  }
}

void internal::reset_memory(EFI_BOOT_SERVICES& boot) {
  memory_state& m = memory();
  m.descriptor_size = 48;
  // Both lists are emptied before set_memory_map, which would otherwise report the last test's
  // allocations as a failure.
  m.pool.clear();
  m.pages.clear();
  set_memory_map(default_memory_map());
  boot.AllocatePages = allocate_pages;
  boot.FreePages = free_pages;
  boot.GetMemoryMap = get_memory_map;
  boot.AllocatePool = allocate_pool;
  boot.FreePool = free_pool;
}

}  // namespace fake
