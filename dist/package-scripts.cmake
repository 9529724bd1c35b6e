# SPDX-License-Identifier: BSD-2-Clause
# The packages set themselves up on install and tear down on removal, as the distributions' own
# helpers would for a package with units, a sysusers and a tmpfiles snippet: dist/deb/ holds the
# .deb's maintainer scripts, dist/rpm/ the .rpm's scriptlets. The logrotate snippet is a
# configuration file in both.
set(logrotate_file ${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d/pipedrain)

# dh_installsysusers makes a package with a sysusers snippet depend on one of these.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "systemd | systemd-standalone-sysusers | systemd-sysusers")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS logrotate)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/debian/conffiles "${logrotate_file}\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/dist/deb/postinst ${CMAKE_CURRENT_SOURCE_DIR}/dist/deb/prerm
    ${CMAKE_CURRENT_SOURCE_DIR}/dist/deb/postrm ${CMAKE_CURRENT_BINARY_DIR}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The rpm's %pre makes the user from the snippet itself, before the snippet is installed.
file(STRINGS dist/pipedrain.sysusers PIPEDRAIN_SYSUSERS REGEX "^[^#]")
list(JOIN PIPEDRAIN_SYSUSERS "\n" PIPEDRAIN_SYSUSERS)
set(PIPEDRAIN_SYSUSERS_FILE ${CMAKE_INSTALL_PREFIX}/lib/sysusers.d/pipedrain.conf)
configure_file(dist/rpm/pre.sh rpm/pre.sh @ONLY)
set(CPACK_RPM_PRE_INSTALL_SCRIPT_FILE ${CMAKE_CURRENT_BINARY_DIR}/rpm/pre.sh)
set(CPACK_RPM_POST_INSTALL_SCRIPT_FILE ${CMAKE_CURRENT_SOURCE_DIR}/dist/rpm/post.sh)
set(CPACK_RPM_PRE_UNINSTALL_SCRIPT_FILE ${CMAKE_CURRENT_SOURCE_DIR}/dist/rpm/preun.sh)
set(CPACK_RPM_POST_UNINSTALL_SCRIPT_FILE ${CMAKE_CURRENT_SOURCE_DIR}/dist/rpm/postun.sh)
# %{?systemd_requires}, and systemd-sysusers for %pre.
set(CPACK_RPM_PACKAGE_REQUIRES_PRE systemd)
set(CPACK_RPM_PACKAGE_REQUIRES_POST systemd)
set(CPACK_RPM_PACKAGE_REQUIRES_PREUN systemd)
set(CPACK_RPM_PACKAGE_REQUIRES_POSTUN systemd)
set(CPACK_RPM_PACKAGE_REQUIRES logrotate)
list(APPEND CPACK_RPM_USER_FILELIST "%config(noreplace) ${logrotate_file}")
list(APPEND CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d)
