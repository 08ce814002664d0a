// memset for the image. The compiler calls it to clear the init records that the set-up code
// zero-initialises; newlib-nano's version is unrolled for speed (160 bytes), far more than a
// handful of small records at start-up need.
#include <stddef.h>
#include <stdint.h>

extern "C" {

// `optimize` keeps the compiler from recognising the loop as memset and calling itself. The
// file is built outside link-time optimisation (cmake/firmware.cmake): calls the code generator
// emits late still find this definition, and the linker drops it when nothing calls it.
__attribute__((optimize("no-tree-loop-distribute-patterns"))) void *memset(void *dest, int value,
                                                                           size_t count) {
  uint8_t *p = static_cast<uint8_t *>(dest);
  while (count-- != 0u) *p++ = static_cast<uint8_t>(value);
  return dest;
}

}  // extern "C"
