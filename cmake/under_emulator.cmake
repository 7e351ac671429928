# A cross build whose tests run under an emulator (the aarch64 toolchain's
# qemu-aarch64): its test programs start the build's other programs through it
# (testbed/emulation), and the tests the emulator cannot run are disabled, each
# listed with the limit it hits in testbed/emulation/skipped_under_emulation.txt.
set(GUESTPILOT_TESTS_UNDER_EMULATOR OFF)
set(GUESTPILOT_SKIPPED_UNDER_EMULATOR "")
if(GUESTPILOT_TESTS AND CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  set(GUESTPILOT_TESTS_UNDER_EMULATOR ON)
  set(list_file ${PROJECT_SOURCE_DIR}/testbed/emulation/skipped_under_emulation.txt)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list_file})
  file(STRINGS ${list_file} lines REGEX "^[^#].* \\| ")
  foreach(line ${lines})
    string(REGEX REPLACE " \\| .*" "" name "${line}")
    list(APPEND GUESTPILOT_SKIPPED_UNDER_EMULATOR ${name})
  endforeach()
endif()
