# nlohmann-json for the Windows cross builds: Debian's nlohmann-json3-dev is
# header-only and builds with MinGW, but its headers sit in /usr/include,
# which a MinGW build must not search (glibc's headers are there too). Its
# nlohmann/ folder is copied into the build tree and used from there.
# Found through nlohmann_json_DIR; provides the target find_package gives.
if(NOT TARGET nlohmann_json::nlohmann_json)
  set(NLOHMANN_JSON_HEADERS /usr/include/nlohmann CACHE PATH "nlohmann-json's headers")
  if(NOT EXISTS ${NLOHMANN_JSON_HEADERS}/json.hpp)
    message(FATAL_ERROR "nlohmann-json not found in ${NLOHMANN_JSON_HEADERS} (install nlohmann-json3-dev)")
  endif()
  file(COPY ${NLOHMANN_JSON_HEADERS} DESTINATION ${CMAKE_BINARY_DIR}/nlohmann-json/include)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${CMAKE_BINARY_DIR}/nlohmann-json/include)
endif()
set(nlohmann_json_FOUND TRUE)
