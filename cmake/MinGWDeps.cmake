# Third-party code for the Windows cross build, which has no Debian packages of its own:
#
# - nlohmann-json, spdlog, fmt and CLI11 are used header-only from the Debian headers. Only their
#   own folders are reached, through a folder of links in the build tree, so no other Linux
#   header can slip into a Windows object. Each gets a small package file, so that the packages'
#   find_package calls work unchanged.
# - SQLite is compiled from the amalgamation that scripts/fetch-sqlite puts in build/deps/sqlite,
#   with the options the item database relies on: write-ahead logging and full thread safety.
enable_language(C)

set(OSKEL_HOST_INCLUDE_DIR /usr/include CACHE PATH "Where the header-only libraries' folders are")
set(OSKEL_SQLITE_DIR "${PROJECT_SOURCE_DIR}/build/deps/sqlite" CACHE PATH
    "Folder holding the SQLite amalgamation (sqlite3.c, sqlite3.h)")

set(_oskel_deps "${CMAKE_BINARY_DIR}/_deps")
set(_oskel_headers "${_oskel_deps}/include")
file(MAKE_DIRECTORY "${_oskel_headers}")
foreach(dir nlohmann spdlog fmt CLI)
  if(NOT EXISTS "${OSKEL_HOST_INCLUDE_DIR}/${dir}")
    message(FATAL_ERROR "${OSKEL_HOST_INCLUDE_DIR}/${dir} is missing: run scripts/deps")
  endif()
  file(CREATE_LINK "${OSKEL_HOST_INCLUDE_DIR}/${dir}" "${_oskel_headers}/${dir}" SYMBOLIC)
endforeach()

# oskel_header_package(PACKAGE TARGET [DEFINITIONS...]): a package file that defines TARGET as
# an interface library over the linked headers.
function(oskel_header_package package target)
  set(dir "${_oskel_deps}/cmake/${package}")
  file(MAKE_DIRECTORY "${dir}")
  string(JOIN ";" defs ${ARGN})
  file(WRITE "${dir}/${package}Config.cmake"
"if(NOT TARGET ${target})
  add_library(${target} INTERFACE IMPORTED)
  set_target_properties(${target} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES \"${_oskel_headers}\"
    INTERFACE_COMPILE_DEFINITIONS \"${defs}\")
endif()
")
  set(${package}_DIR "${dir}" CACHE PATH "" FORCE)
endfunction()

oskel_header_package(nlohmann_json nlohmann_json::nlohmann_json)
oskel_header_package(fmt fmt::fmt FMT_HEADER_ONLY)
oskel_header_package(spdlog spdlog::spdlog FMT_HEADER_ONLY SPDLOG_FMT_EXTERNAL)
oskel_header_package(CLI11 CLI11::CLI11)

if(NOT EXISTS "${OSKEL_SQLITE_DIR}/sqlite3.c")
  message(FATAL_ERROR "No SQLite amalgamation in ${OSKEL_SQLITE_DIR}: run scripts/deps")
endif()
add_library(sqlite3_amalgamation STATIC "${OSKEL_SQLITE_DIR}/sqlite3.c")
target_include_directories(sqlite3_amalgamation SYSTEM PUBLIC "${OSKEL_SQLITE_DIR}")
target_compile_definitions(sqlite3_amalgamation PRIVATE
  SQLITE_THREADSAFE=1 SQLITE_TEMP_STORE=1 SQLITE_SECURE_DELETE
  SQLITE_OMIT_LOAD_EXTENSION SQLITE_USE_URI=1)
# Third-party code: its own warnings are not ours to fix.
target_compile_options(sqlite3_amalgamation PRIVATE -w -O2)
add_library(SQLite::SQLite3 ALIAS sqlite3_amalgamation)
