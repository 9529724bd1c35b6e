# SPDX-License-Identifier: BSD-2-Clause
# The static programs for 64-bit Arm, built with Debian's cross compiler in a build tree of their
# own inside this one (arm64/): pipedrain-static for the image, and pipedrain-static-test, which
# the drain's tests run under qemu-user, started as a command (the machine's binfmt_misc is never
# asked). The tests build them; elsewhere they are built when asked by name (target arm64). Only a
# native, unsanitized tree has them, as only such a tree has static programs.
# PIPEDRAIN_ARM64_DIR: that tree. PIPEDRAIN_ARM64_TEST_ENVIRONMENT: the one variable (gtest's
# discovery splits a list of them) that has the tests run that build, or says why they cannot here
# (tests/harness.h).
set(PIPEDRAIN_ARM64_DIR ${CMAKE_CURRENT_BINARY_DIR}/arm64)
set(PIPEDRAIN_ARM64_TEST_ENVIRONMENT "")
if(CMAKE_CROSSCOMPILING OR NOT PIPEDRAIN_STATIC)
  return()
endif()
find_program(PIPEDRAIN_ARM64_CXX aarch64-linux-gnu-g++)
find_program(PIPEDRAIN_QEMU_AARCH64 qemu-aarch64-static)

if(PIPEDRAIN_ARM64_CXX)
  set(arm64_dir ${PIPEDRAIN_ARM64_DIR})
  set(arm64_all "")
  if(NOT BUILD_TESTING)
    set(arm64_all EXCLUDE_FROM_ALL ON)
  endif()
  include(ExternalProject)
  # Built every time, as the build of its own knows best what changed in the source.
  ExternalProject_Add(arm64
    SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}
    BINARY_DIR ${arm64_dir}
    CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${CMAKE_CURRENT_SOURCE_DIR}/cmake/arm64-toolchain.cmake
               -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE} -DBUILD_TESTING=OFF
               -DCMAKE_COMPILE_WARNING_AS_ERROR=${CMAKE_COMPILE_WARNING_AS_ERROR}
    BUILD_COMMAND ${CMAKE_COMMAND} --build ${arm64_dir} --target pipedrain-static pipedrain-static-test
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS ${arm64_dir}/pipedrain-static ${arm64_dir}/pipedrain-static-test
    ${arm64_all})
endif()

if(NOT PIPEDRAIN_ARM64_CXX)
  set(PIPEDRAIN_ARM64_TEST_ENVIRONMENT "PIPEDRAIN_TEST_SKIP=aarch64-linux-gnu-g++ is not installed")
elseif(NOT PIPEDRAIN_QEMU_AARCH64)
  set(PIPEDRAIN_ARM64_TEST_ENVIRONMENT "PIPEDRAIN_TEST_SKIP=qemu-aarch64-static is not installed")
else()
  set(PIPEDRAIN_ARM64_TEST_ENVIRONMENT PIPEDRAIN_TEST_RUNNER=${PIPEDRAIN_QEMU_AARCH64})
endif()
