# guestpilot_module(NAME DEPS dep... [TEST_DEPS dep...] [EXCLUDE file.cpp...]
#                   [MAY_INCLUDE module...] [ONLY_IN_FILES file.cpp... MAY_ALSO_INCLUDE module...])
#
# Every module folder holds its sources and, beside them, their tests:
#   foo.cpp                    -> static library gp_NAME
#   foo_test.cpp               -> NAME_unit_tests          (CTest label "unit")
#   foo_integration_test.cpp   -> NAME_integration_tests   (CTest label "integration")
# Files are collected by pattern so that adding a file needs no edit here;
# EXCLUDE names sources that another target of the folder builds.
#
# MAY_INCLUDE lists the module folders whose headers this module's files may
# include besides its own (tests may also include the testing/ helpers of
# those and of support). The build checks every #include "folder/..." line
# of the folder and fails on a forbidden one. ONLY_IN_FILES with
# MAY_ALSO_INCLUDE allows more folders in the named files alone.
function(guestpilot_module name)
  cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS;EXCLUDE;MAY_INCLUDE;ONLY_IN_FILES;MAY_ALSO_INCLUDE" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(f ${M_EXCLUDE})
    list(REMOVE_ITEM all_sources ${CMAKE_CURRENT_SOURCE_DIR}/${f})
  endforeach()
  set(lib_sources "")
  set(unit_sources "")
  set(integration_sources "")
  foreach(f ${all_sources})
    get_filename_component(base ${f} NAME)
    if(base MATCHES "_integration_test\\.cpp$")
      list(APPEND integration_sources ${f})
    elseif(base MATCHES "_test\\.cpp$")
      list(APPEND unit_sources ${f})
    elseif(NOT base STREQUAL "main.cpp")
      list(APPEND lib_sources ${f})
    endif()
  endforeach()

  if(lib_sources)
    add_library(gp_${name} STATIC ${lib_sources})
    target_compile_options(gp_${name} PRIVATE ${GUESTPILOT_SHIPPED_FLAGS})
    target_include_directories(gp_${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(gp_${name} PUBLIC ${M_DEPS} Threads::Threads)
  else()
    # A module that has no sources yet still provides its include path and dependencies.
    add_library(gp_${name} INTERFACE)
    target_include_directories(gp_${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(gp_${name} INTERFACE ${M_DEPS} Threads::Threads)
  endif()

  guestpilot_include_check(${name} gp_${name}
    MAY_INCLUDE ${M_MAY_INCLUDE} ONLY_IN_FILES ${M_ONLY_IN_FILES} MAY_ALSO_INCLUDE ${M_MAY_ALSO_INCLUDE})

  if(GUESTPILOT_TESTS)
    if(unit_sources)
      guestpilot_test_executable(${name}_unit_tests unit "${unit_sources}" gp_${name} ${M_TEST_DEPS})
    endif()
    if(integration_sources)
      guestpilot_test_executable(${name}_integration_tests integration "${integration_sources}" gp_${name} ${M_TEST_DEPS})
    endif()
  endif()
endfunction()

# A GoogleTest executable whose cases CTest runs one by one (so ctest -j spreads them).
function(guestpilot_test_executable target label sources)
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${ARGN} gp_testing GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${target}
    PROPERTIES LABELS ${label}
    TEST_LIST ${target}_TESTS
    DISCOVERY_TIMEOUT 60)
  guestpilot_test_environment(${target})
  guestpilot_starts_programs(${target})
endfunction()

# `target` is a test program or stand-in that starts other programs of the
# build: under an emulator it starts them through it (testbed/emulation).
function(guestpilot_starts_programs target)
  if(GUESTPILOT_TESTS_UNDER_EMULATOR)
    target_link_libraries(${target} PRIVATE gp_exec_through_emulator)
  endif()
endfunction()

# Every discovered test of `target` (discovered with TEST_LIST ${target}_TESTS)
# learns where the build and the sources are (the stand-ins live in the build
# tree); under an emulator, those it cannot run are disabled
# (cmake/under_emulator.cmake). Set after discovery: a list-valued ENVIRONMENT
# cannot pass through the discovery's PROPERTIES, which keep only its first entry.
function(guestpilot_test_environment target)
  set(env_script ${CMAKE_CURRENT_BINARY_DIR}/${target}_environment.cmake)
  file(WRITE ${env_script}
    "if(${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES ENVIRONMENT\n"
    "    \"GUESTPILOT_BUILD_DIR=${CMAKE_BINARY_DIR};GUESTPILOT_SOURCE_DIR=${PROJECT_SOURCE_DIR}\")\n"
    "  foreach(skipped ${GUESTPILOT_SKIPPED_UNDER_EMULATOR})\n"
    "    list(FIND ${target}_TESTS \${skipped} found)\n"
    "    if(found GREATER -1)\n"
    "      set_tests_properties(\${skipped} PROPERTIES DISABLED TRUE)\n"
    "    endif()\n"
    "  endforeach()\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${env_script})
endfunction()

# Fails the build of `target` when a file of the current folder (its testing/
# helpers included) includes a module header it may not: see guestpilot_module.
# ALL_TESTS: every file of the folder is test code.
function(guestpilot_include_check name target)
  cmake_parse_arguments(C "ALL_TESTS" "" "MAY_INCLUDE;ONLY_IN_FILES;MAY_ALSO_INCLUDE" ${ARGN})
  file(GLOB_RECURSE checked CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${name}_includes.checked)
  # A module's own headers are named by its folder's path ("vbox/...", "tools/joblog/...").
  file(RELATIVE_PATH own ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE ";" "," allowed "${own};${C_MAY_INCLUDE}")
  string(REPLACE ";" "," only_files "${C_ONLY_IN_FILES}")
  string(REPLACE ";" "," also "${C_MAY_ALSO_INCLUDE}")
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND}
      -DFOLDER=${CMAKE_CURRENT_SOURCE_DIR} -DROOT=${PROJECT_SOURCE_DIR}
      -DALLOWED=${allowed} -DONLY_IN_FILES=${only_files} -DMAY_ALSO_INCLUDE=${also}
      -DALL_TESTS=${C_ALL_TESTS} -DSTAMP=${stamp} -P ${PROJECT_SOURCE_DIR}/cmake/check_includes.cmake
    DEPENDS ${checked} ${PROJECT_SOURCE_DIR}/cmake/check_includes.cmake
    COMMENT "Checking the includes of ${name}/"
    VERBATIM)
  add_custom_target(${name}_include_check DEPENDS ${stamp})
  add_dependencies(${target} ${name}_include_check)
endfunction()
