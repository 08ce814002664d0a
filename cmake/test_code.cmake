# Test code is compiled at -Og: GoogleTest's macro expansions dominate the host build, and at
# -O2 a test source takes three times as long for a binary that spends its run time in the
# code under test. What the tests drive stays optimised as the build type says: the virtual
# board (vboard_core, vboard_periph, ...), the tools and the vboard and mcframe binaries. The
# sanitizers are options of their own and are not touched.
#
# A target counts as test code when it is defined in a test directory (tests/, Sim/tests,
# Sim/http/tests) or when any of its own sources lives under a tests/ directory (the model
# tests in Sim/periph/tests, mcframe's in tools/tests): a new test target in any of those
# places gets -Og without a line of its own.
#
# A test target of three sources or more that links GoogleTest also gets gtest.h as a
# precompiled header: parsing it is more than a second of every test source's compile, and a
# target's sources then share one parse.
set(MC_TEST_OPTIMISATION -Og CACHE STRING "optimisation of the host test code")
# Line tables only: a sanitizer's or a debugger's backtrace still names file and line, and the
# full variable and type records, a third of a test source's compile time, are left out.
# -DMC_TEST_DEBUG_INFO=-g brings them back for a session in the debugger.
set(MC_TEST_DEBUG_INFO -g1 CACHE STRING "debug information of the host test code")

function(mc_is_test_path path out)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${path})
  if(rel MATCHES "^\\.\\./" OR rel MATCHES "^build/")
    set(${out} FALSE PARENT_SCOPE)  # outside the sources (generated files)
  elseif(rel MATCHES "(^|/)tests(/|$)")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# Whether target t links GoogleTest, itself or through a library of this project.
function(mc_links_gtest t out)
  set(${out} FALSE PARENT_SCOPE)
  get_target_property(libs ${t} LINK_LIBRARIES)
  if(NOT libs)
    return()
  endif()
  foreach(lib IN LISTS libs)
    if(lib MATCHES "^(GTest::|gtest)")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    if(TARGET ${lib})
      get_target_property(imported ${lib} IMPORTED)
      if(NOT imported)
        mc_links_gtest(${lib} found)
        if(found)
          set(${out} TRUE PARENT_SCOPE)
          return()
        endif()
      endif()
    endif()
  endforeach()
endfunction()

function(mc_lighten_test_code dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|MODULE_LIBRARY)$")
      continue()
    endif()
    mc_is_test_path(${dir} test)
    if(NOT test)
      get_target_property(sources ${t} SOURCES)
      foreach(src IN LISTS sources)
        if(src MATCHES "^\\$<")
          continue()
        endif()
        get_filename_component(src ${src} ABSOLUTE BASE_DIR ${dir})
        mc_is_test_path(${src} test)
        if(test)
          break()
        endif()
      endforeach()
    endif()
    if(test)
      # After the build type's -O2 -g on the command line, so these win.
      target_compile_options(${t} PRIVATE ${MC_TEST_OPTIMISATION} ${MC_TEST_DEBUG_INFO})
      get_target_property(sources ${t} SOURCES)
      list(FILTER sources INCLUDE REGEX "\\.cpp$")
      list(LENGTH sources count)
      mc_links_gtest(${t} gtest)
      if(gtest AND count GREATER_EQUAL 3)
        target_precompile_headers(${t} PRIVATE <gtest/gtest.h>)
      endif()
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    mc_lighten_test_code(${sub})
  endforeach()
endfunction()
