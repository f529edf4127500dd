# The updater's built-in server addresses. They are compiled in and the program reads no
# other setting for them. The defaults point at 127.0.0.1, on ports derived from the build
# folder, so that two build folders tested one after another or side by side never share a
# port (or, for the banner, an address); the tests that serve them hold the CTest resource
# lock KV_PORTS_LOCK.
string(MD5 _kv_build_hash "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${_kv_build_hash}" 0 4 _kv_hash_hex)
math(EXPR _kv_port_base "20000 + ((0x${_kv_hash_hex} % 4000) * 2)")  # below the ephemeral range
math(EXPR _kv_port_download "${_kv_port_base} + 1")

set(KV_VERSION_SERVER_PORT ${_kv_port_base} CACHE STRING "Port of the default version server URL")
set(KV_DOWNLOAD_PORT ${_kv_port_download} CACHE STRING "Port of the default download area URL")
set(KV_VERSION_SERVER_URL "http://127.0.0.1:${KV_VERSION_SERVER_PORT}/kv3-client-2"
    CACHE STRING "Version server URL (its path must be /kv3-client-2)")
set(KV_CHANNEL_URL "http://127.0.0.1:${KV_DOWNLOAD_PORT}/updater-images/client/"
    CACHE STRING "Download area of the stable and beta channels (ends in /updater-images/client/)")
# The banner server's UDP port 2009 is fixed by its protocol, so each build folder gets a
# loopback address of its own instead: 127.a.b.c, derived like the ports.
string(SUBSTRING "${_kv_build_hash}" 4 2 _kv_hash_a)
string(SUBSTRING "${_kv_build_hash}" 6 2 _kv_hash_b)
string(SUBSTRING "${_kv_build_hash}" 8 2 _kv_hash_c)
math(EXPR _kv_banner_a "1 + (0x${_kv_hash_a} % 254)")
math(EXPR _kv_banner_b "0x${_kv_hash_b}")
math(EXPR _kv_banner_c "1 + (0x${_kv_hash_c} % 254)")
# Build folders configured before the address was derived hold the old default; take it out.
get_property(_kv_banner_help CACHE KV_BANNER_SERVER_HOST PROPERTY HELPSTRING)
if(_kv_banner_help STREQUAL "Host of the banner server (UDP port 2009)")
  unset(KV_BANNER_SERVER_HOST CACHE)
endif()
set(KV_BANNER_SERVER_HOST "127.${_kv_banner_a}.${_kv_banner_b}.${_kv_banner_c}" CACHE STRING
    "Host of the banner server (UDP port 2009), by default a loopback address of the build folder")
set(KV_PORTS_LOCK kv_builtin_ports)

# The program that starts an application bundle. On macOS that is the system's own; elsewhere
# it is the project's stand-in (src/launcher), which the build puts at this path.
if(APPLE)
  set(_kv_launcher_default "/usr/bin/open")
else()
  set(_kv_launcher_default "${CMAKE_BINARY_DIR}/src/kv_open")
endif()
set(KV_LAUNCHER "${_kv_launcher_default}" CACHE FILEPATH "Program that starts an application bundle")

set(KV_GENERATED_INCLUDE_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/kv_addresses.h.in ${KV_GENERATED_INCLUDE_DIR}/kv_addresses.h @ONLY)
