// A stand-in weight-formatter library for tests. FMT_ABI selects what
// wgt_format_abi_version reports; without it the function is not exported.
#include <stdint.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

#ifdef FMT_ABI
EXPORT int32_t wgt_format_abi_version(void) { return FMT_ABI; }
#endif

// Fills the destination with a marker byte followed by the ABI the library was built for.
EXPORT int32_t produce_weights(uint8_t* dst, uint64_t size) {
  if (size > 0) memset(dst, 0xAB, size);
#ifdef FMT_ABI
  if (size > 0) dst[0] = (uint8_t)FMT_ABI;
#endif
  return 0;
}
