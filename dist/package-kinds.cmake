# SPDX-License-Identifier: BSD-2-Clause
# Read by cpack once for each kind of package it makes: what `make install` installs, but the
# license and the changelog in the form and place that kind's distribution wants them.
if(CPACK_PACKAGE_CONTACT STREQUAL "")
  message(FATAL_ERROR "pipedrain: the packages need a maintainer: "
                      "make package CMAKE_FLAGS=\"-DPIPEDRAIN_MAINTAINER='Name <mail>'\"")
endif()
# cpack stamps the .deb's members with it, and rpmbuild the .rpm's header and files.
set(ENV{SOURCE_DATE_EPOCH} ${CPACK_PIPEDRAIN_SOURCE_DATE_EPOCH})
list(GET CPACK_INSTALL_CMAKE_PROJECTS 0 build)
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_INSTALL_CMAKE_PROJECTS ${build} pipedrain Unspecified / ${build} pipedrain deb /)
  if(CPACK_PIPEDRAIN_CROSS_LIBDIR)
    include(${CMAKE_CURRENT_LIST_DIR}/deb-cross-depends.cmake)
  endif()
elseif(CPACK_GENERATOR STREQUAL "RPM")
  set(CPACK_INSTALL_CMAKE_PROJECTS ${build} pipedrain Unspecified / ${build} pipedrain rpm /)
endif()
