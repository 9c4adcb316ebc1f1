# Debian packages, made by CPack from the install components (cpack -G DEB in a build
# configured with -DCMAKE_INSTALL_PREFIX=/usr; tests/consumer/packages.sh does it):
#   runtime -> libusbbridge0      the shared library
#   dev     -> libusbbridge-dev   header, CMake package, usbbridge.pc, libusbbridge.so
#   tools   -> usbbridge          the tool, usbbridged, its systemd unit, man pages
#   python  -> python3-usbbridge  the Python package (when python/ installs one)
# CPack rather than debian/: the packages come from the same install rules that
# `cmake --install` runs, so what a package holds is what an install holds.
set(USBBRIDGE_DEB_PACKAGES runtime libusbbridge0 dev libusbbridge-dev tools usbbridge
                           python python3-usbbridge)
get_cmake_property(USBBRIDGE_COMPONENTS COMPONENTS)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME usbbridge)
set(CPACK_PACKAGE_VENDOR "the usbbridge authors")
set(CPACK_PACKAGE_CONTACT "the usbbridge authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The tool needs libusbbridge.so.0 of the runtime package: dpkg-shlibdeps finds it in
# the build tree, and the dependency is named below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/library)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(USBBRIDGE_DEB_VERSION ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})

# The Debian changelog, compressed as Debian policy asks, in every package's doc folder.
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/debian/changelog.in
               ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.Debian @ONLY)
execute_process(COMMAND gzip -9nc ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.Debian
                OUTPUT_FILE ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.Debian.gz
                RESULT_VARIABLE USBBRIDGE_GZIP_FAILED)
if(USBBRIDGE_GZIP_FAILED)
    message(FATAL_ERROR "gzip could not compress the Debian changelog")
endif()

set(CPACK_COMPONENTS_ALL "")
while(USBBRIDGE_DEB_PACKAGES)
    list(POP_FRONT USBBRIDGE_DEB_PACKAGES component package)
    if(NOT component IN_LIST USBBRIDGE_COMPONENTS)
        continue()
    endif()
    list(APPEND CPACK_COMPONENTS_ALL ${component})
    string(TOUPPER ${component} COMPONENT)
    set(CPACK_DEBIAN_${COMPONENT}_PACKAGE_NAME ${package})
    # Every package carries the licence in its own doc folder, as Debian expects.
    install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/debian/copyright
                  ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.Debian.gz
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endwhile()

set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)

string(CONCAT CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "Host library for USB debug-bridge boards\n"
    "libusbbridge drives up to eight USB debug-bridge boards through twenty plain C\n"
    "functions: register reads and writes on the target's serial bus, ISP lines, board\n"
    "settings and a transaction log. The boards are served by usbbridged.")

set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libusbbridge0 (= ${USBBRIDGE_DEB_VERSION})")
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)
string(CONCAT CPACK_COMPONENT_DEV_DESCRIPTION
    "Host library for USB debug-bridge boards (development files)\n"
    "The header usbbridge.h, the CMake package usbbridge (usbbridge::usbbridge) and the\n"
    "pkg-config file usbbridge.pc; the companion for I2C transfers and SMBus:\n"
    "usbbridge_i2c.h, libusbbridge_i2c.a, usbbridge::usbbridge_i2c, usbbridge-i2c.pc.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libusbbridge0 (>= ${PROJECT_VERSION}), adduser")
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/debian/postinst ${CMAKE_CURRENT_SOURCE_DIR}/debian/prerm
    ${CMAKE_CURRENT_SOURCE_DIR}/debian/postrm)
string(CONCAT CPACK_COMPONENT_TOOLS_DESCRIPTION
    "USB debug-bridge boards: the usbbridge tool and the usbbridged service\n"
    "usbbridge scans, reads, writes and dumps the target devices behind a board, sends\n"
    "ISP images and changes board settings. usbbridged is the driver service that owns\n"
    "the boards (kernel I2C adapters through i2c-dev, and simulated boards), with its\n"
    "systemd unit.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "libusbbridge0 (>= ${PROJECT_VERSION}), python3")
# The Simulator and the pytest fixtures start usbbridged, which the package usbbridge holds.
set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS "usbbridge (>= ${PROJECT_VERSION})")
# CPack takes the scripts by their Debian names: copies named so, made at configure time.
foreach(script postinst prerm)
    configure_file(${CMAKE_CURRENT_SOURCE_DIR}/debian/python-${script}
                   ${CMAKE_CURRENT_BINARY_DIR}/python-scripts/${script} COPYONLY)
endforeach()
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_BINARY_DIR}/python-scripts/postinst
    ${CMAKE_CURRENT_BINARY_DIR}/python-scripts/prerm)
string(CONCAT CPACK_COMPONENT_PYTHON_DESCRIPTION
    "Host library for USB debug-bridge boards (Python 3)\n"
    "The Python package usbbridge, over libusbbridge.")

include(CPack)
