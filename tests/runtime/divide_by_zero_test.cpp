/*
 * Calls the ARM division helpers directly, checking the halt on a zero divisor and ordinary
 * quotients.
 */
#include <gtest/gtest.h>

#include "tests/decompress/output_capture.h"

extern "C" unsigned __aeabi_uidiv(unsigned numerator, unsigned denominator);
extern "C" int __aeabi_idiv(int numerator, int denominator);

namespace {

// Volatile, so the compiler can't assume the divisor's value.
volatile unsigned zero = 0;

TEST(divide_by_zero, unsigned_and_signed_division_halt_with_the_message) {
  // Unary plus turns both lambdas into plain function pointers, giving the list one type.
  for (auto divide : {+[] { (void)__aeabi_uidiv(7, zero); },
                      +[] { (void)__aeabi_idiv(-7, static_cast<int>(zero)); }}) {
    const output_capture out = capture_output(divide);
    EXPECT_TRUE(out.halted);
    EXPECT_EQ(out.text, "\n\nAttempting division by 0!\n\n -- System halted");
  }
}

TEST(divide_by_zero, other_divisions_are_untouched) {
  EXPECT_EQ(__aeabi_uidiv(100, 7), 14u);
  EXPECT_EQ(__aeabi_idiv(-100, 7), -14);
}

}  // namespace
