# How orvexa-cli itself is linked, for a cheap start on the board.
#
# - Every function and object in a section of its own and unused sections
#   dropped at link time (about a third smaller).
# - --as-needed: a shared library that the tool's code does not call is not
#   recorded, so a library carried along by a subsystem's target (the
#   application bus brings libzmq) costs nothing until code that uses it is
#   linked in.
# - libstdc++ and libgcc linked in: loading and relocating the shared C++
#   runtime (with libm and libgcc_s) costs about half a millisecond per run.
#   Not with sanitizers, whose runtimes replace parts of the C++ runtime.
#
# orvexa_lean_link(<target>) applies the link side; the compile side applies
# to every target (add_compile_options before the subsystems are defined).

option(ORVEXA_STATIC_RUNTIME "Link libstdc++ and libgcc statically into orvexa-cli" ON)

add_compile_options(-ffunction-sections -fdata-sections)

function(orvexa_lean_link target)
  target_link_options(${target} PRIVATE -Wl,--gc-sections -Wl,--as-needed)
  if(ORVEXA_STATIC_RUNTIME AND NOT ORVEXA_SANITIZE)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()
