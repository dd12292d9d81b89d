// ARM semihosting, the debug monitor's interface: the supervisor call that reaches it from ARM
// state and the operations this system asks for. The image asks only to enter supervisor mode;
// the test programs also write text and end the run with a status.
#pragma once

#define SEMIHOSTING_SVC                          0x123456
#define SEMIHOSTING_SYS_WRITE0                   0x04
#define SEMIHOSTING_ENTER_SVC                    0x17  // returns in supervisor mode
#define SEMIHOSTING_SYS_EXIT_EXTENDED            0x20
#define SEMIHOSTING_ADP_STOPPED_APPLICATION_EXIT 0x20026
