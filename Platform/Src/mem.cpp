// memset for the image. The compiler calls it to clear the init records that the set-up code
// zero-initialises; newlib-nano's version is unrolled for speed (160 bytes), far more than a
// handful of small records at start-up need.
#include <stddef.h>
#include <stdint.h>

extern "C" {

// `optimize` keeps the compiler from recognising the loop as memset and calling itself;
// `used` keeps link-time optimisation from dropping it before the calls it emits are seen.
__attribute__((used, optimize("no-tree-loop-distribute-patterns"))) void *memset(void *dest,
                                                                                 int value,
                                                                                 size_t count) {
  uint8_t *p = static_cast<uint8_t *>(dest);
  while (count-- != 0u) *p++ = static_cast<uint8_t>(value);
  return dest;
}

}  // extern "C"
