# One OpenSSL in the process: the 3.5 build made by scripts/setup-deps.sh. Debian's
# libevent_openssl asks for libssl.so.3 by soname, so an RPATH (not RUNPATH, which the
# loader ignores for indirect dependencies) makes it share the same library.
set(ZT_OPENSSL_ROOT "/var/cache/rirozavur/openssl-3.5.7" CACHE PATH "OpenSSL 3.5 installation")
set(OPENSSL_ROOT_DIR ${ZT_OPENSSL_ROOT})
set(OPENSSL_USE_STATIC_LIBS OFF)
find_package(OpenSSL 3.5 REQUIRED)
if(NOT OPENSSL_INCLUDE_DIR MATCHES "^${ZT_OPENSSL_ROOT}")
  message(FATAL_ERROR "OpenSSL found at ${OPENSSL_INCLUDE_DIR}, expected ${ZT_OPENSSL_ROOT}: run scripts/setup-deps.sh")
endif()
set(CMAKE_BUILD_RPATH "${ZT_OPENSSL_ROOT}/lib")
set(CMAKE_INSTALL_RPATH "${ZT_OPENSSL_ROOT}/lib")
add_link_options(-Wl,--disable-new-dtags)
set(ZT_OPENSSL_MODULES_DIR "${ZT_OPENSSL_ROOT}/lib/ossl-modules")
set(ZT_OPENSSL_BIN "${ZT_OPENSSL_ROOT}/bin/openssl")

# The FIPS module's integrity value, written by `openssl fipsinstall` at set-up.
set(ZT_FIPS_MODULE_MAC "")
if(EXISTS "${ZT_OPENSSL_ROOT}/ssl/qvx-fipsmodule.cnf")
  file(STRINGS "${ZT_OPENSSL_ROOT}/ssl/qvx-fipsmodule.cnf" _mac_line REGEX "^[ \t]*module-mac[ \t]*=")
  string(REGEX REPLACE "^[ \t]*module-mac[ \t]*=[ \t]*" "" ZT_FIPS_MODULE_MAC "${_mac_line}")
endif()

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBEVENT REQUIRED IMPORTED_TARGET
  libevent_core>=2.1 libevent_extra>=2.1 libevent_pthreads>=2.1 libevent_openssl>=2.1)
find_package(nlohmann_json 3.11 REQUIRED)
if(ZT_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()

# One static library per subsystem folder; its sources are every .cpp below it.
function(zt_subsystem_library name)
  cmake_parse_arguments(ARG "" "" "PUBLIC_DEPS" ${ARGN})
  file(GLOB_RECURSE _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(_sources)
    add_library(${name} STATIC ${_sources})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${name} INTERFACE ${ARG_PUBLIC_DEPS})
  endif()
endfunction()

# The banner's three source revisions: the last commits of the foundation, the links
# and the router with its shell. Fixed when CMake configures; zeros outside a checkout.
function(zt_source_revision out)
  set(_hash "0000000")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%h --abbrev=7 -- ${ARGN}
                    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                    OUTPUT_VARIABLE _out OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rc)
    if(_rc EQUAL 0 AND _out MATCHES "^[0-9a-f]+$")
      set(_hash "${_out}")
    endif()
  endif()
  set(${out} "${_hash}" PARENT_SCOPE)
endfunction()
zt_source_revision(_rev_shared src/shared src/config)
zt_source_revision(_rev_net src/net)
zt_source_revision(_rev_router src/router src/app src/discovery)
set(ZT_SOURCE_REVISIONS "${_rev_shared}.${_rev_net}.${_rev_router}")
