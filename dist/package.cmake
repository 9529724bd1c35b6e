# The tarball: the static program, its manual and the systemd files, laid out as under /usr.
set(tarball pipedrain-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR})
if(PIPEDRAIN_STATIC)
  add_custom_target(tarball
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${tarball}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${tarball}/bin ${tarball}/share/man/man1 ${tarball}/lib/systemd/system
            ${tarball}/lib/tmpfiles.d ${tarball}/lib/sysusers.d
    COMMAND ${CMAKE_STRIP} -o ${tarball}/bin/pipedrain $<TARGET_FILE:pipedrain-static>
    COMMAND ${CMAKE_COMMAND} -E copy pipedrain.1.gz ${tarball}/share/man/man1/
    COMMAND ${CMAKE_COMMAND} -E copy pipedrain.service ${CMAKE_CURRENT_SOURCE_DIR}/dist/pipedrain.socket
            ${tarball}/lib/systemd/system/
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/dist/pipedrain.tmpfiles ${tarball}/lib/tmpfiles.d/pipedrain.conf
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/dist/pipedrain.sysusers ${tarball}/lib/sysusers.d/pipedrain.conf
    COMMAND ${CMAKE_COMMAND} -E tar czf ${tarball}.tar.gz ${tarball}
    DEPENDS pipedrain-static manual
    VERBATIM)
endif()

set(CPACK_GENERATOR DEB RPM)
set(CPACK_PACKAGE_NAME pipedrain)
set(CPACK_PACKAGE_CONTACT "pipedrain developers <pipedrain@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "copy everything written into the channel /tmp/1_to_1_fifo to standard output")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_LICENSE "unspecified")
set(CPACK_RPM_PACKAGE_GROUP "Applications/System")
# Directories that the system's own packages own.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/lib/systemd /usr/lib/systemd/system /usr/lib/tmpfiles.d
                                                  /usr/lib/sysusers.d)

# Maintainer scripts: the .deb's go in CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA, the .rpm's scriptlets in
# CPACK_RPM_POST_INSTALL_SCRIPT_FILE and its kin, here, before CPack reads the settings.

include(CPack)
