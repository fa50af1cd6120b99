# House warnings, applied to every target of the project through this interface.
add_library(orvexa_warnings INTERFACE)
target_compile_options(orvexa_warnings INTERFACE
  -Wall -Wextra -Wshadow=local -Wnon-virtual-dtor -Wcast-align -Wnull-dereference
  $<$<CXX_COMPILER_ID:GNU>:-Wno-psabi>)
