// Stand-ins for front-end routines that have not landed yet, so that every branch links. Each
// reports nothing, changes nothing and answers as its callers read "nothing done". Whoever lands
// a routine deletes its stand-in here in the same change.
#include <stdint.h>

namespace uefi {

}  // namespace uefi
