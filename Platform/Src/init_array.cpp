// __libc_init_array for the image: the start-up step that runs the static initialisers.
// The firmware has none, and the linker script fails the link should a static object with a
// constructor ever appear (its tables must stay empty), so the step has nothing to walk.
// newlib's version would walk the same empty tables and also call an _init from crti.o, which
// an image linked without the start files does not have.

// Kept a call of its own under link-time optimisation, where an empty function's call would
// vanish, so that a debugger and the image check find the step by name.
#if defined(__GNUC__) && !defined(__clang__)
#define MC_KEEP_CALL __attribute__((noipa))
#else
#define MC_KEEP_CALL __attribute__((noinline))
#endif

extern "C" {

void __libc_init_array(void);

MC_KEEP_CALL void __libc_init_array(void) {}

}  // extern "C"
