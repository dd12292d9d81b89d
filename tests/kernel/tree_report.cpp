// The part of the test kernel's report that reads the device tree it was handed: the tree's
// reservation count and every /chosen property, and when /chosen names a UEFI system table,
// that table and its configuration tables with the payloads of the records the kernel knows.
// Words of /chosen "bootargs" ask for more: "tk.peek=ADDR" reads one word, "tk.paint" paints a
// pattern through the framebuffer record, "tk.wait" (and "tk.paint") make the kernel wait for a
// byte on the UART before it ends the run, so that a runner can look at the machine first.
//
// Values go out raw, as hex bytes; their meaning is decoded on the host. Everything is read a
// byte at a time: with the MMU off every access is strongly ordered and must be aligned, and
// records such as the framebuffer's have unaligned fields.
//
// Position independent and free of data relocations: constants only, reached PC-relative; no
// pointers in data, no writable globals, no library calls.
#include <stdint.h>

#include "tests/kernel/test_kernel.h"

namespace {

constexpr uint32_t PL011_DR = 0x00;
constexpr uint32_t PL011_FR = 0x18;
constexpr uint32_t PL011_FR_RXFE = 1u << 4;
constexpr uint32_t PL011_FR_TXFF = 1u << 5;

constexpr uint32_t FDT_MAGIC = 0xd00dfeed;
constexpr uint32_t FDT_BEGIN_NODE = 1;
constexpr uint32_t FDT_END_NODE = 2;
constexpr uint32_t FDT_PROP = 3;
constexpr uint32_t FDT_NOP = 4;
constexpr uint32_t FDT_END = 9;
constexpr uint32_t FDT_MAX_SIZE = 0x1000000;  // anything larger is not a tree we were given
constexpr uint32_t FDT_RESERVATION_SIZE = 16;

constexpr uint32_t SYSTEM_TABLE_SIZE = 72;
constexpr uint32_t SYSTEM_TABLE_SIGNATURE_LOW = 0x20494249;  // "IBI SYST"
constexpr uint32_t SYSTEM_TABLE_SIGNATURE_HIGH = 0x54535953;
constexpr uint32_t SYSTEM_TABLE_COUNT = 0x40;
constexpr uint32_t SYSTEM_TABLE_CONFIGURATION = 0x44;
constexpr uint32_t CONFIGURATION_ENTRY_SIZE = 20;
constexpr uint32_t CONFIGURATION_TABLE_POINTER = 16;
constexpr uint32_t MAX_CONFIGURATION_TABLES = 64;

constexpr uint32_t DESCRIPTOR_PHYSICAL_START = 0x08;
constexpr uint32_t DESCRIPTOR_VIRTUAL_START = 0x10;
constexpr uint32_t DESCRIPTOR_PAGES = 0x18;
constexpr uint32_t DESCRIPTOR_ATTRIBUTE_HIGH = 0x24;
constexpr uint32_t DESCRIPTOR_MIN_SIZE = 0x28;
constexpr uint32_t MEMORY_RUNTIME_HIGH = 1u << 31;  // bit 63 of Attribute
constexpr uint32_t MAX_MEMORY_MAP = 0x40000;

constexpr uint32_t MAX_RECORD = 0x40000;  // the largest payload dumped (a TPM log, a seed)

constexpr uint32_t FB_BITS_PER_PIXEL = 0x16;
constexpr uint32_t FB_BASE_LOW = 0x18;
constexpr uint32_t FB_LINE_BYTES = 0x24;
constexpr uint32_t FB_RED_WIDTH = 0x26;  // then red shift, green, blue and spare, a pair each
constexpr uint32_t INITRD_BASE = 0;
constexpr uint32_t INITRD_SIZE = 4;

// The records the report dumps: their GUID in the UEFI byte layout and how many bytes belong
// to them: `fixed` bytes, plus the little-endian u32 at offset 0 when `counted`.
struct known_record {
  uint8_t guid[16];
  uint32_t fixed;
  bool counted;
};

constexpr known_record guid_record(uint32_t d1, uint16_t d2, uint16_t d3, uint64_t d4,
                                   uint32_t fixed, bool counted) {
  known_record r{};
  for (int i = 0; i < 4; ++i) {
    r.guid[i] = static_cast<uint8_t>(d1 >> (8 * i));
  }
  for (int i = 0; i < 2; ++i) {
    r.guid[4 + i] = static_cast<uint8_t>(d2 >> (8 * i));
    r.guid[6 + i] = static_cast<uint8_t>(d3 >> (8 * i));
  }
  for (int i = 0; i < 8; ++i) {
    r.guid[8 + i] = static_cast<uint8_t>(d4 >> (8 * (7 - i)));
  }
  r.fixed = fixed;
  r.counted = counted;
  return r;
}

constexpr known_record FRAMEBUFFER_RECORD =
    guid_record(0xe03fc20a, 0x85dc, 0x406e, 0xb90e4ab502371d95, 64, false);
constexpr known_record INITRD_RECORD =
    guid_record(0x5568e427, 0x68fc, 0x4f3d, 0xac74ca555231cc68, 8, false);

constexpr known_record KNOWN_RECORDS[] = {
    guid_record(0x888eb0c6, 0x8ede, 0x4ff5, 0xa8f09aee5cb977c2, 16, false),   // memory reservation
    guid_record(0x800f683f, 0xd08b, 0x423a, 0xa293965c3c6fe2b4, 0x18, true),  // memory map
    guid_record(0xef79e4aa, 0x3c3d, 0x4989, 0xb90207a943e550d2, 16, false),   // processor state
    INITRD_RECORD,
    FRAMEBUFFER_RECORD,
    guid_record(0x1ce1e5bc, 0x7ceb, 0x42f2, 0x81e58aadf180f57b, 4, true),    // random seed
    guid_record(0xb7799cb0, 0xeca2, 0x4943, 0x96671fae07b747fa, 12, true),   // TPM log and 3 zeros
    guid_record(0xeb66918a, 0x7eef, 0x402a, 0x842e931d21c38ae9, 8, false),   // runtime properties
    guid_record(0x1e2ed096, 0x30e2, 0x4254, 0xbd89863bbef82325, 16, false),  // final events head
};

// The test pattern: PAINT_WIDTH x PAINT_HEIGHT pixels from the framebuffer's first byte, four
// bars of PAINT_BAR pixels (red, green, blue, white), in reverse order in the lower half so that
// a wrong line length shows as well as a wrong colour layout.
constexpr uint32_t PAINT_WIDTH = 128;
constexpr uint32_t PAINT_HEIGHT = 96;
constexpr uint32_t PAINT_BAR_SHIFT = 5;  // 32-pixel bars

uint32_t load8(uint32_t address) { return *reinterpret_cast<const volatile uint8_t*>(address); }

uint32_t load_le32(uint32_t address) {
  return load8(address) | load8(address + 1) << 8 | load8(address + 2) << 16 |
         load8(address + 3) << 24;
}

uint64_t load_le64(uint32_t address) {
  return load_le32(address) | static_cast<uint64_t>(load_le32(address + 4)) << 32;
}

uint32_t load_be32(uint32_t address) {
  return load8(address) << 24 | load8(address + 1) << 16 | load8(address + 2) << 8 |
         load8(address + 3);
}

void store8(uint32_t address, uint32_t value) {
  *reinterpret_cast<volatile uint8_t*>(address) = static_cast<uint8_t>(value);
}

uint32_t align4(uint32_t value) { return (value + 3) & ~3u; }

// Console output: straight to the PL011, no buffer.
struct console {
  uint32_t uart;
};

void put_char(const console& out, char c) {
  volatile uint32_t* fr = reinterpret_cast<volatile uint32_t*>(out.uart + PL011_FR);
  while (*fr & PL011_FR_TXFF) {
  }
  *reinterpret_cast<volatile uint32_t*>(out.uart + PL011_DR) = static_cast<uint8_t>(c);
}

void put_text(const console& out, const char* text) {
  while (*text != '\0') {
    put_char(out, *text++);
  }
}

void put_hex(const console& out, uint32_t value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    uint32_t digit = (value >> shift) & 0xf;
    put_char(out, static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10));
  }
}

// " name=XXXXXXXX"
void put_field(const console& out, const char* name, uint32_t value) {
  put_char(out, ' ');
  put_text(out, name);
  put_char(out, '=');
  put_hex(out, value, 8);
}

// Bytes [address, address + size) as two hex digits each; "-" for none.
void put_bytes(const console& out, uint32_t address, uint32_t size) {
  if (size == 0) {
    put_char(out, '-');
    return;
  }
  for (uint32_t i = 0; i < size; ++i) {
    put_hex(out, load8(address + i), 2);
  }
}

void end_line(const console& out) { put_char(out, '\n'); }

// The flattened tree's blocks, checked to lie inside its total size.
struct tree {
  uint32_t base;
  uint32_t size;
  uint32_t structure;
  uint32_t structure_end;
  uint32_t strings;
  uint32_t strings_end;
  uint32_t reservations;
};

bool open_tree(uint32_t base, tree* t) {
  if (base % 4 != 0 || load_be32(base) != FDT_MAGIC) {
    return false;
  }
  uint32_t size = load_be32(base + 4);
  uint32_t structure = load_be32(base + 8);
  uint32_t strings = load_be32(base + 12);
  uint32_t reservations = load_be32(base + 16);
  uint32_t version = load_be32(base + 20);
  uint32_t strings_size = load_be32(base + 32);
  uint32_t structure_size = version >= 17 ? load_be32(base + 36) : size - structure;
  if (size > FDT_MAX_SIZE || structure > size || structure_size > size - structure ||
      strings > size || strings_size > size - strings || reservations > size) {
    return false;
  }
  t->base = base;
  t->size = size;
  t->structure = base + structure;
  t->structure_end = t->structure + structure_size;
  t->strings = base + strings;
  t->strings_end = t->strings + strings_size;
  t->reservations = base + reservations;
  return true;
}

uint32_t count_reservations(const tree& t) {
  uint32_t count = 0;
  for (uint32_t at = t.reservations; at + FDT_RESERVATION_SIZE <= t.base + t.size;
       at += FDT_RESERVATION_SIZE) {
    bool last = true;
    for (uint32_t i = 0; i < FDT_RESERVATION_SIZE; ++i) {
      last = last && load8(at + i) == 0;
    }
    if (last) {
      break;
    }
    ++count;
  }
  return count;
}

// A NUL-terminated string at `at`, ending before `end`: its length, or -1.
int32_t bounded_length(uint32_t at, uint32_t end) {
  for (uint32_t p = at; p < end; ++p) {
    if (load8(p) == 0) {
      return static_cast<int32_t>(p - at);
    }
  }
  return -1;
}

bool equals_text(uint32_t at, int32_t length, const char* text) {
  int32_t i = 0;
  for (; i < length && text[i] != '\0'; ++i) {
    if (load8(at + i) != static_cast<uint8_t>(text[i])) {
      return false;
    }
  }
  return i == length && text[i] == '\0';
}

// A property value in the tree.
struct span {
  uint32_t at;
  uint32_t size;
};

// What the rest of the report needs from /chosen.
struct chosen_values {
  bool found;
  span bootargs;
  span system_table;
  span mmap_start;
  span mmap_size;
  span mmap_desc_size;
};

void put_property(const console& out, uint32_t name, int32_t name_length, span value) {
  put_text(out, "OVREL-CHOSEN ");
  for (int32_t i = 0; i < name_length; ++i) {
    put_char(out, static_cast<char>(load8(name + i)));
  }
  put_char(out, ' ');
  put_bytes(out, value.at, value.size);
  end_line(out);
}

void note_property(uint32_t name, int32_t name_length, span value, chosen_values* chosen) {
  if (equals_text(name, name_length, "bootargs")) {
    chosen->bootargs = value;
  } else if (equals_text(name, name_length, "ovrel,uefi-system-table")) {
    chosen->system_table = value;
  } else if (equals_text(name, name_length, "ovrel,uefi-mmap-start")) {
    chosen->mmap_start = value;
  } else if (equals_text(name, name_length, "ovrel,uefi-mmap-size")) {
    chosen->mmap_size = value;
  } else if (equals_text(name, name_length, "ovrel,uefi-mmap-desc-size")) {
    chosen->mmap_desc_size = value;
  }
}

// Walks the structure block; reports every property of the root's "chosen" node in tree order.
// Stops quietly at anything malformed (what was reported up to there stands).
void report_chosen(const console& out, const tree& t, chosen_values* chosen) {
  uint32_t at = t.structure;
  int depth = 0;
  bool inside = false;
  while (at + 4 <= t.structure_end) {
    uint32_t token = load_be32(at);
    at += 4;
    if (token == FDT_BEGIN_NODE) {
      int32_t length = bounded_length(at, t.structure_end);
      if (length < 0) {
        return;
      }
      ++depth;
      if (depth == 2 && equals_text(at, length, "chosen")) {
        inside = true;
        chosen->found = true;
      }
      at += align4(static_cast<uint32_t>(length) + 1);
    } else if (token == FDT_END_NODE) {
      if (inside && depth == 2) {
        return;
      }
      --depth;
    } else if (token == FDT_PROP) {
      if (at + 8 > t.structure_end) {
        return;
      }
      span value{at + 8, load_be32(at)};
      uint32_t name = t.strings + load_be32(at + 4);
      if (value.size > t.structure_end - value.at) {
        return;
      }
      if (inside && depth == 2) {
        int32_t length = name < t.strings_end ? bounded_length(name, t.strings_end) : -1;
        if (length < 0) {
          return;
        }
        put_property(out, name, length, value);
        note_property(name, length, value, chosen);
      }
      at = value.at + align4(value.size);
    } else if (token != FDT_NOP) {
      return;  // FDT_END or garbage
    }
  }
}

// The low 32 bits of a big-endian property of `size` bytes (4 or 8); `fallback` otherwise.
uint32_t property_u32(span value, uint32_t fallback) {
  if (value.size == 4) {
    return load_be32(value.at);
  }
  if (value.size == 8) {
    return load_be32(value.at + 4);
  }
  return fallback;
}

// The word after `prefix` in `text`, as bootargs holds it: the offset past the prefix, or -1.
// Words are separated by spaces; the prefix must start a word.
int32_t find_word(span text, const char* prefix) {
  bool word_start = true;
  for (uint32_t i = 0; i < text.size; ++i) {
    uint32_t c = load8(text.at + i);
    if (word_start) {
      uint32_t j = 0;
      while (prefix[j] != '\0' && i + j < text.size &&
             load8(text.at + i + j) == static_cast<uint8_t>(prefix[j])) {
        ++j;
      }
      if (prefix[j] == '\0') {
        return static_cast<int32_t>(i + j);
      }
    }
    word_start = c == ' ';
  }
  return -1;
}

bool has_flag(span bootargs, const char* word) {
  int32_t end = find_word(bootargs, word);
  if (end < 0) {
    return false;
  }
  uint32_t next = static_cast<uint32_t>(end) < bootargs.size ? load8(bootargs.at + end) : 0;
  return next == ' ' || next == 0;
}

// Every "tk.peek=ADDR" (hex, 0x optional): one line with the word read at ADDR.
void report_peeks(const console& out, span bootargs) {
  span rest = bootargs;
  for (;;) {
    int32_t start = find_word(rest, "tk.peek=");
    if (start < 0) {
      return;
    }
    uint32_t i = static_cast<uint32_t>(start);
    if (i + 1 < rest.size && load8(rest.at + i) == '0' && (load8(rest.at + i + 1) | 0x20) == 'x') {
      i += 2;
    }
    uint32_t address = 0;
    for (; i < rest.size; ++i) {
      uint32_t c = load8(rest.at + i);
      uint32_t lower = c | 0x20;
      if (c >= '0' && c <= '9') {
        address = address << 4 | (c - '0');
      } else if (lower >= 'a' && lower <= 'f') {
        address = address << 4 | (lower - 'a' + 10);
      } else {
        break;
      }
    }
    put_text(out, "OVREL-PEEK");
    put_field(out, "at", address);
    put_field(out, "value", *reinterpret_cast<const volatile uint32_t*>(address & ~3u));
    end_line(out);
    rest.at += i;
    rest.size -= i;
  }
}

// The memory map that /chosen points at, used to find what firmware pointers name.
struct memory_map {
  uint32_t at;
  uint32_t size;
  uint32_t desc_size;
};

bool in_range(uint64_t address, uint64_t start, uint64_t pages) {
  return address >= start && address - start < pages << 12;
}

// Where `address` can be read with the MMU off. After SetVirtualAddressMap the firmware's own
// pointers (the configuration-table array among them) hold virtual addresses; a runtime
// descriptor maps them back. An address that some descriptor holds physically stays as it is.
uint32_t physical_address(const memory_map& map, uint32_t address) {
  if (map.at == 0) {
    return address;
  }
  for (uint32_t d = map.at; d + map.desc_size <= map.at + map.size; d += map.desc_size) {
    if (in_range(address, load_le64(d + DESCRIPTOR_PHYSICAL_START),
                 load_le64(d + DESCRIPTOR_PAGES))) {
      return address;
    }
  }
  for (uint32_t d = map.at; d + map.desc_size <= map.at + map.size; d += map.desc_size) {
    uint64_t virtual_start = load_le64(d + DESCRIPTOR_VIRTUAL_START);
    if ((load_le32(d + DESCRIPTOR_ATTRIBUTE_HIGH) & MEMORY_RUNTIME_HIGH) != 0 &&
        in_range(address, virtual_start, load_le64(d + DESCRIPTOR_PAGES))) {
      return static_cast<uint32_t>(load_le64(d + DESCRIPTOR_PHYSICAL_START) +
                                   (address - virtual_start));
    }
  }
  return address;
}

memory_map report_memory_map(const console& out, const chosen_values& chosen) {
  memory_map map{property_u32(chosen.mmap_start, 0), property_u32(chosen.mmap_size, 0),
                 property_u32(chosen.mmap_desc_size, 0)};
  bool usable = map.at != 0 && map.at != 0xffffffff && map.size <= MAX_MEMORY_MAP &&
                map.desc_size >= DESCRIPTOR_MIN_SIZE && map.desc_size <= MAX_MEMORY_MAP;
  put_text(out, "OVREL-MMAP");
  put_field(out, "at", map.at);
  put_field(out, "size", map.size);
  put_field(out, "desc_size", map.desc_size);
  put_text(out, " bytes=");
  put_bytes(out, map.at, usable ? map.size : 0);
  end_line(out);
  if (!usable) {
    map = memory_map{0, 0, 0};
  }
  return map;
}

bool guid_matches(uint32_t at, const known_record& record) {
  for (uint32_t i = 0; i < 16; ++i) {
    if (load8(at + i) != record.guid[i]) {
      return false;
    }
  }
  return true;
}

// Bytes of the known record with this GUID at `table`, or 0 for a GUID the kernel does not know.
uint32_t record_size(uint32_t guid, uint32_t table) {
  for (const known_record& record : KNOWN_RECORDS) {
    if (guid_matches(guid, record)) {
      uint32_t size = record.fixed;
      if (record.counted) {
        uint32_t count = load_le32(table);
        size = count > MAX_RECORD - size ? MAX_RECORD : size + count;
      }
      return size;
    }
  }
  return 0;
}

uint32_t crc32(uint32_t at, uint32_t size, const uint32_t* crc_table) {
  uint32_t crc = 0xffffffff;
  for (uint32_t i = 0; i < size; ++i) {
    crc = crc_table[(crc ^ load8(at + i)) & 0xff] ^ (crc >> 8);
  }
  return ~crc;
}

void report_initrd(const console& out, uint32_t record, const uint32_t* crc_table) {
  uint32_t base = load_le32(record + INITRD_BASE);
  uint32_t size = load_le32(record + INITRD_SIZE);
  put_text(out, "OVREL-INITRD");
  put_field(out, "base", base);
  put_field(out, "size", size);
  put_field(out, "crc", crc32(base, size, crc_table));
  end_line(out);
}

// One component at full intensity: `width` bits from `shift`.
uint32_t component(uint32_t record, uint32_t index) {
  uint32_t width = load8(record + FB_RED_WIDTH + 2 * index);
  uint32_t shift = load8(record + FB_RED_WIDTH + 2 * index + 1);
  if (width == 0 || width >= 32 || shift >= 32) {
    return 0;
  }
  return ((1u << width) - 1) << shift;
}

void paint(const console& out, uint32_t record) {
  uint32_t base = load_le32(record + FB_BASE_LOW);
  uint32_t line_bytes = load8(record + FB_LINE_BYTES) | load8(record + FB_LINE_BYTES + 1) << 8;
  uint32_t bits = load8(record + FB_BITS_PER_PIXEL) | load8(record + FB_BITS_PER_PIXEL + 1) << 8;
  put_text(out, "OVREL-PAINT");
  if (bits % 8 != 0 || bits == 0 || bits > 32 || base == 0) {
    put_text(out, " -\n");
    return;
  }
  uint32_t red = component(record, 0);
  uint32_t green = component(record, 1);
  uint32_t blue = component(record, 2);
  const uint32_t bars[4] = {red, green, blue, red | green | blue};
  uint32_t pixel_bytes = bits / 8;
  for (uint32_t y = 0; y < PAINT_HEIGHT; ++y) {
    for (uint32_t x = 0; x < PAINT_WIDTH; ++x) {
      uint32_t bar = x >> PAINT_BAR_SHIFT;
      uint32_t value = bars[y < PAINT_HEIGHT / 2 ? bar : 3 - bar];
      uint32_t at = base + y * line_bytes + x * pixel_bytes;
      for (uint32_t b = 0; b < pixel_bytes; ++b) {
        store8(at + b, value >> (8 * b));
      }
    }
  }
  put_field(out, "base", base);
  put_field(out, "line_bytes", line_bytes);
  put_field(out, "bits_per_pixel", bits);
  end_line(out);
}

// The system table, its configuration tables and the records among them. Returns the
// framebuffer record's address (0 without one), which the paint request needs.
uint32_t report_system_table(const console& out, uint32_t table, const memory_map& map,
                             const uint32_t* crc_table) {
  bool signed_right = load_le32(table) == SYSTEM_TABLE_SIGNATURE_LOW &&
                      load_le32(table + 4) == SYSTEM_TABLE_SIGNATURE_HIGH;
  uint32_t count = load_le32(table + SYSTEM_TABLE_COUNT);
  uint32_t entries = physical_address(map, load_le32(table + SYSTEM_TABLE_CONFIGURATION));
  put_text(out, "OVREL-SYSTAB");
  put_field(out, "at", table);
  put_field(out, "tables_at", entries);
  put_text(out, " bytes=");
  put_bytes(out, table, SYSTEM_TABLE_SIZE);
  end_line(out);
  if (!signed_right || count > MAX_CONFIGURATION_TABLES) {
    return 0;
  }
  uint32_t framebuffer = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t entry = entries + i * CONFIGURATION_ENTRY_SIZE;
    uint32_t pointer = load_le32(entry + CONFIGURATION_TABLE_POINTER);
    uint32_t payload = physical_address(map, pointer);
    put_text(out, "OVREL-CONFIG guid=");
    put_bytes(out, entry, 16);
    put_field(out, "at", pointer);
    put_field(out, "read_at", payload);
    put_text(out, " bytes=");
    put_bytes(out, payload, payload == 0 ? 0 : record_size(entry, payload));
    end_line(out);
    if (payload != 0 && guid_matches(entry, INITRD_RECORD)) {
      report_initrd(out, payload, crc_table);
    }
    if (guid_matches(entry, FRAMEBUFFER_RECORD)) {
      framebuffer = payload;
    }
  }
  return framebuffer;
}

}  // namespace

extern "C" uint32_t tk_report_tree(uint32_t uart, uint32_t tree_address,
                                   const uint32_t* crc_table) {
  console out{uart};
  tree t;
  put_text(out, "OVREL-TREE");
  put_field(out, "at", tree_address);
  if (!open_tree(tree_address, &t)) {
    put_text(out, " -\n");
    return 0;
  }
  put_field(out, "size", t.size);
  put_field(out, "reservations", count_reservations(t));
  end_line(out);
  chosen_values chosen{};
  report_chosen(out, t, &chosen);
  if (chosen.system_table.size != 0) {
    memory_map map = report_memory_map(out, chosen);
    uint32_t framebuffer =
        report_system_table(out, property_u32(chosen.system_table, 0), map, crc_table);
    if (has_flag(chosen.bootargs, "tk.paint")) {
      if (framebuffer != 0) {
        paint(out, framebuffer);
      } else {
        put_text(out, "OVREL-PAINT -\n");
      }
    }
  }
  report_peeks(out, chosen.bootargs);
  return has_flag(chosen.bootargs, "tk.paint") || has_flag(chosen.bootargs, "tk.wait");
}

extern "C" void tk_wait_for_key(uint32_t uart) {
  volatile uint32_t* fr = reinterpret_cast<volatile uint32_t*>(uart + PL011_FR);
  while (*fr & PL011_FR_RXFE) {
  }
  (void)*reinterpret_cast<volatile uint32_t*>(uart + PL011_DR);
}
