# The libraries the tool links, chosen for what they cost at start-up: every
# shared library is mapped and relocated by the dynamic loader before main,
# for every sub-command, whether it uses the library or not. So the small
# ones the tool always needs come from their static archives and only the
# libraries nothing else can replace stay shared (libc, and later libzmq for
# the association run only).
#
#   fmt      compiled in (src/third_party): no libfmt.so at run time
#   zlib     libz.a (the trace's CRC-32, the firmware package's inflating)
#   liblzma  liblzma.a (the trace's compressed samples)
#   libmd    libmd.a: SHA-256 of the network identifier; a digest library
#            made for it, where OpenSSL's libcrypto costs most of a
#            millisecond to load
#   minizip  libminizip.a: the firmware package's ZIP reader, zlib's own
#            (libzip also pulls in libbz2 and libcrypto)
# Debian ships each as a static archive for the host and for armhf.

find_package(fmt REQUIRED)
# fmt's headers as the shared library's users see them (not the header-only
# form, which compiles the implementation into every source that formats),
# with the implementation compiled once here.
add_library(orvexa_fmt STATIC ${CMAKE_CURRENT_LIST_DIR}/../src/third_party/fmt_compiled.cpp)
target_include_directories(orvexa_fmt SYSTEM PUBLIC
  $<TARGET_PROPERTY:fmt::fmt-header-only,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_features(orvexa_fmt PUBLIC cxx_std_20)
add_library(orvexa::fmt ALIAS orvexa_fmt)

set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)

find_library(LIBLZMA_LIBRARY NAMES liblzma.a lzma)
find_package(LibLZMA REQUIRED)
# The static archive's multi-threaded coder needs the thread library.
set_property(TARGET LibLZMA::LibLZMA APPEND PROPERTY INTERFACE_LINK_LIBRARIES Threads::Threads)

find_path(ORVEXA_LIBMD_INCLUDE_DIR sha2.h)
find_library(ORVEXA_LIBMD_LIBRARY NAMES libmd.a md)
if(NOT ORVEXA_LIBMD_INCLUDE_DIR OR NOT ORVEXA_LIBMD_LIBRARY)
  message(FATAL_ERROR "libmd not found (Debian: libmd-dev)")
endif()
add_library(orvexa::md UNKNOWN IMPORTED)
set_target_properties(orvexa::md PROPERTIES
  IMPORTED_LOCATION "${ORVEXA_LIBMD_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${ORVEXA_LIBMD_INCLUDE_DIR}")

find_path(ORVEXA_MINIZIP_INCLUDE_DIR unzip.h PATH_SUFFIXES minizip)
find_library(ORVEXA_MINIZIP_LIBRARY NAMES libminizip.a minizip)
if(NOT ORVEXA_MINIZIP_INCLUDE_DIR OR NOT ORVEXA_MINIZIP_LIBRARY)
  message(FATAL_ERROR "minizip not found (Debian: libminizip-dev)")
endif()
add_library(orvexa::minizip UNKNOWN IMPORTED)
set_target_properties(orvexa::minizip PROPERTIES
  IMPORTED_LOCATION "${ORVEXA_MINIZIP_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${ORVEXA_MINIZIP_INCLUDE_DIR}"
  INTERFACE_LINK_LIBRARIES ZLIB::ZLIB)
