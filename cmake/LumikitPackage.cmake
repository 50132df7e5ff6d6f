# Install rules, the CMake package config and the pkg-config file.
include(CMakePackageConfigHelpers)

# liblumikit finds liblumitext beside itself, wherever the tree is unpacked.
set_target_properties(lumikit lumitext PROPERTIES INSTALL_RPATH "$ORIGIN")

install(TARGETS lumikit lumitext EXPORT lumikitTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT lumikitTargets NAMESPACE lumikit::
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/lumikit)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/lumikitConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/lumikitConfig.cmake
    INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/lumikit)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/lumikitConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/lumikitConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/lumikitConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/lumikit)

# The pkg-config file finds the prefix relative to itself, so an install to any prefix works.
file(RELATIVE_PATH LUMIKIT_PC_TO_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
configure_file(${PROJECT_SOURCE_DIR}/cmake/lumikit.pc.in ${CMAKE_CURRENT_BINARY_DIR}/lumikit.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/lumikit.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
