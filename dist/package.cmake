# SPDX-License-Identifier: BSD-2-Clause
# The time the packages give as their build's and their files': SOURCE_DATE_EPOCH, by default the
# last commit's, so that one source makes the same packages, byte for byte, wherever and whenever
# it is built. From a source with no history, it is the time NEWS.md was last changed.
set(epoch "$ENV{SOURCE_DATE_EPOCH}")
if(epoch STREQUAL "")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(epoch STREQUAL "")
    file(TIMESTAMP NEWS.md epoch "%s" UTC)
  endif()
endif()
# Read by cpack, which gives it to the packages' tools (dist/package-kinds.cmake).
set(CPACK_PIPEDRAIN_SOURCE_DATE_EPOCH ${epoch})

# The tarball: the static program, its manual, the systemd files, the logrotate snippet (for
# /etc/logrotate.d/, which is not under /usr), the license and the changelog, laid out as under /usr; in a fixed order, with root's ownership, the epoch's time and the modes the
# packages have, and with no time in its gzip header.
set(tarball pipedrain-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR})
if(PIPEDRAIN_STATIC)
  add_custom_target(tarball
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${tarball}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${tarball}/bin ${tarball}/share/man/man1 ${tarball}/lib/systemd/system
            ${tarball}/lib/tmpfiles.d ${tarball}/lib/sysusers.d ${tarball}/share/doc/pipedrain ${tarball}/share/pipedrain
    COMMAND ${CMAKE_STRIP} -o ${tarball}/bin/pipedrain $<TARGET_FILE:pipedrain-static>
    COMMAND ${CMAKE_COMMAND} -E copy pipedrain.1.gz ${tarball}/share/man/man1/
    COMMAND ${CMAKE_COMMAND} -E copy pipedrain.service pipedrain@.service pipedrain-channel@.service
            ${CMAKE_CURRENT_SOURCE_DIR}/dist/pipedrain.socket
            ${tarball}/lib/systemd/system/
    COMMAND ${CMAKE_COMMAND} -E copy pipedrain-journal.conf pipedrain-writer.conf pipedrain-private-tmp.conf
            ${tarball}/share/pipedrain/
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/dist/private-channel.tmpfiles
            ${tarball}/share/pipedrain/private-channel.conf
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/dist/pipedrain.logrotate
            ${tarball}/share/pipedrain/pipedrain.logrotate
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/dist/pipedrain.tmpfiles ${tarball}/lib/tmpfiles.d/pipedrain.conf
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/dist/pipedrain.sysusers ${tarball}/lib/sysusers.d/pipedrain.conf
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/NEWS.md
            ${tarball}/share/doc/pipedrain/
    COMMAND tar --sort=name --mtime=@${epoch} --owner=0 --group=0 --numeric-owner --mode=u+w,go-w,a+rX
            -I "gzip -9 -n" -cf ${tarball}.tar.gz ${tarball}
    DEPENDS pipedrain-static manual
    VERBATIM)
endif()

# Who answers for the packages: the .deb's Maintainer, the .rpm's Packager and Vendor, and the
# signature of the Debian changelog. Left empty, it is the committer of the source being packaged,
# so that one source makes one package; whoever builds packages for others names themselves:
#   make package CMAKE_FLAGS="-DPIPEDRAIN_MAINTAINER='Name <mail>'"
set(PIPEDRAIN_MAINTAINER "" CACHE STRING "Maintainer and packager of the packages, as 'Name <mail>'")
set(maintainer "${PIPEDRAIN_MAINTAINER}")
if(maintainer STREQUAL "")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 "--format=%cn <%ce>"
                    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                    OUTPUT_VARIABLE maintainer OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
endif()

# Debian's documentation of the package: the license as a machine-readable copyright file, taken
# from LICENSE, and NEWS.md as the changelog, signed by the maintainer.
file(READ LICENSE license)
if(NOT license MATCHES "^Copyright \\(c\\) ([^\n]*)\n\n(.*[^\n])\n*$")
  message(FATAL_ERROR "LICENSE does not start with a line \"Copyright (c) ...\" and a blank one")
endif()
set(license_holder "${CMAKE_MATCH_1}")
string(REPLACE "\n\n" "\n.\n" license_terms "${CMAKE_MATCH_2}")
string(REPLACE "\n" "\n " license_terms " ${license_terms}")
configure_file(dist/debian-copyright.in debian/copyright @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS NEWS.md dist/debian-changelog.sh)
if(NOT maintainer STREQUAL "")
  execute_process(COMMAND sh dist/debian-changelog.sh NEWS.md ${PROJECT_VERSION} ${maintainer}
                  WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                  OUTPUT_FILE ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog ERROR_VARIABLE error RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${error}")
  endif()
  execute_process(COMMAND gzip -9 -n -f debian/changelog WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                  COMMAND_ERROR_IS_FATAL ANY)
endif()

# What each kind of package carries beside the program (see dist/package-kinds.cmake): the .deb
# Debian's copyright and changelog; the .rpm the license, marked as such, and NEWS.md.
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/debian/copyright ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/licenses/${PROJECT_NAME} COMPONENT rpm
        EXCLUDE_FROM_ALL)
install(FILES NEWS.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT rpm EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB RPM)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_SOURCE_DIR}/dist/package-kinds.cmake)
set(CPACK_PACKAGE_NAME pipedrain)
set(CPACK_PACKAGE_CONTACT "${maintainer}")
set(CPACK_PACKAGE_VENDOR "${maintainer}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION_FILE ${CMAKE_CURRENT_SOURCE_DIR}/dist/package-description.txt)
# cpack writes these characters into the .deb's description as XML entities (&quot; and the like).
file(READ ${CPACK_PACKAGE_DESCRIPTION_FILE} description)
if(description MATCHES "[&<>\"']")
  message(FATAL_ERROR "dist/package-description.txt: cpack garbles the characters & < > \" ' in a .deb")
endif()
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
if(NOT CMAKE_CROSSCOMPILING)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  # Built for another machine (cmake/arm64-toolchain.cmake): named for its architecture, and the
  # .deb's dependencies taken from the C library the cross compiler links against
  # (dist/deb-cross-depends.cmake).
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${PIPEDRAIN_DEBIAN_ARCHITECTURE})
  set(CPACK_RPM_PACKAGE_ARCHITECTURE ${CMAKE_SYSTEM_PROCESSOR})
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libc.so.6 OUTPUT_VARIABLE libc
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  get_filename_component(CPACK_PIPEDRAIN_CROSS_LIBDIR ${libc} DIRECTORY)
  set(CPACK_PIPEDRAIN_PROGRAM ${CMAKE_CURRENT_BINARY_DIR}/pipedrain)
endif()

set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
# For /usr and /etc, where the units, the manual and the logrotate snippet name the files: an .rpm
# installed under another prefix would not run, so it is not made relocatable (which CPack does by
# default, warning of each file outside the prefix, as /etc/logrotate.d/pipedrain).
set(CPACK_PACKAGE_RELOCATABLE OFF)
set(CPACK_RPM_PACKAGE_LICENSE ${PIPEDRAIN_LICENSE})
set(CPACK_RPM_PACKAGE_GROUP "Applications/System")
# The rpm's build time is the epoch, its files' times no later, and its build host a fixed name.
set(CPACK_RPM_SPEC_MORE_DEFINE "%define packager ${maintainer}
%define _buildhost reproducible
%define source_date_epoch_from_changelog 0
%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1")
set(CPACK_RPM_USER_FILELIST
    "%license ${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_DATAROOTDIR}/licenses/${PROJECT_NAME}/LICENSE"
    "%doc ${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}/NEWS.md")
# Directories that the system's own packages own: the rpm owns only its own.
set(system_dirs lib/systemd lib/systemd/system lib/tmpfiles.d lib/sysusers.d ${CMAKE_INSTALL_MANDIR}
    ${CMAKE_INSTALL_MANDIR}/man1 ${CMAKE_INSTALL_DATAROOTDIR}/licenses)
list(TRANSFORM system_dirs PREPEND ${CPACK_PACKAGING_INSTALL_PREFIX}/ OUTPUT_VARIABLE
     CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION)

# The applications' log directory, /var/log/pipedrain/, which the logrotate snippet names: each
# package owns it, 0750 and root's, as the tmpfiles snippet makes it where no package put it (make
# install). Removal leaves it with the logs in it; the .deb's purge removes it (dist/deb/postrm).
# Its mode is not Debian's usual one for a directory, which lintian is told in the .deb itself.
set(log_dir /var/log/pipedrain)
foreach(kind deb rpm)
  install(DIRECTORY DESTINATION ${log_dir} COMPONENT ${kind} EXCLUDE_FROM_ALL
          DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
endforeach()
install(FILES dist/deb/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME pipedrain
        COMPONENT deb EXCLUDE_FROM_ALL)
list(APPEND CPACK_RPM_USER_FILELIST "%dir %attr(0750,root,root) ${log_dir}")
list(APPEND CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /var /var/log)

# Maintainer scripts: the .deb's go in CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA, the .rpm's scriptlets in
# CPACK_RPM_POST_INSTALL_SCRIPT_FILE and its kin, here, before CPack reads the settings.
include(dist/package-scripts.cmake)

include(CPack)
