# `cpack -G DEB` in a build folder makes two Debian packages, one per install
# component: velnor (velnor-server and velnor-client with their manual pages)
# and libqe-dev (libqe.a, its headers, CMake package, pkg-config file and
# qe_printf(3)).
# Configured with CMAKE_INSTALL_PREFIX=/usr, as the package preset is, the
# library lies in the multiarch folder usr/lib/<triplet>/.

# The packager's name and address; the default's domain is reserved and reaches
# nobody.
set(VELNOR_PACKAGE_MAINTAINER "the velnor developers <velnor@velnor.invalid>" CACHE STRING
    "Maintainer field of the Debian packages: the packager's name and mail address")

set(CPACK_PACKAGE_NAME velnor)
set(CPACK_PACKAGE_VENDOR "the velnor developers")
set(CPACK_PACKAGE_CONTACT ${VELNOR_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VELNOR_PACKAGE_MAINTAINER})
# Each package's summary is the first line of its own description.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL velnor libqe-dev)

set(CPACK_DEBIAN_VELNOR_PACKAGE_NAME velnor)
set(CPACK_DEBIAN_VELNOR_PACKAGE_SECTION utils)
# Depends is worked out from the shared libraries that the programs link.
set(CPACK_DEBIAN_VELNOR_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_VELNOR_DESCRIPTION
    "text from one process to another over signals
velnor-server prints its process id and then every message that it
receives, one per line; velnor-client sends it one message, or each line of
its standard input.
Between the two a message goes queued, up to three bytes per real-time
signal, so UTF-8 text arrives unchanged; any sender may also use the 7-bit
wire, one bit per SIGUSR1 or SIGUSR2.")

set(CPACK_DEBIAN_LIBQE-DEV_PACKAGE_NAME libqe-dev)
set(CPACK_DEBIAN_LIBQE-DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_LIBQE-DEV_PACKAGE_SUGGESTS velnor)
set(CPACK_DEBIAN_LIBQE-DEV_DESCRIPTION
    "heap-string primitives and a one-write-per-byte printer (static)
libqe is a small static C++ library of memory, text, number and
base-conversion primitives over heap strings, and qe_printf, a formatted
printer that writes every byte with a write call of its own, so nothing is
held back in a buffer. The programs of velnor are built on it.
.
This package holds the archive, its headers, a CMake package (the target
libqe::qe), a pkg-config file and the manual page qe_printf(3).")

include(CPack)
