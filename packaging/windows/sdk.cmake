# The Windows SDK: usbbridge.dll (stripped), usbbridge.dll.debug and usbbridge.exe in bin/<arch>,
# libusbbridge.dll.a, usbbridge.lib and usbbridge.def in lib/<arch>, the header in
# include/, README and licence in doc/, and README.txt (what is where, linking,
# loading, the tool) at the top. packaging/windows/make-sdk.sh zips one or more builds
# into usbbridge-<version>-windows-sdk.zip.
configure_file(${CMAKE_CURRENT_LIST_DIR}/README.txt ${PROJECT_BINARY_DIR}/packaging/README.txt
               @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/README.txt DESTINATION . COMPONENT dev)
install(FILES $<TARGET_FILE:usbbridge>.debug DESTINATION ${USBBRIDGE_BIN_DIR} COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/library/usbbridge.def DESTINATION ${USBBRIDGE_LIB_DIR}
        COMPONENT dev)
if(TARGET usbbridge_msvc_import_library)
    install(FILES ${PROJECT_BINARY_DIR}/library/usbbridge.lib DESTINATION ${USBBRIDGE_LIB_DIR}
            COMPONENT dev)
endif()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME usbbridge)
set(CPACK_PACKAGE_VENDOR "the usbbridge authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME usbbridge-${PROJECT_VERSION}-windows-sdk)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
include(CPack)
