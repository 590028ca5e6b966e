# What `cmake --install` puts where, and the packages CPack makes of it:
# on Linux the Debian package, on Windows the zip with both architectures.
#   cpack --preset deb | windows-zip   (make package runs both)

set(FLASH_TOOL_PACKAGE_NAME flash-tool)
set(CPACK_PACKAGE_NAME ${FLASH_TOOL_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The flash-tool developers")
set(CPACK_PACKAGE_CONTACT "flash-tool developers <flash-tool@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware writer for USB touch controllers")
set(CPACK_PACKAGE_DESCRIPTION
  "flash-tool writes new firmware into the maker's USB touch controllers, reads\n"
  "diagnostic information from them and restarts them. It reaches a controller\n"
  "through USB DFU 1.1, a vendor report protocol in HID feature reports, or\n"
  "TQP, a framed protocol in the same reports. It is a console program for\n"
  "technicians and factory station scripts.")
string(CONCAT CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

if(WIN32)
  # --- the zip: x64\ and x86\flash-tool.exe beside the documents ------------
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(FLASH_TOOL_EXE_DIR x64)
  else()
    set(FLASH_TOOL_EXE_DIR x86)
  endif()
  if(TARGET flash-tool)
    install(TARGETS flash-tool RUNTIME DESTINATION ${FLASH_TOOL_EXE_DIR} COMPONENT program)
  endif()
  install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION .)
  install(FILES ${CMAKE_SOURCE_DIR}/docs/windows.md DESTINATION docs)
  # A line's control software: --json and its schema.
  install(FILES ${CMAKE_SOURCE_DIR}/docs/station.md ${CMAKE_SOURCE_DIR}/docs/flash-tool-json.schema.json DESTINATION docs)
  # Binds WinUSB to the controller's DFU interface, one file for both
  # architectures.
  if(EXISTS ${CMAKE_SOURCE_DIR}/platform/win32/flash-tool.inf)
    install(FILES ${CMAKE_SOURCE_DIR}/platform/win32/flash-tool.inf DESTINATION .)
  endif()

  # A build for the other architecture adds its flash-tool.exe, and nothing
  # else, to this build's zip. It must be built before cpack runs.
  set(FLASH_TOOL_PACKAGE_OTHER_BUILD "" CACHE PATH
    "Windows build of the other architecture whose flash-tool.exe goes into this build's zip")
  set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};ALL;/")
  if(FLASH_TOOL_PACKAGE_OTHER_BUILD)
    list(APPEND CPACK_INSTALL_CMAKE_PROJECTS "${FLASH_TOOL_PACKAGE_OTHER_BUILD};${PROJECT_NAME};program;/")
  endif()
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME ${FLASH_TOOL_PACKAGE_NAME}-${PROJECT_VERSION}-windows)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  # --- Linux: the program, its manual page, its documents -------------------
  # Debian's names; with another prefix than /usr the same layout below it.
  set(FLASH_TOOL_DOC_DIR share/doc/${FLASH_TOOL_PACKAGE_NAME})
  if(TARGET flash-tool)
    install(TARGETS flash-tool RUNTIME DESTINATION bin)
  endif()

  # Dates in the manual page and the changelog: the day of the build, or
  # SOURCE_DATE_EPOCH's for a reproducible one.
  string(TIMESTAMP FLASH_TOOL_MAN_DATE "%Y-%m-%d" UTC)
  string(TIMESTAMP FLASH_TOOL_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CPACK_PACKAGE_CONTACT})

  set(FLASH_TOOL_GENERATED ${CMAKE_BINARY_DIR}/package)
  configure_file(${CMAKE_SOURCE_DIR}/docs/flash-tool.1.in ${FLASH_TOOL_GENERATED}/flash-tool.1 @ONLY)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/deb/changelog.in ${FLASH_TOOL_GENERATED}/changelog @ONLY)

  # The licence in Debian's machine-readable copyright format: continuation
  # lines indented by one space, an empty line written as " .".
  file(READ ${CMAKE_SOURCE_DIR}/LICENSE FLASH_TOOL_LICENSE)
  string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" FLASH_TOOL_COPYRIGHT_LINE "${FLASH_TOOL_LICENSE}")
  set(FLASH_TOOL_COPYRIGHT_HOLDER "${CMAKE_MATCH_1}")
  string(REGEX REPLACE "^.*Copyright \\(c\\) [^\n]*\n\n" "" FLASH_TOOL_LICENSE "${FLASH_TOOL_LICENSE}")
  string(STRIP "${FLASH_TOOL_LICENSE}" FLASH_TOOL_LICENSE)
  string(REPLACE "\n" "\n " FLASH_TOOL_LICENSE "${FLASH_TOOL_LICENSE}")
  string(REPLACE "\n \n" "\n .\n" FLASH_TOOL_LICENSE "${FLASH_TOOL_LICENSE}")
  string(CONCAT FLASH_TOOL_COPYRIGHT
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
    "Upstream-Name: ${FLASH_TOOL_PACKAGE_NAME}\n\n"
    "Files: *\nCopyright: ${FLASH_TOOL_COPYRIGHT_HOLDER}\nLicense: MIT\n ${FLASH_TOOL_LICENSE}\n")
  file(CONFIGURE OUTPUT ${FLASH_TOOL_GENERATED}/copyright CONTENT "${FLASH_TOOL_COPYRIGHT}" @ONLY)

  # Debian wants both compressed, with no name or time stamp inside.
  foreach(f flash-tool.1 changelog)
    add_custom_command(OUTPUT ${FLASH_TOOL_GENERATED}/${f}.gz
      COMMAND gzip -9 -n -k -f ${FLASH_TOOL_GENERATED}/${f}
      DEPENDS ${FLASH_TOOL_GENERATED}/${f}
      VERBATIM)
  endforeach()
  add_custom_target(package_documents ALL
    DEPENDS ${FLASH_TOOL_GENERATED}/flash-tool.1.gz ${FLASH_TOOL_GENERATED}/changelog.gz)

  install(FILES ${FLASH_TOOL_GENERATED}/flash-tool.1.gz DESTINATION share/man/man1)
  install(FILES ${CMAKE_SOURCE_DIR}/README.md ${FLASH_TOOL_GENERATED}/copyright
    ${FLASH_TOOL_GENERATED}/changelog.gz DESTINATION ${FLASH_TOOL_DOC_DIR})
  file(GLOB FLASH_TOOL_DOCS ${CMAKE_SOURCE_DIR}/docs/*.md)
  install(FILES ${FLASH_TOOL_DOCS} ${CMAKE_SOURCE_DIR}/docs/flash-tool-json.schema.json
    DESTINATION ${FLASH_TOOL_DOC_DIR}/docs)

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Depends: from the libraries the program links (libusb, the C++ runtime).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/cmake/deb/postinst ${CMAKE_SOURCE_DIR}/cmake/deb/postrm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()

include(CPack)
