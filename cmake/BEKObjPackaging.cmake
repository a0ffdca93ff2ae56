# Debian packages, one per install component:
#   libbekobj1     "runtime": libBEKObj.so.1 (the SONAME link) and the library
#   libbekobj-dev  "dev":     bekobj.h, libBEKObj.so, the CMake package and
#                             bekobj.pc; depends on libbekobj1 of this version
#   bekobj-tools   "tools":   every program installed with COMPONENT tools
# Built with `cpack -G DEB` in a build directory (or the `package` target);
# the files land in <build>/packages. Dependencies on system libraries come
# from dpkg-shlibdeps; the programs' dependency on libbekobj1 comes from the
# shlibs file of the runtime package, which dpkg-shlibdeps reads from the
# runtime package's staging directory (see BEKObjCPackOptions.cmake.in).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME bekobj)
set(CPACK_PACKAGE_VENDOR "BEKObj developers")
set(CPACK_PACKAGE_CONTACT "BEKObj developers <bekobj@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES OFF)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS OFF)

set(BEK_DEB_RUNTIME_NAME libbekobj${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${BEK_DEB_RUNTIME_NAME})
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "BEKObj request engine: the shared library libBEKObj.so.${PROJECT_VERSION_MAJOR}")
# A shlibs file, so that programs linked against the library (ours and
# others') get their dependency on this package from dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libbekobj-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "BEKObj request engine: header, CMake package and pkg-config file for hosts")
# The dev package holds no binary; it needs the library it links to.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
    "${BEK_DEB_RUNTIME_NAME} (= ${PROJECT_VERSION})")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME bekobj-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "BEKObj request engine: the command-line host bek and the reference back-end bek-server")

# Evaluated by cpack itself, where the staging directories are known.
configure_file(${CMAKE_CURRENT_LIST_DIR}/BEKObjCPackOptions.cmake.in
               ${CMAKE_BINARY_DIR}/BEKObjCPackOptions.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/BEKObjCPackOptions.cmake)

include(CPack)
