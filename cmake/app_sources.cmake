# The application's translation units, in one list for every build that compiles them: the
# firmware image, the host unit tests and the command fuzzer (both against the fake driver
# layer). A new file in Core/Src goes here once.
get_filename_component(MC_APP_DIR ${CMAKE_CURRENT_LIST_DIR}/../Core/Src ABSOLUTE)
set(MC_APP_SOURCES
  ${MC_APP_DIR}/main.cpp
  ${MC_APP_DIR}/can.cpp
  ${MC_APP_DIR}/gpio.cpp
  ${MC_APP_DIR}/tim.cpp
  ${MC_APP_DIR}/stm32f1xx_hal_msp.cpp
  ${MC_APP_DIR}/stm32f1xx_it.cpp)
# The clock set-up the reset handler calls before main; the host builds have no reset handler.
set(MC_APP_SYSTEM_SOURCE ${MC_APP_DIR}/system_stm32f1xx.cpp)
