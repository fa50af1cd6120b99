# House warnings, applied to every target of the project through this interface.
add_library(orvexa_warnings INTERFACE)
target_compile_options(orvexa_warnings INTERFACE
  -Wall -Wextra $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local> -Wnon-virtual-dtor -Wcast-align -Wnull-dereference
  $<$<CXX_COMPILER_ID:GNU>:-Wno-psabi>
  # GCC 12 at -O2 reports std::string concatenation as overlapping memcpy
  # (GCC bug 105651), e.g. "x" + std::string in optimised builds.
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-restrict>
  # In optimised builds (the board's) GCC's may-be-uninitialized analysis
  # reports the engaged value of std::optional and std::variant members
  # behind their own checks (GCC bug 80635). Definite uses of uninitialised
  # values (-Wuninitialized) are still reported.
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<NOT:$<CONFIG:Debug>>>:-Wno-maybe-uninitialized>)
