// The image file as a boot loader and a PE/COFF loader see it: header, boot info table,
// payload and size word, and the PE/COFF headers, parsed from the bytes alone.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "include/boot_image.h"
#include "include/image_layout.h"
#include "tests/support/le_words.h"
#include "tests/support/test_data.h"

namespace {

using test_support::read_file_bytes;

// When OVREL_IMAGE_DIR is unset the path is relative, so the image is then looked for under the
// working directory.
std::string image_dir() { return test_support::test_data_dir("OVREL_IMAGE_DIR", "image"); }

// Link symbols of the image (nm output), for the values no file field carries: the arena's end.
std::map<std::string, uint32_t> read_symbols(const std::string& path) {
  // Only lines with three fields count: nm prints an undefined symbol without a value, as "U
  // name", so reading the third field fails and the line is passed over. A file that cannot be
  // opened gives an empty map, which SetUp takes to mean that no image was built.
  std::map<std::string, uint32_t> symbols;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string value, kind, name;
    if (fields >> value >> kind >> name) {
      symbols[name] = static_cast<uint32_t>(std::stoul(value, nullptr, 16));
    }
  }
  return symbols;
}

template <typename Record>
Record read_record(const std::vector<uint8_t>& file, uint32_t offset) {
  // Copying lets a record start at an offset of any alignment. The fields keep the file's byte
  // order, so comparing them with numbers relies on a little-endian host, unlike read_u32, which
  // assembles its value byte by byte.
  Record record;
  EXPECT_LE(offset + sizeof(Record), file.size());
  std::memcpy(&record, file.data() + offset, sizeof(Record));
  return record;
}

uint32_t read_u32(const std::vector<uint8_t>& file, uint32_t offset) {
  EXPECT_LE(offset + 4, file.size());
  return test_support::read_le32(file.data() + offset);
}

// Target of an ARM B instruction at `at`.
uint32_t branch_target(uint32_t instruction, uint32_t at) {
  // The left shift drops the condition and opcode byte and brings the sign of the 24-bit field to
  // bit 31; the signed right shift by 6 then leaves the field times 4, a distance in bytes. For
  // 0xeafffffe this gives -8.
  const int32_t offset = static_cast<int32_t>(instruction << 8) >> 6;
  // ARM code reads pc as the instruction's address plus 8, and the distance counts from there:
  // with -8 the branch leads to itself.
  return at + 8 + static_cast<uint32_t>(offset);
}

class layout_test : public ::testing::Test {
 protected:
  void SetUp() override {
    file = read_file_bytes(image_dir() + "/ovrel-test.img");
    kernel = read_file_bytes(image_dir() + "/../tests/kernel/test_kernel_padded.bin");
    symbols = read_symbols(image_dir() + "/ovrel-test/symbols.txt");
    // A missing input skips the test instead of failing it. GTEST_SKIP also returns from SetUp, so
    // the header is not read from an empty file.
    if (file.empty() || kernel.empty() || symbols.empty()) {
      GTEST_SKIP() << "no image built at " << image_dir();
    }
    header = read_record<boot_image_header>(file, 0);
  }

  std::vector<uint8_t> file;
  std::vector<uint8_t> kernel;
  // Link addresses. The image is linked at 0, so the tests also use them as file offsets, for
  // example kernel_payload_start and image_layout_words.
  std::map<std::string, uint32_t> symbols;
  boot_image_header header{};
};

TEST_F(layout_test, header_runs_as_code_into_the_start_up_code_and_names_the_tables) {
  // Stored little-endian, this word begins with the bytes 0x4d and 0x5a, so one instruction also
  // spells the "MZ" that a PE loader looks for.
  EXPECT_EQ(header.entry_code[0], 0xe2255a4du);
  EXPECT_EQ(file[0], 'M');
  EXPECT_EQ(file[1], 'Z');
  EXPECT_EQ(header.entry_code[1], header.entry_code[0]);
  for (int i = 2; i < 8; ++i) {
    EXPECT_EQ(header.entry_code[i], 0xe1a00000u) << "word " << i;
  }
  EXPECT_EQ(header.entry_code[8] >> 24, 0xeau);
  // Word 8 stands at 8 * 4 = 0x20, which is the branch's own address in an image linked at 0.
  EXPECT_EQ(branch_target(header.entry_code[8], 0x20), IMAGE_CODE_OFFSET);
  EXPECT_EQ(symbols.at("image_code_start"), IMAGE_CODE_OFFSET);
  EXPECT_EQ(symbols.at("image_entry"), IMAGE_CODE_OFFSET);
  EXPECT_EQ(header.magic, BOOT_IMAGE_MAGIC);
  EXPECT_EQ(header.start_address, 0u);
  // With a start of 0, the end address is also the length, so bytes appended or cut off after
  // linking show up here.
  EXPECT_EQ(header.end_address, file.size());
  EXPECT_EQ(header.endian_marker, BOOT_IMAGE_ENDIAN_MARKER);
  EXPECT_EQ(header.table_marker, BOOT_IMAGE_TABLE_MARKER);
  EXPECT_EQ(header.pe_header_offset, PE_HEADER_OFFSET);
}

TEST_F(layout_test, info_table_is_found_from_the_header_and_locates_the_size_word) {
  ASSERT_EQ(header.info_table_offset % 4, 0u);
  const auto table = read_record<boot_info_table>(file, header.info_table_offset);
  EXPECT_EQ(table.entry_words, 6u);
  EXPECT_EQ(table.tag, BOOT_INFO_TABLE_TAG);
  EXPECT_EQ(table.kernel_ram_offset, KERNEL_RAM_OFFSET);
  EXPECT_EQ(table.arena_size, ARENA_SIZE);
  EXPECT_EQ(table.terminator, 0u);
  EXPECT_EQ(table.kernel_extra_size, symbols.at("kernel_extra_size"));
  // The size word follows the stream directly, at whatever offset the stream's length gives.
  ASSERT_LT(table.size_word_offset + 4, file.size());
  // The word gives the length of the padded kernel binary, not that of the compressed stream in
  // front of it.
  EXPECT_EQ(read_u32(file, table.size_word_offset), kernel.size());
  // "YZ" closes an .xz stream. Finding it in the two bytes before the size word shows that no
  // padding came between them.
  EXPECT_EQ(file[table.size_word_offset - 2], 'Y');
  EXPECT_EQ(file[table.size_word_offset - 1], 'Z');
  const uint32_t payload = symbols.at("kernel_payload_start");
  // The six bytes that open an .xz stream. The final zero is part of the magic, so the comparison
  // goes by size and not as a string.
  const uint8_t xz_magic[] = {0xfd, '7', 'z', 'X', 'Z', 0};
  EXPECT_EQ(std::memcmp(file.data() + payload, xz_magic, sizeof(xz_magic)), 0);
  EXPECT_GT(payload, header.info_table_offset);
}

TEST_F(layout_test, pe_headers_describe_a_position_independent_efi_application) {
  const auto coff = read_record<pe_coff_file_header>(file, PE_HEADER_OFFSET);
  EXPECT_EQ(coff.signature, 0x00004550u);  // "PE\0\0"
  EXPECT_EQ(coff.machine, 0x01c2);
  EXPECT_EQ(coff.number_of_sections, 2);
  // A loader finds the section table by adding this size to the start of the optional header, so
  // it must match the struct, data directories included.
  EXPECT_EQ(coff.size_of_optional_header, sizeof(pe32_optional_header));
  EXPECT_EQ(coff.characteristics, 0x0306);
  // The file header record includes the four signature bytes, so adding its size leads straight to
  // the optional header.
  const auto opt = read_record<pe32_optional_header>(file, PE_HEADER_OFFSET + sizeof(coff));
  EXPECT_EQ(opt.magic, 0x010b);
  EXPECT_EQ(opt.image_base, 0u);
  EXPECT_EQ(opt.subsystem, 10);
  EXPECT_EQ(opt.number_of_rva_and_sizes, 6u);
  for (const auto& directory : opt.data_directories) {
    EXPECT_EQ(directory[0], 0u);  // no imports, exports or base relocations
    EXPECT_EQ(directory[1], 0u);
  }
  EXPECT_EQ(read_u32(file, 0x138), 0xe320f000u);
  EXPECT_EQ(read_u32(file, 0x13c), 0xe320f000u);

  const auto text = read_record<pe_section_header>(file, PE_SECTION_TABLE_OFFSET);
  const auto data = read_record<pe_section_header>(file, PE_SECTION_TABLE_OFFSET + sizeof(text));
  EXPECT_STREQ(text.name, ".text");
  EXPECT_STREQ(data.name, ".data");
  for (const auto& s : {text, data}) {
    EXPECT_EQ(s.pointer_to_raw_data, s.virtual_address) << s.name;  // the file is its memory image
    EXPECT_EQ(s.number_of_relocations, 0);
    EXPECT_EQ(s.virtual_address % opt.section_alignment, 0u);
    EXPECT_EQ(s.size_of_raw_data % opt.file_alignment, 0u);
  }
  // The headers end where .text begins and, as checked below, .text ends where .data begins, so
  // there is neither gap nor overlap up to the end of the image.
  EXPECT_EQ(text.virtual_address, IMAGE_CODE_OFFSET);
  EXPECT_EQ(opt.base_of_code, IMAGE_CODE_OFFSET);
  EXPECT_EQ(opt.size_of_headers, IMAGE_CODE_OFFSET);
  EXPECT_EQ(opt.section_alignment, IMAGE_SECTION_ALIGN);
  EXPECT_EQ(opt.file_alignment, IMAGE_FILE_ALIGN);
  EXPECT_EQ(text.characteristics, 0x60000020u);
  EXPECT_EQ(data.characteristics, 0xc0000040u);
  EXPECT_EQ(text.virtual_address + text.virtual_size, data.virtual_address);
  // The raw data of .data stops with the file, while its virtual size runs on to size_of_image.
  // The loader supplies the difference as zeroed memory.
  EXPECT_EQ(data.pointer_to_raw_data + data.size_of_raw_data, file.size());
  EXPECT_EQ(opt.size_of_code, text.virtual_size);
  EXPECT_EQ(opt.size_of_initialized_data, data.virtual_size);
  EXPECT_EQ(opt.base_of_data, data.virtual_address);
  // The entry point need not be the first byte of .text, but it must lie before the section's end,
  // which is exclusive.
  EXPECT_GE(opt.address_of_entry_point, text.virtual_address);
  EXPECT_LT(opt.address_of_entry_point, text.virtual_address + text.virtual_size);
  // The firmware reserves SizeOfImage: it must hold the arena above the stack, which the start-up
  // code uses until the kernel runs.
  EXPECT_EQ(opt.size_of_image, data.virtual_address + data.virtual_size);
  EXPECT_GE(opt.size_of_image, symbols.at("arena_limit"));
  EXPECT_EQ(symbols.at("arena_limit") - symbols.at("arena"), ARENA_SIZE);
  // The stack grows down from the address where the arena begins, so the two are neighbours and a
  // size_of_image that reaches arena_limit covers both.
  EXPECT_EQ(symbols.at("arena"), symbols.at("startup_stack_top"));
  EXPECT_EQ(symbols.at("startup_stack_top") - symbols.at("startup_stack"), STARTUP_STACK_SIZE);
}

// Each word of image_layout_words, at the offset that its name gives, leads where the start-up
// code expects: link-time addresses first, then distances from the word (or, for the
// early-cache bound, from the instruction that adds it).
TEST_F(layout_test, layout_words_lead_to_the_linked_places) {
  // The table has two parts, link addresses and then distances. The LAYOUT_ offsets used below
  // count bytes, while the two lengths count words, hence the factor 4.
  const uint32_t words = symbols.at("image_layout_words");
  EXPECT_EQ(symbols.at("image_layout_distances") - words, 4u * LAYOUT_ADDRESS_WORDS);
  EXPECT_EQ(symbols.at("image_layout_words_end") - words, 4u * LAYOUT_WORDS);
  const auto word = [&](uint32_t offset) { return read_u32(file, words + offset); };
  // The sum wraps at 32 bits, so a place below the base works too: 0xfffffff0 added to a base of
  // 0x1000 gives 0xff0.
  const auto distance_target = [&](uint32_t offset, uint32_t base) { return word(offset) + base; };
  EXPECT_EQ(word(LAYOUT_SELF), words);
  EXPECT_EQ(word(LAYOUT_ZERO_START), symbols.at("zero_data_start"));
  EXPECT_EQ(word(LAYOUT_ZERO_END), symbols.at("zero_data_end"));
  EXPECT_EQ(word(LAYOUT_GOT_START), symbols.at("global_offset_table_start"));
  EXPECT_EQ(word(LAYOUT_GOT_END), symbols.at("global_offset_table_end"));
  // The base is the address of the distance word itself, not the start of the table, so moving a
  // word within the table changes its value.
  EXPECT_EQ(distance_target(LAYOUT_STACK_TOP, words + LAYOUT_STACK_TOP),
            symbols.at("startup_stack_top"));
  EXPECT_EQ(distance_target(LAYOUT_DATA_END, words + LAYOUT_DATA_END), symbols.at("file_data_end"));
  // This distance is added to pc, which reads 8 bytes past the instruction at
  // early_cache_bound_base, hence the 8 in the base.
  EXPECT_EQ(distance_target(LAYOUT_EARLY_CACHE_BOUND, symbols.at("early_cache_bound_base") + 8),
            symbols.at("zero_data_end") + EARLY_CACHE_BOUND);
  // The payload symbols enclose the size word as well as the stream, so the word is the last four
  // bytes before kernel_payload_end.
  EXPECT_EQ(distance_target(LAYOUT_SIZE_WORD, words + LAYOUT_SIZE_WORD),
            symbols.at("kernel_payload_end") - 4);
  // Zeroed data begins right where the file's data ends, so no byte between them is left out of
  // both ranges.
  EXPECT_EQ(symbols.at("file_data_end"), symbols.at("zero_data_start"));
}

}  // namespace
