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

# The test command builds with every warning an error, so that a new one
# fails it; off by default, so that a newer compiler's new warnings do not
# stop a user's build. Applies to every source the project compiles.
option(ORVEXA_WERROR "Treat compiler warnings as errors" OFF)
if(ORVEXA_WERROR)
  add_compile_options(-Werror)
endif()
