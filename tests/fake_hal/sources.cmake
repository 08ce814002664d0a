# The fake driver layer's sources, shared by the unit tests and the command fuzzer.
set(MC_FAKE_HAL_DIR ${CMAKE_CURRENT_LIST_DIR})
set(MC_FAKE_HAL_SOURCES
  ${MC_FAKE_HAL_DIR}/src/fake_core.cpp
  ${MC_FAKE_HAL_DIR}/src/fake_gpio.cpp
  ${MC_FAKE_HAL_DIR}/src/fake_tim.cpp
  ${MC_FAKE_HAL_DIR}/src/fake_can.cpp)
