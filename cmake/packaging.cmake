# `cpack -G DEB` in a build folder: one package with the programs, the library
# for other projects and the manual pages.
set(CPACK_PACKAGE_NAME velnor)
set(CPACK_PACKAGE_VENDOR "velnor developers")
set(CPACK_PACKAGE_CONTACT "velnor developers <velnor@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "text from one process to another over SIGUSR1 and SIGUSR2")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "server prints its process id and then every message that it receives, one
per line; client sends it one message, one bit per signal, each signal sent
only once the server has taken the one before.

Also holds libqe, the static support library that both are built on:
memory, text, number and base-conversion primitives over heap strings, and
qe_printf, a formatted printer that writes every byte with a write call of
its own. It comes with its headers, a CMake package (libqe::qe) and a
pkg-config file.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Depends is worked out from the shared libraries that the programs link.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
include(CPack)
