# Debian packages, one per install component:
#   libbekobj1     "runtime": libBEKObj.so.1 (the SONAME link) and the
#                             library, stripped; creates /var/log/bekobj (the
#                             log directory of root's hosts), which a purge
#                             removes
#   libbekobj-dev  "dev":     bekobj.h, libBEKObj.so, the CMake package,
#                             bekobj.pc and the host documentation (requests,
#                             examples, settings); depends on libbekobj1 of
#                             this version
#   bekobj-tools   "tools":   every program installed with COMPONENT tools
#                             (bek, bek-server, bekobj-host with its policy
#                             file, README and Python client), stripped
# and beside the two packages with programs their debug symbols,
# libbekobj1-dbgsym and bekobj-tools-dbgsym (.ddeb files, the symbols under
# /usr/lib/debug/.build-id, found by gdb through the build id). They need a
# build with debug information (RelWithDebInfo, as the release preset).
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
# Not CPACK_STRIP_FILES: that would strip before the debug symbols are
# taken out. The debug-symbol packages strip the shipped files themselves.
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEBIAN_RUNTIME_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_TOOLS_DEBUGINFO_PACKAGE ON)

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
# Maintainer scripts: /var/log/bekobj is made on installation and removed,
# with the logs in it, on purge. Scripts of our own replace the ldconfig
# calls cpack would write, so the ldconfig trigger is named here.
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/postinst
               ${CMAKE_BINARY_DIR}/debian/runtime/postinst COPYONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/postrm
               ${CMAKE_BINARY_DIR}/debian/runtime/postrm COPYONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/triggers
               ${CMAKE_BINARY_DIR}/debian/runtime/triggers COPYONLY)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    ${CMAKE_BINARY_DIR}/debian/runtime/postinst
    ${CMAKE_BINARY_DIR}/debian/runtime/postrm
    ${CMAKE_BINARY_DIR}/debian/runtime/triggers)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libbekobj-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "BEKObj request engine: header, CMake package and pkg-config file for hosts
The header bekobj.h with the C++ facade and the plain C entry points, the
unversioned libBEKObj.so link, find_package(BEKObj) files and bekobj.pc,
and under /usr/share/doc/libbekobj-dev the request reference
(requests.md), example hosts in C++ (example_host.cc) and Python
(bekobj_ctypes.py) and the example settings file (bekobj.toml).")
# The dev package holds no binary; it needs the library it links to.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
    "${BEK_DEB_RUNTIME_NAME} (= ${PROJECT_VERSION})")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME bekobj-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "BEKObj request engine: command-line host, D-Bus host and reference back-end
bek runs requests from the command line; bek-server is the reference
back-end for demos and tests on loopback; bekobj-host offers the engine on
the session or system bus as BEKObj.Application, with its system-bus policy
file, its README and a Python client under /usr/share/doc.")
# The host's Python client uses jeepney; the host needs a bus to serve on.
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS "python3-jeepney, dbus")

# Evaluated by cpack itself, where the staging directories are known.
configure_file(${CMAKE_CURRENT_LIST_DIR}/BEKObjCPackOptions.cmake.in
               ${CMAKE_BINARY_DIR}/BEKObjCPackOptions.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/BEKObjCPackOptions.cmake)

include(CPack)
