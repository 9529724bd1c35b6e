# SPDX-License-Identifier: BSD-2-Clause
# Read by cpack for a .deb built for another architecture: its dependencies, as dpkg-shlibdeps
# finds them for the program from the C library the cross compiler links against (Debian's
# libc6-arm64-cross and its kin), whose package data names each library's package with the
# target's architecture (libc6:arm64). In a package of that architecture the plain name says the
# same, and is what Debian's own packages write. dpkg-shlibdeps cannot do without a debian/control.
set(work ${CPACK_TOPLEVEL_DIRECTORY}/shlibdeps)
file(MAKE_DIRECTORY ${work}/debian)
file(WRITE ${work}/debian/control "")
execute_process(COMMAND dpkg-shlibdeps -l${CPACK_PIPEDRAIN_CROSS_LIBDIR} -O ${CPACK_PIPEDRAIN_PROGRAM}
                WORKING_DIRECTORY ${work} OUTPUT_VARIABLE depends ERROR_VARIABLE error RESULT_VARIABLE failed
                OUTPUT_STRIP_TRAILING_WHITESPACE)
file(REMOVE_RECURSE ${work})
if(failed OR NOT depends MATCHES "^shlibs:Depends=")
  message(FATAL_ERROR "dpkg-shlibdeps on ${CPACK_PIPEDRAIN_PROGRAM}: ${error}")
endif()
string(REGEX REPLACE "^shlibs:Depends=" "" depends "${depends}")
string(REPLACE ":${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}" "" depends "${depends}")
# First, as CPack's own dpkg-shlibdeps puts them in a native build.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${depends}, ${CPACK_DEBIAN_PACKAGE_DEPENDS}")
