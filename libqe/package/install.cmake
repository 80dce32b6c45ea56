# Installs libqe for other projects: the archive and its headers, a CMake
# package exporting libqe::qe, and a pkg-config file, all in the install
# component libqe-dev. The pkg-config file lies beside the archive and the
# CMake package under it, so both follow a multiarch library folder.
include(CMakePackageConfigHelpers)

set(libqe_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/libqe)
set(libqe_header_dir ${CMAKE_INSTALL_INCLUDEDIR}/libqe)

install(TARGETS qe EXPORT libqeTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT libqe-dev
        FILE_SET HEADERS DESTINATION ${libqe_header_dir} COMPONENT libqe-dev)
velnor_strip_installed(COMPONENT libqe-dev ARCHIVE FILES ${CMAKE_INSTALL_LIBDIR}/libqe.a)
install(EXPORT libqeTargets NAMESPACE libqe:: DESTINATION ${libqe_cmake_dir}
        COMPONENT libqe-dev)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/libqeConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/libqeConfig.cmake
                              INSTALL_DESTINATION ${libqe_cmake_dir})
# A new major version is free to change the printer's rules.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/libqeConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/libqeConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/libqeConfigVersion.cmake
        DESTINATION ${libqe_cmake_dir} COMPONENT libqe-dev)

# The .pc file finds the prefix from its own place, so that it stays right
# under `cmake --install --prefix` and inside the .deb.
file(RELATIVE_PATH libqe_pc_to_prefix /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" libqe_pc_to_prefix ${libqe_pc_to_prefix})
configure_file(${CMAKE_CURRENT_LIST_DIR}/libqe.pc.in ${CMAKE_CURRENT_BINARY_DIR}/libqe.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/libqe.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT libqe-dev)
