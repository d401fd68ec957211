# Install rules: the shared library, its C++ headers and the C declarations (in include/qir7311, the
# directory the library's include interface names), a pkg-config file for C and
# C++ builds without CMake, and a CMake package (qir7311::qir7311;
# qir7311::qir7311_acquisition and qir7311::qir7311_camera, the C++ API, beside it).
#   cmake --install BUILD [--prefix /usr]        (DESTDIR=... for a staging tree)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QIR7311_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/qir7311)

install(TARGETS qir7311 EXPORT qir7311Targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES headers/QIR7311_API.h headers/QIR7311_I2C_Driver.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qir7311)
# C programs use the flat entry points, declared in the same plain file the
# Python package hands to cffi (include <stdint.h> first).
install(FILES python/qir7311/qir7311.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qir7311)

install(EXPORT qir7311Targets NAMESPACE qir7311:: DESTINATION ${QIR7311_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/qir7311Config.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/qir7311Config.cmake INSTALL_DESTINATION ${QIR7311_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/qir7311ConfigVersion.cmake
    COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/qir7311Config.cmake ${CMAKE_CURRENT_BINARY_DIR}/qir7311ConfigVersion.cmake
        DESTINATION ${QIR7311_INSTALL_CMAKEDIR})

# The pkg-config file finds the prefix from its own place (pcfiledir), so it
# stays right when `cmake --install --prefix` or DESTDIR moves the tree.
file(RELATIVE_PATH QIR7311_PC_TO_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" QIR7311_PC_TO_PREFIX "${QIR7311_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/qir7311.pc.in ${CMAKE_CURRENT_BINARY_DIR}/qir7311.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/qir7311.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
# The C++ API (camera/): #include <qir7311/camera.hpp>, the library beside.
configure_file(${CMAKE_CURRENT_LIST_DIR}/qir7311-camera.pc.in ${CMAKE_CURRENT_BINARY_DIR}/qir7311-camera.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/qir7311-camera.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
