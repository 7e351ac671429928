# guestpilot_module(NAME DEPS dep...)
#
# Every module folder holds its sources and, beside them, their tests:
#   foo.cpp                    -> static library gp_NAME
#   foo_test.cpp               -> NAME_unit_tests          (CTest label "unit")
#   foo_integration_test.cpp   -> NAME_integration_tests   (CTest label "integration")
# Files are collected by pattern so that adding a file needs no edit here.
function(guestpilot_module name)
  cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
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
  # Every test learns where the build and the sources are (the stand-ins live in the build tree).
  # Set after discovery: a list-valued ENVIRONMENT cannot pass through the discovery's PROPERTIES.
  set(env_script ${CMAKE_CURRENT_BINARY_DIR}/${target}_environment.cmake)
  file(WRITE ${env_script}
    "if(${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES ENVIRONMENT\n"
    "    \"GUESTPILOT_BUILD_DIR=${CMAKE_BINARY_DIR};GUESTPILOT_SOURCE_DIR=${PROJECT_SOURCE_DIR}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${env_script})
endfunction()
