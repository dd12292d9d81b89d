/*
 * Runs each halt routine under capture_output and checks that it ends in the halt jump with
 * exactly the expected text.
 */
#include <gtest/gtest.h>

#include "decompress/halt.h"
#include "tests/decompress/output_capture.h"

namespace {

struct halt_case {
  // Becomes the suffix of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  void (*halt)();
  const char* expected;
};

const halt_case halt_cases[] = {
    {"message", [] { halt_with_message("boom"); }, "\n\nboom\n\n -- System halted"},
    {"empty_message", [] { halt_with_message(""); }, "\n\n\n\n -- System halted"},
    {"divide_by_zero", [] { report_divide_by_zero(); },
     "\n\nAttempting division by 0!\n\n -- System halted"},
    {"buffer_overflow", [] { halt_on_buffer_overflow(); },
     "\n\ndetected buffer overflow\n\n -- System halted"},
    {"kernel_size_overflow", [] { halt_on_kernel_size_overflow(); },
     "\n\nkernel size out of range\n\n -- System halted"},
};

class halt_test : public ::testing::TestWithParam<halt_case> {};

TEST_P(halt_test, emits_the_halt_texts_around_the_message_and_never_returns) {
  const output_capture out = capture_output(GetParam().halt);
  // A routine that returned normally would leave halted false, even if its text were right.
  EXPECT_TRUE(out.halted);
  EXPECT_EQ(out.text, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(all, halt_test, ::testing::ValuesIn(halt_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
