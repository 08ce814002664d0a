# The firmware image: application (Core), start-up and our register-level driver layer
# (Platform), linked with our own linker script into firmware.elf, plus .bin, .hex and .map.
set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)

include(${CMAKE_CURRENT_LIST_DIR}/app_sources.cmake)
file(GLOB FIRMWARE_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/Core/Startup/*.cpp
  ${CMAKE_SOURCE_DIR}/Platform/Src/*.cpp)
set(FIRMWARE_LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/Core/STM32F103C8TX_FLASH.ld)

add_executable(firmware ${MC_APP_SOURCES} ${MC_APP_SYSTEM_SOURCE} ${FIRMWARE_SOURCES})
# Linked by the C driver: the image needs no C++ runtime library (no new, no exceptions), and
# the toolchain ships no newlib-nano build of libstdc++ for the C++ driver to add.
set_target_properties(firmware PROPERTIES SUFFIX ".elf" LINKER_LANGUAGE C
                                          LINK_DEPENDS ${FIRMWARE_LINKER_SCRIPT})
# The size-budgeted release build is optimised across translation units: most driver calls
# have one caller with constant arguments, and LTO folds the unused paths away. OFF keeps one
# symbol per function (the size report uses that for its per-file split).
option(FIRMWARE_LTO "link-time optimisation of the MinSizeRel image" ON)
set_target_properties(firmware PROPERTIES INTERPROCEDURAL_OPTIMIZATION_MINSIZEREL ${FIRMWARE_LTO})
# Our memset is an ordinary object, outside link-time optimisation: the calls the code
# generator emits after the link-time symbol resolution then find it (not newlib's), and
# --gc-sections drops it when there are none.
set_source_files_properties(${CMAKE_SOURCE_DIR}/Platform/Src/mem.cpp PROPERTIES COMPILE_OPTIONS -fno-lto)
# Full debug information in the ELF, for GDB on the board or on the virtual board: it lives in
# sections that are never loaded, so the flashed bytes are the same with or without it (the
# image check tests that against a build with it OFF). With LTO the link step compiles too, so
# it needs the option as well.
option(FIRMWARE_DEBUG_INFO "full debug information (-g) in firmware.elf" ON)
if(FIRMWARE_DEBUG_INFO)
  target_compile_options(firmware PRIVATE -g)
  target_link_options(firmware PRIVATE -g)
endif()
target_include_directories(firmware PRIVATE ${CMAKE_SOURCE_DIR}/Core/Inc
                                            ${CMAKE_SOURCE_DIR}/Platform/Inc)

# No exceptions, RTTI, guarded statics or atexit registration: none has a use on a bare
# Cortex-M3 and each pulls in library code. One section per function and object lets the
# linker drop whatever is unused.
target_compile_options(firmware PRIVATE
  -Wall -Wextra -Werror
  -ffunction-sections -fdata-sections
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit>
  -fno-unwind-tables -fno-asynchronous-unwind-tables
  # Two optimisations that cost bytes and buy this image nothing measurable (the receive
  # interrupt and the frame-to-output latency stay instruction for instruction the same):
  # partial inlining copies the early-out heads of driver calls into every caller (28 bytes),
  # and the "expensive" RTL passes (CSE across jumps, re-runs after loop passes) trade size
  # for speed on paths that are all set-up code here (56 bytes). If-conversion turns short
  # branches into conditional sequences that are longer in Thumb-2 here, and tail merging of
  # the set-up steps' error exits costs more jumps than it shares (12 bytes together; the
  # receive interrupt keeps its 69-70 instructions).
  -fno-partial-inlining -fno-expensive-optimizations -fno-if-conversion -fno-tree-tail-merge)
# The functions a debugger or the virtual board breaks on by name (main, the set-up steps,
# the control loop's pass, the handlers, HAL_Delay) are kept whole by attributes on just those
# functions (MC_BREAKPOINT_FUNCTION in main.h); every other function called once is free to be
# folded into its caller, which is where most of the image's savings under LTO come from.

# newlib-nano, our own start-up instead of crt0, no syscalls: nothing may need a heap.
target_link_options(firmware PRIVATE
  -T${FIRMWARE_LINKER_SCRIPT}
  --specs=nano.specs -nostartfiles
  -Wl,--gc-sections
  -Wl,-Map=${CMAKE_CURRENT_BINARY_DIR}/firmware.map,--cref
  -Wl,--print-memory-usage)

add_custom_command(TARGET firmware POST_BUILD
  COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:firmware> ${CMAKE_CURRENT_BINARY_DIR}/firmware.bin
  COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:firmware> ${CMAKE_CURRENT_BINARY_DIR}/firmware.hex
  COMMAND ${CMAKE_SIZE} -B $<TARGET_FILE:firmware>
  BYPRODUCTS ${CMAKE_CURRENT_BINARY_DIR}/firmware.bin ${CMAKE_CURRENT_BINARY_DIR}/firmware.hex
             ${CMAKE_CURRENT_BINARY_DIR}/firmware.map
  COMMENT "firmware.elf: memory use (flash = text + data, static RAM = data + bss)"
  VERBATIM)

# Test images with one setting wrong on purpose, which the board check's own test must tell
# apart from the release image (tests/gdb/variants): the variant's source wraps one driver
# call. Never set for a release build.
set(MC_FIRMWARE_VARIANT "" CACHE STRING "test image with one wrong setting (tests/gdb/variants)")
# A list of them is for the static analysis only, which configures and never builds.
set(variant_wraps can_prescaler HAL_CAN_Init led_mode HAL_GPIO_Init
                  systick_reload HAL_SYSTICK_Config)
foreach(variant IN LISTS MC_FIRMWARE_VARIANT)
  list(FIND variant_wraps ${variant} at)
  if(at LESS 0)
    message(FATAL_ERROR "unknown firmware variant ${variant}")
  endif()
  math(EXPR at "${at} + 1")
  list(GET variant_wraps ${at} wrapped)
  target_sources(firmware PRIVATE ${CMAKE_SOURCE_DIR}/tests/gdb/variants/${variant}.cpp)
  target_link_options(firmware PRIVATE -Wl,--wrap=${wrapped})
endforeach()
