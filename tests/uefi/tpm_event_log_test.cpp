/*
 * Builds TPM event logs byte by byte, places them in fake firmware memory and checks the record
 * that the code under test copies them into. The builders near the top make single events;
 * place_log and place_final_events lay them out as the firmware would, and a test passes the
 * addresses to install_tpm_event_log_table or lets fetch_tpm_event_log find them through the fake
 * protocols. Most results go through expect_record, which looks up the installed table and
 * compares it with the source log. That helper accepts exactly one block in the caller's pool, so
 * the fake firmware has to be fresh before each record it checks.
 */
#include "uefi/tpm_event_log.h"

#include <stdint.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/uefi/fake/fake_measurement.h"
#include "uefi/command_line.h"
#include "uefi/efi/efi_guids.h"
#include "uefi/kernel_records.h"

namespace {

using algorithm_list = std::vector<std::pair<uint16_t, uint16_t>>;  // id, digest size

// The header declares these digest sizes and agile_event writes digests of the same lengths, so an
// event built from this list can be measured against a header built from it.
const algorithm_list SHA1_AND_SHA256 = {{TPM_ALG_SHA1, 20}, {TPM_ALG_SHA256, 32}};
constexpr char ALLOCATION_FAILED[] = "EFI stub: ERROR: Unable to allocate memory for event log\r\n";

// Low byte first whatever the host's order, as are put32 and put64, which builds on put32.
void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(v & 0xff);
  out.push_back(v >> 8);
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    out.push_back((v >> (8 * i)) & 0xff);
  }
}

void put64(std::vector<uint8_t>& out, uint64_t v) {
  put32(out, static_cast<uint32_t>(v));
  put32(out, static_cast<uint32_t>(v >> 32));
}

void put_bytes(std::vector<uint8_t>& out, uint32_t count, uint8_t value) {
  out.insert(out.end(), count, value);
}

// The Spec ID event that opens a crypto-agile log, in the TCG 1.2 event form.
std::vector<uint8_t> spec_id_header(const algorithm_list& algorithms) {
  // Sixteen bytes: the fifteen characters of the text and its NUL, which is part of the signature.
  std::vector<uint8_t> data(SPEC_ID_SIGNATURE_SIZE, 0);
  memcpy(data.data(), "Spec ID Event03", SPEC_ID_SIGNATURE_SIZE);
  put32(data, 0);     // platformClass
  data.push_back(0);  // specVersionMinor
  data.push_back(2);  // specVersionMajor
  data.push_back(0);  // specErrata
  data.push_back(1);  // uintnSize: 32-bit
  // The count sits at byte 56 of the whole event: 32 bytes of event header, 16 of signature and 8
  // of the fields above. The size cases below patch it there.
  put32(data, algorithms.size());
  for (const auto& a : algorithms) {
    put16(data, a.first);
    put16(data, a.second);
  }
  data.push_back(0);  // vendorInfoSize
  // The wrapping event has PCR 0 and an all-zero 20-byte digest. With two algorithms the data is
  // 16 + 8 + 4 + 2 * 4 + 1 = 37 bytes, so the whole header takes 69.
  std::vector<uint8_t> event;
  put32(event, 0);
  put32(event, EV_NO_ACTION);
  put_bytes(event, 20, 0);
  put32(event, data.size());
  event.insert(event.end(), data.begin(), data.end());
  return event;
}

// Takes 32 + data_size bytes, with EventSize at offset 28. The digest and data are filled with
// different non-zero values, so a copy that is shifted or cut short shows up in a comparison.
std::vector<uint8_t> tcg12_event(uint32_t pcr, uint32_t type, uint32_t data_size) {
  std::vector<uint8_t> event;
  put32(event, pcr);
  put32(event, type);
  put_bytes(event, 20, 0x5a);
  put32(event, data_size);
  put_bytes(event, data_size, 0x7e);
  return event;
}

// Takes 12 bytes, then 2 plus the digest size for each algorithm, then 4 + data_size. The digest
// list is the caller's, so it may disagree with the header's on purpose.
std::vector<uint8_t> agile_event(uint32_t type, const algorithm_list& digests, uint32_t data_size) {
  std::vector<uint8_t> event;
  put32(event, 9);
  put32(event, type);
  put32(event, digests.size());
  for (const auto& d : digests) {
    put16(event, d.first);
    put_bytes(event, d.second, 0xd1);
  }
  put32(event, data_size);
  put_bytes(event, data_size, 0x3c);
  return event;
}

// A log as the firmware keeps it: events back to back in its own memory.
struct firmware_log {
  uint8_t* base = nullptr;
  // Doubles as the expected size when a log is cut before event i, since offsets[i] is the length
  // of everything ahead of it.
  std::vector<uint32_t> offsets;  // of each event
  uint32_t bytes = 0;

  uint64_t start() const { return reinterpret_cast<uintptr_t>(base); }
  uint64_t event_address(size_t i) const { return start() + offsets[i]; }
  // Address of the last event's first byte, not of the log's end. Needs at least one event, or the
  // index wraps.
  uint64_t last() const { return event_address(offsets.size() - 1); }
};

firmware_log place_log(const std::vector<std::vector<uint8_t>>& events) {
  std::vector<uint8_t> all;
  firmware_log log;
  for (const auto& e : events) {
    // Taken before the append, so it is where this event begins.
    log.offsets.push_back(all.size());
    all.insert(all.end(), e.begin(), e.end());
  }
  log.bytes = all.size();
  // Comes from the firmware's side of the fake: expect_record relies on this block not being
  // counted in caller_pool.
  log.base = static_cast<uint8_t*>(fake::allocate_firmware_pool(EfiBootServicesData, all.size()));
  memcpy(log.base, all.data(), all.size());
  return log;
}

// The count is written as given and not derived from the events, so a case can declare more or
// fewer than are present. The events start 16 bytes in, after the version and the count.
void* place_final_events(uint64_t number_of_events,
                         const std::vector<std::vector<uint8_t>>& events) {
  std::vector<uint8_t> table;
  put64(table, 1);
  put64(table, number_of_events);
  for (const auto& e : events) {
    table.insert(table.end(), e.begin(), e.end());
  }
  void* block = fake::allocate_firmware_pool(EfiACPIReclaimMemory, table.size());
  memcpy(block, table.data(), table.size());
  return block;
}

const uefi::tpm_log_record* installed_log() {
  return static_cast<const uefi::tpm_log_record*>(fake::find_table(OVREL_TPM_LOG_RECORD_GUID));
}

class tpm_event_log : public fake_firmware_test {
 protected:
  // The record's fields, its copy of the log and the zero tail of its block.
  void expect_record(const firmware_log& log, uint32_t size, uint32_t final_size, uint8_t format) {
    const uefi::tpm_log_record* record = installed_log();
    // A fatal assertion leaves only this helper; the calling test goes on.
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->size, size);
    EXPECT_EQ(record->final_events_size, final_size);
    EXPECT_EQ(record->log_format, format);
    EXPECT_EQ(memcmp(record->log, log.base, size), 0);
    const uint8_t* tail = record->log + size;
    // The OR is zero only when all three bytes are.
    EXPECT_EQ(tail[0] | tail[1] | tail[2], 0) << "the three bytes after the log";
    ASSERT_EQ(fake::caller_pool().size(), 1u);
    // Twelve bytes beyond the log: the record's own fields and the three-byte tail.
    EXPECT_EQ(fake::caller_pool()[0].size, size + 12);
    EXPECT_EQ(fake::caller_pool()[0].type, static_cast<uint32_t>(EfiACPIReclaimMemory));
  }
};

TEST_F(tpm_event_log, sizes_of_the_copied_log) {
  // A crypto-agile log with SHA-1 and SHA-256 banks: its last event counts
  // 12 + (2 + 20) + (2 + 32) + 4 + EventSize bytes.
  firmware_log agile =
      place_log({spec_id_header(SHA1_AND_SHA256), agile_event(EV_EVENT_TAG, SHA1_AND_SHA256, 5),
                 agile_event(EV_EVENT_TAG, SHA1_AND_SHA256, 7)});
  // Format 2 is the crypto-agile log and 1 the TCG 1.2 one. Without a final-events table the final
  // size stays 0.
  uefi::install_tpm_event_log_table(2, agile.start(), agile.last(), nullptr);
  expect_record(agile, agile.offsets[2] + 12 + 22 + 34 + 4 + 7, 0, 2);
  // Worked through: the header is 69 bytes and the first event 77, so the last starts at 146; its
  // 79 bytes end the log at 225. This ties the formula to what the builders really produced.
  EXPECT_EQ(agile.bytes, agile.offsets[2] + 12 + 22 + 34 + 4 + 7);

  // Drops the first record, as expect_record allows a single block in the pool.
  fake::reset();
  // A TCG 1.2 log whose last event carries 10 data bytes.
  firmware_log old = place_log({tcg12_event(0, 8, 3), tcg12_event(4, 13, 10)});
  uefi::install_tpm_event_log_table(1, old.start(), old.last(), nullptr);
  // 42 is the fixed 32 bytes plus 10 of data; the first event takes 35, so the log is 77 bytes.
  expect_record(old, old.offsets[1] + 42, 0, 1);

  fake::reset();
  // An empty log: a record all the same, of size 0.
  firmware_log empty = place_log({spec_id_header(SHA1_AND_SHA256)});
  // A last-event address of 0 says that there are no events. The header is then not copied either,
  // although it is there.
  uefi::install_tpm_event_log_table(2, empty.start(), 0, nullptr);
  expect_record(empty, 0, 0, 2);
  EXPECT_EQ(fake::console_text(), "");
}

// Every way the header or the event can fail to match makes the event's size 0.
TEST_F(tpm_event_log, crypto_agile_size_against_the_spec_id_header) {
  struct size_case {
    const char* name;
    size_t header_offset;  // byte of the header to change (SIZE_MAX: none)
    uint8_t header_value;
    std::vector<uint8_t> event;
    uint64_t size;
  };
  const std::vector<uint8_t> good = agile_event(EV_EVENT_TAG, SHA1_AND_SHA256, 7);
  const uint64_t good_size = good.size();
  // Each bad header differs from a good one in a single byte. In the "all-zero" case only the
  // event type and data size are zero, while the PCR, count and digests are not; that alone gives
  // size 0. Either one being set makes the event count again: 73 bytes with one data byte, 72 with
  // a type and no data.
  const std::vector<size_case> cases = {
      {"matching", SIZE_MAX, 0, good, good_size},
      {"header PCR index not 0", 0, 1, good, 0},
      {"header event type not EV_NO_ACTION", 4, 4, good, 0},
      {"header digest not zero", 8 + 19, 1, good, 0},
      {"header signature", 32 + 14, '4', good, 0},
      {"header signature without its NUL", 32 + 15, 'x', good, 0},
      {"header with no algorithms", 56, 0, good, 0},
      {"event digest count other than the header's", SIZE_MAX, 0,
       agile_event(EV_EVENT_TAG, {{TPM_ALG_SHA1, 20}}, 7), 0},
      {"algorithm missing from the header", SIZE_MAX, 0,
       agile_event(EV_EVENT_TAG, {{TPM_ALG_SHA1, 20}, {TPM_ALG_SHA384, 48}}, 7), 0},
      {"all-zero event", SIZE_MAX, 0, agile_event(0, SHA1_AND_SHA256, 0), 0},
      {"event type 0 with data", SIZE_MAX, 0, agile_event(0, SHA1_AND_SHA256, 1),
       12 + 22 + 34 + 4 + 1},
      {"no data, event type set", SIZE_MAX, 0, agile_event(EV_NO_ACTION, SHA1_AND_SHA256, 0),
       12 + 22 + 34 + 4},
  };
  for (const size_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> header = spec_id_header(SHA1_AND_SHA256);
    if (c.header_offset != SIZE_MAX) {
      header[c.header_offset] = c.header_value;
    }
    EXPECT_EQ(uefi::crypto_agile_event_size(c.event.data(), header.data()), c.size);
  }
}

TEST_F(tpm_event_log, unmeasurable_last_event_is_left_out) {
  // The last event's only algorithm is not in the header, so its size comes out as 0 and the copy
  // ends where that event starts, keeping the header and the first event.
  firmware_log log =
      place_log({spec_id_header(SHA1_AND_SHA256), agile_event(EV_EVENT_TAG, SHA1_AND_SHA256, 5),
                 agile_event(EV_EVENT_TAG, {{TPM_ALG_SM3_256, 32}}, 5)});
  uefi::install_tpm_event_log_table(2, log.start(), log.last(), nullptr);
  expect_record(log, log.offsets[2], 0, 2);
}

TEST_F(tpm_event_log, final_events_walk) {
  const std::vector<uint8_t> first = agile_event(EV_EVENT_TAG, SHA1_AND_SHA256, 9);
  const std::vector<uint8_t> second = agile_event(EV_EVENT_TAG, SHA1_AND_SHA256, 3);
  // Has two digests, as the header declares, so it is the unknown id that makes it unmeasurable
  // and not the count.
  const std::vector<uint8_t> unknown =
      agile_event(EV_EVENT_TAG, {{TPM_ALG_SHA1, 20}, {0x99, 4}}, 3);
  struct final_case {
    const char* name;
    uint64_t number_of_events;
    std::vector<std::vector<uint8_t>> events;
    uint32_t size;
  };
  // The walk stops at the first event it cannot measure, so the good one behind it adds nothing.
  // The count is read as a signed 32-bit number: 0x80000001 is negative and gives 0, while
  // 0x100000001 becomes 1 and gives the 81 bytes of the first event.
  const std::vector<final_case> cases = {
      {"three events, the second of an unknown algorithm",
       3,
       {first, unknown, second},
       static_cast<uint32_t>(first.size())},
      {"two counted of three present",
       2,
       {first, second, second},
       static_cast<uint32_t>(first.size() + second.size())},
      {"no events", 0, {first}, 0},
      {"a count negative in its low 32 bits", 0x80000001u, {first}, 0},
      {"only the low 32 bits count",
       0x100000001ull,
       {first, second},
       static_cast<uint32_t>(first.size())},
  };
  for (const final_case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::check_at_end();
    // Starts the firmware afresh for each case, since a record left by the previous one would
    // break expect_record's one-block rule.
    SetUp();
    firmware_log log = place_log({spec_id_header(SHA1_AND_SHA256), first});
    void* table = place_final_events(c.number_of_events, c.events);
    uefi::install_tpm_event_log_table(2, log.start(), log.last(), table);
    // The final events change only their own size field; the copied log keeps its full length.
    expect_record(log, log.bytes, c.size, 2);
  }
}

TEST_F(tpm_event_log, failures_leave_no_table) {
  firmware_log log = place_log({tcg12_event(0, 8, 3)});

  fake::fail_call("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
  uefi::install_tpm_event_log_table(1, log.start(), log.last(), nullptr);
  EXPECT_EQ(installed_log(), nullptr);
  EXPECT_EQ(fake::console_text(), ALLOCATION_FAILED);

  // The console is not cleared between the two halves, so the text expected at the end is still
  // the single message of the first.
  fake::fail_call("InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES);
  uefi::install_tpm_event_log_table(1, log.start(), log.last(), nullptr);
  EXPECT_EQ(installed_log(), nullptr);
  EXPECT_TRUE(fake::caller_pool().empty()) << "the record is freed";
  EXPECT_EQ(fake::console_text(), ALLOCATION_FAILED) << "without a message of its own";
}

// A log size whose block would pass 32 bits is an allocation failure, not a small block that the
// copy overruns.
TEST_F(tpm_event_log, size_that_wraps_is_an_allocation_failure) {
  struct wrap_case {
    const char* name;
    uint32_t format;
    uint32_t event_size;  // of the log's only (last) event
  };
  // The sums, in order: 32 + 0xFFFFFFF0 would wrap to 16. 0xFFFFFFD4 + 32 = 0xFFFFFFF4 still fits,
  // but 12 more would wrap to 0. 72 + 0xFFFFFFF0 would wrap to 56.
  const wrap_case cases[] = {
      {"TCG 1.2: 32 + EventSize passes 32 bits", 1, 0xFFFFFFF0u},
      {"TCG 1.2: only the record's 12 bytes pass 32 bits", 1, 0xFFFFFFFFu - 32 - 11},
      {"crypto-agile: the event's own size passes 32 bits", 2, 0xFFFFFFF0u},
  };
  for (const wrap_case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::check_at_end();
    SetUp();
    std::vector<std::vector<uint8_t>> events;
    if (c.format == 1) {
      events.push_back(tcg12_event(0, 8, 0));
      // Patches EventSize after building, so the event claims gigabytes that were never placed.
      // The copy relies on a little-endian host to match put32.
      memcpy(&events.back()[28], &c.event_size, 4);
    } else {
      events.push_back(spec_id_header(SHA1_AND_SHA256));
      events.push_back(agile_event(EV_EVENT_TAG, SHA1_AND_SHA256, 0));
      // With no data, EventSize is the event's last four bytes.
      memcpy(&events.back()[events.back().size() - 4], &c.event_size, 4);
    }
    firmware_log log = place_log(events);
    uefi::install_tpm_event_log_table(c.format, log.start(), log.last(), nullptr);
    // The size has to be refused before the firmware is asked for memory, yet with the same
    // message as a failed allocation.
    EXPECT_EQ(fake::call_count("AllocatePool"), 0u);
    EXPECT_EQ(installed_log(), nullptr);
    EXPECT_EQ(fake::console_text(), ALLOCATION_FAILED);
  }
}

// Which protocol and format the log comes from, and which final-events table goes with it.
TEST_F(tpm_event_log, fetch_routes) {
  // What GetEventLog answers for one format.
  enum class answer { none, log, address_zero, fails };
  enum class finals { none, tcg2, cc };  // whose final-events table counts
  struct route_case {
    const char* name;
    answer tcg2_agile;  // none: no TCG2 protocol
    // Used only when tcg2_agile is not none.
    answer tcg2_old;
    answer cc;  // none: no CC protocol
    // The formats asked for, in order: {2, 1} means crypto-agile first, then TCG 1.2.
    std::vector<uint32_t> tcg2_requests;
    std::vector<uint32_t> cc_requests;
    int format;  // 0: no record
    finals final_table;
  };
  using a = answer;
  // clang-format off
  const route_case cases[] = {
      {"crypto-agile from TCG2", a::log, a::log, a::none, {2}, {}, 2, finals::tcg2},
      {"TCG 1.2 fallback on address 0", a::address_zero, a::log, a::none, {2, 1}, {}, 1,
       finals::none},
      {"TCG 1.2 fallback on failure", a::fails, a::log, a::none, {2, 1}, {}, 1, finals::none},
      {"TCG 1.2 log at address 0", a::fails, a::address_zero, a::none, {2, 1}, {}, 0,
       finals::none},
      {"TCG2 failing in both formats, CC not asked", a::fails, a::fails, a::log, {2, 1}, {}, 0,
       finals::none},
      {"TCG2 preferred over CC", a::log, a::log, a::log, {2}, {}, 2, finals::tcg2},
      {"confidential computing", a::none, a::none, a::log, {}, {2}, 2, finals::cc},
      {"confidential computing failing", a::none, a::none, a::fails, {}, {2}, 0, finals::none},
      {"neither protocol", a::none, a::none, a::none, {}, {}, 0, finals::none},
  };
  // clang-format on
  const std::vector<uint8_t> final_event = agile_event(EV_EVENT_TAG, SHA1_AND_SHA256, 1);
  // 102 bytes against the 73 of the TCG2 event, so the recorded final size tells which table was
  // read.
  const std::vector<uint8_t> cc_final_event = agile_event(EV_EVENT_TAG, SHA1_AND_SHA256, 30);
  for (const route_case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::check_at_end();
    SetUp();
    firmware_log agile =
        place_log({spec_id_header(SHA1_AND_SHA256), agile_event(EV_EVENT_TAG, SHA1_AND_SHA256, 4)});
    firmware_log old = place_log({tcg12_event(0, 8, 3), tcg12_event(4, 13, 10)});
    // Both tables are present in every case, so the route alone must decide which one counts, if
    // any. A TCG 1.2 log has to ignore them both.
    fake::install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, place_final_events(1, {final_event}));
    fake::install_table(EFI_CC_FINAL_EVENTS_TABLE_GUID, place_final_events(1, {cc_final_event}));
    // A failing answer still carries good addresses, so only its status can give it away;
    // address_zero is the reverse, a success without a log.
    auto answer_for = [](answer kind, const firmware_log& log) {
      fake::event_log_answer given = {EFI_SUCCESS, log.start(), log.last(), false};
      if (kind == answer::address_zero) {
        given.location = 0;
      }
      if (kind == answer::fails) {
        given.status = EFI_DEVICE_ERROR;
      }
      return given;
    };
    if (c.tcg2_agile != answer::none) {
      fake::install_tcg2();
      fake::set_tcg2_event_log(2, answer_for(c.tcg2_agile, agile));
      fake::set_tcg2_event_log(1, answer_for(c.tcg2_old, old));
    }
    if (c.cc != answer::none) {
      fake::install_cc(3);
      // Only format 2 gets an answer here, as the cases expect the CC protocol to be asked for
      // nothing else.
      fake::set_cc_event_log(2, answer_for(c.cc, agile));
    }

    uefi::fetch_tpm_event_log();

    EXPECT_EQ(fake::tcg2_event_log_requests(), c.tcg2_requests);
    EXPECT_EQ(fake::cc_event_log_requests(), c.cc_requests);
    EXPECT_EQ(fake::console_text(), "");
    if (c.format == 0) {
      EXPECT_EQ(installed_log(), nullptr);
      continue;
    }
    // Stays 0 for finals::none.
    uint32_t final_size = 0;
    if (c.final_table == finals::tcg2) {
      final_size = final_event.size();
    } else if (c.final_table == finals::cc) {
      final_size = cc_final_event.size();
    }
    const firmware_log& log = c.format == 2 ? agile : old;
    expect_record(log, log.bytes, final_size, c.format);
  }
}

// The fully equipped machine's TPM log is whole: the boot road's sweep copies all of it.
TEST_F(tpm_event_log, full_machine_log_handed_over_whole) {
  fake::set_up_full_machine();
  uefi::fetch_tpm_event_log();
  const uefi::tpm_log_record* record = installed_log();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->log_format, 2);
  // A header naming one algorithm is 32 + 33 = 65 bytes; one event with a 32-byte digest and 4
  // bytes of data adds 54, which makes 119.
  EXPECT_EQ(record->size, (32u + 33) + (12 + 2 + 32 + 4 + 4));
}

}  // namespace
