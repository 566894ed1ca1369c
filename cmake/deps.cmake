# The libraries of the system, shared by the main build and the clang fuzz build.
find_package(Threads REQUIRED)
find_package(Poco REQUIRED COMPONENTS Foundation Net NetSSL Crypto Util)
find_package(nlohmann_json REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(utf8cpp REQUIRED)
find_package(simdjson REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(PCAP REQUIRED IMPORTED_TARGET libpcap)
pkg_check_modules(XLSXWRITER REQUIRED IMPORTED_TARGET xlsxwriter)
# The workbook library's zip library, linked alone: its include folder would shadow <crypt.h>.
find_library(MINIZIP_LIB minizip REQUIRED)
find_path(MINIZIP_INCLUDE_DIR minizip/zip.h REQUIRED)
pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)

# Debian ships SOCI without a CMake config or .pc file.
find_path(SOCI_INCLUDE_DIR soci/soci.h REQUIRED)
foreach(part core sqlite3 mysql)
  find_library(SOCI_${part}_LIB NAMES soci_${part} REQUIRED)
  add_library(soci_${part} UNKNOWN IMPORTED)
  set_target_properties(soci_${part} PROPERTIES IMPORTED_LOCATION "${SOCI_${part}_LIB}"
    INTERFACE_INCLUDE_DIRECTORIES "${SOCI_INCLUDE_DIR}")
endforeach()
target_link_libraries(soci_sqlite3 INTERFACE soci_core SQLite::SQLite3)
target_include_directories(soci_mysql INTERFACE ${MARIADB_INCLUDE_DIRS})
target_link_libraries(soci_mysql INTERFACE soci_core PkgConfig::MARIADB)
target_link_libraries(soci_core INTERFACE ${CMAKE_DL_LIBS})

find_library(CRYPT_LIB crypt REQUIRED)

add_library(rezodazezo_deps INTERFACE)
target_link_libraries(rezodazezo_deps INTERFACE
  Threads::Threads Poco::Foundation Poco::Net Poco::NetSSL Poco::Crypto Poco::Util
  nlohmann_json::nlohmann_json spdlog::spdlog fmt::fmt ZLIB::ZLIB OpenSSL::SSL OpenSSL::Crypto
  soci_core soci_sqlite3 soci_mysql SQLite::SQLite3 PkgConfig::PCAP PkgConfig::XLSXWRITER ${MINIZIP_LIB} utf8cpp
  simdjson::simdjson ${CRYPT_LIB})
