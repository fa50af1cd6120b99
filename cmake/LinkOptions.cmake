# How orvexa-cli itself is linked, for a cheap start on the board.
#
# - Every function and object in a section of its own and unused sections
#   dropped at link time (about a third smaller).
# - Where the C library supports it, a static position-independent program
#   (-static-pie): nothing is loaded or looked up at start, so a run costs
#   about what an empty program costs, and the program still lands at a
#   random address. Its relative relocations are packed
#   (-z pack-relative-relocs: about 115 KiB less to read at start). The
#   unwinder finds the frame tables through the program header here, so the
#   first exception thrown costs no more than in a dynamic program (a plain
#   -static start registers the tables, and the first throw then sorts them
#   all). Only orvexa-cli is linked this way: everything it needs is a
#   static archive; the do-slac companion loads libzmq and stays dynamic.
# - Otherwise (a C library without static-pie start files, as Debian's armhf
#   one): libstdc++ and libgcc linked in, libc and libm shared; --as-needed,
#   so a shared library that the tool's code does not call is not recorded.
# - Not with sanitizers, whose runtimes replace parts of the C and C++
#   runtimes and must be shared.
#
# orvexa_lean_link(<target>) applies the link side; the compile side applies
# to every target (add_compile_options before the subsystems are defined).
# The objects are position-independent because the compilers build PIE
# code by default (Debian's do); the check below links such an object.

include(CheckCXXSourceCompiles)

option(ORVEXA_STATIC_RUNTIME "Link the runtime statically into orvexa-cli" ON)

add_compile_options(-ffunction-sections -fdata-sections)

set(ORVEXA_STATIC_PIE_FLAGS -static-pie -Wl,-z,pack-relative-relocs)
if(ORVEXA_STATIC_RUNTIME AND NOT ORVEXA_SANITIZE)
  set(CMAKE_REQUIRED_LINK_OPTIONS ${ORVEXA_STATIC_PIE_FLAGS})
  set(CMAKE_REQUIRED_QUIET ON)
  check_cxx_source_compiles([[
#include <stdexcept>
int main(int argc, char**) {
  try { if (argc > 5) throw std::runtime_error("x"); } catch (const std::exception&) { return 1; }
  return 0;
}]] ORVEXA_HAVE_STATIC_PIE)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  unset(CMAKE_REQUIRED_QUIET)
endif()

function(orvexa_lean_link target)
  target_link_options(${target} PRIVATE -Wl,--gc-sections)
  if(NOT ORVEXA_STATIC_RUNTIME OR ORVEXA_SANITIZE)
    target_link_options(${target} PRIVATE -Wl,--as-needed)
  elseif(ORVEXA_HAVE_STATIC_PIE)
    target_link_options(${target} PRIVATE ${ORVEXA_STATIC_PIE_FLAGS})
  else()
    target_link_options(${target} PRIVATE -Wl,--as-needed -static-libstdc++ -static-libgcc)
  endif()
endfunction()
