// Forced into every translation unit of the boot image: all of our own symbols are hidden, so
// the compiler reaches our globals relative to the program counter instead of through the GOT.
#pragma GCC visibility push(hidden)
