# End-to-end tests of the Linux backend under umockdev: the simulated
# controllers behind an emulated sysfs and device nodes, reached through
# real libusb and hidraw calls, both from the seam and from flash-tool.
find_package(PkgConfig REQUIRED)
pkg_check_modules(UMOCKDEV QUIET IMPORTED_TARGET umockdev-1.0)
find_program(UMOCKDEV_WRAPPER umockdev-wrapper)
if(NOT UMOCKDEV_FOUND OR NOT UMOCKDEV_WRAPPER)
  message(STATUS "umockdev not found: the Linux end-to-end tests are not built (scripts/install-deps.sh linux)")
  return()
endif()

find_package(GTest REQUIRED)
# The bed's permission model, preloaded into the programs it runs.
add_library(um_access MODULE ${CMAKE_SOURCE_DIR}/tests/umockdev/um_access.cpp)
target_link_libraries(um_access PRIVATE ${CMAKE_DL_LIBS})
set(UM_ACCESS_DEFINITION UM_ACCESS_LIBRARY="$<TARGET_FILE:um_access>")
# The controllers without the sim backend of the seam: this binary talks
# to them through the Linux backend.
file(GLOB FT_UMOCKDEV_SIM_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/sim/*.cpp)
list(REMOVE_ITEM FT_UMOCKDEV_SIM_SOURCES ${CMAKE_SOURCE_DIR}/sim/sim_main.cpp
  ${CMAKE_SOURCE_DIR}/sim/sim_backend.cpp)
add_executable(ft_umockdev_tests
  ${CMAKE_SOURCE_DIR}/tests/umockdev/test_umockdev.cpp
  ${CMAKE_SOURCE_DIR}/tests/umockdev/umockdev_bed.cpp
  ${FT_UMOCKDEV_SIM_SOURCES})
target_include_directories(ft_umockdev_tests PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(ft_umockdev_tests PRIVATE ft_core ft_base PkgConfig::UMOCKDEV
  GTest::gtest GTest::gtest_main)
set_target_properties(ft_umockdev_tests PROPERTIES FT_BACKEND ft_platform_native)
# A generic DFU 1.1 host, unrelated to this program, against the same controller.
find_program(DFU_UTIL dfu-util)
if(NOT DFU_UTIL)
  message(STATUS "dfu-util not found: its tests are skipped (scripts/install-deps.sh linux)")
  set(DFU_UTIL "")
endif()
target_compile_definitions(ft_umockdev_tests PRIVATE
  SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  ${UM_ACCESS_DEFINITION}
  DFU_UTIL="${DFU_UTIL}"
  FLASH_TOOL="$<TARGET_FILE:flash-tool>"
  FLASH_TOOL_SIM="$<TARGET_FILE:flash-tool-sim>"
  BUILTIN_IMAGE_FILE="${BUILTIN_IMAGE_FILE}")
add_dependencies(ft_umockdev_tests flash-tool flash-tool-sim um_access)
# The whole binary runs under umockdev's preload library: the testbed needs
# it, and flash-tool inherits it with the testbed's location.
# Two halves of about the same length, the station's runs and the rest, so
# that ctest -j runs them side by side: most of their time is the
# controllers' real-time waits, and each half has its own testbed.
# scripts/umockdev-test.sh runs a half once more only when umockdev's own
# uevent sender ended it (a race inside the emulator, said there).
add_test(NAME linux_umockdev COMMAND ${CMAKE_SOURCE_DIR}/scripts/umockdev-test.sh
         ${UMOCKDEV_WRAPPER} $<TARGET_FILE:ft_umockdev_tests> --gtest_filter=-Station.*)
add_test(NAME linux_umockdev_station COMMAND ${CMAKE_SOURCE_DIR}/scripts/umockdev-test.sh
         ${UMOCKDEV_WRAPPER} $<TARGET_FILE:ft_umockdev_tests> --gtest_filter=Station.*)
set_tests_properties(linux_umockdev linux_umockdev_station PROPERTIES TIMEOUT 600)
# Scratch files in this build's own directory: /tmp is shared with every
# other build on the machine, which runs the same tests.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/umockdev-scratch)
set(FT_UMOCKDEV_ENVIRONMENT "TEST_TMPDIR=${CMAKE_BINARY_DIR}/umockdev-scratch/")
if(FLASH_TOOL_SANITIZE)
  # The preload library comes before the sanitizer runtime; that is fine here.
  list(APPEND FT_UMOCKDEV_ENVIRONMENT "ASAN_OPTIONS=verify_asan_link_order=0")
endif()
set_tests_properties(linux_umockdev linux_umockdev_station PROPERTIES ENVIRONMENT "${FT_UMOCKDEV_ENVIRONMENT}")

# Real-time figures of the whole DFU job, flash-tool against dfu-util, on the
# same emulated controller (make bench-dfu-hosts). Not a test.
add_executable(ft_umockdev_bench
  ${CMAKE_SOURCE_DIR}/tests/umockdev/bench_dfu_hosts.cpp
  ${CMAKE_SOURCE_DIR}/tests/umockdev/umockdev_bed.cpp
  ${FT_UMOCKDEV_SIM_SOURCES})
target_include_directories(ft_umockdev_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(ft_umockdev_bench PRIVATE ft_core ft_platform_native PkgConfig::UMOCKDEV)
target_compile_definitions(ft_umockdev_bench PRIVATE
  ${UM_ACCESS_DEFINITION}
  DFU_UTIL="${DFU_UTIL}"
  FLASH_TOOL="$<TARGET_FILE:flash-tool>"
  BUILTIN_IMAGE_FILE="${BUILTIN_IMAGE_FILE}")
add_dependencies(ft_umockdev_bench flash-tool um_access)

# A program of its own on the bed that starts flash-tool (real time, not a
# test): the station benchmark (scripts/bench-station.sh) and the recorder
# of the replay cases (scripts/record-traces.sh).
function(ft_umockdev_program name source)
  add_executable(${name} ${CMAKE_SOURCE_DIR}/tests/umockdev/${source}
    ${CMAKE_SOURCE_DIR}/tests/umockdev/umockdev_bed.cpp ${FT_UMOCKDEV_SIM_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ft_base PkgConfig::UMOCKDEV)
  set_target_properties(${name} PROPERTIES FT_BACKEND ft_platform_native)
  target_compile_definitions(${name} PRIVATE FLASH_TOOL="$<TARGET_FILE:flash-tool>" ${UM_ACCESS_DEFINITION})
  add_dependencies(${name} flash-tool um_access)
endfunction()
ft_umockdev_program(bench_station bench_station.cpp)
ft_umockdev_program(ft_umockdev_record record_trace.cpp)
