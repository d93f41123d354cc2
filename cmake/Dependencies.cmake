find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(simdjson REQUIRED)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(OPENSSL REQUIRED IMPORTED_TARGET openssl)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)

add_library(pelko_deps INTERFACE)
# simdjson turns on assertion-style development checks in builds without NDEBUG, and they
# abort on input nested deeper than the parser's limit, which release builds reject as an
# error. Debug and sanitizer builds must test the behaviour that ships.
target_compile_definitions(pelko_deps INTERFACE SIMDJSON_DEVELOPMENT_CHECKS=0)
if(WIN32)
  # The static libraries scripts/build-windows.sh builds: their private link lines (the
  # Windows system libraries curl and OpenSSL need) come along, in dependency order.
  target_link_libraries(pelko_deps INTERFACE fmt::fmt simdjson::simdjson)
  foreach(dep CURL OPENSSL RE2 ZLIB LIBDEFLATE)
    target_include_directories(pelko_deps INTERFACE ${${dep}_STATIC_INCLUDE_DIRS})
    target_compile_options(pelko_deps INTERFACE ${${dep}_STATIC_CFLAGS_OTHER})
    target_link_libraries(pelko_deps INTERFACE ${${dep}_STATIC_LDFLAGS})
  endforeach()
  target_link_libraries(pelko_deps INTERFACE Threads::Threads ws2_32 crypt32 bcrypt)
else()
  target_link_libraries(pelko_deps INTERFACE
    fmt::fmt simdjson::simdjson
    PkgConfig::CURL PkgConfig::OPENSSL PkgConfig::RE2 PkgConfig::ZLIB PkgConfig::LIBDEFLATE
    Threads::Threads)
endif()
