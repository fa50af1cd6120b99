# Include layering of the libraries, run as a test with
#   cmake -DLAYOUT=<build>/orvexa_layout.cmake -P check_layering.cmake
# LAYOUT (written by src/CMakeLists.txt) names each library's own files and
# the libraries it links. A file of a library may include the headers of its
# own library and of the libraries it links, directly or through others;
# a header under a detail/ folder only from its own library. Includes of
# files that no library owns (system and third-party headers) are not looked
# at.
cmake_minimum_required(VERSION 3.25)

# Private headers that other libraries may include, as "file|header". Add
# nothing here; an entry no longer needed only earns a note.
set(ALLOWED)

include("${LAYOUT}")

foreach(lib IN LISTS ORVEXA_LIBRARIES)
  foreach(f IN LISTS ORVEXA_FILES_${lib})
    set(OWNER_${f} ${lib})
  endforeach()
endforeach()

# Each library's reach: itself and every library it links, directly or not.
foreach(lib IN LISTS ORVEXA_LIBRARIES)
  set(reach ${lib})
  set(todo ${ORVEXA_DEPS_${lib}})
  while(todo)
    list(POP_FRONT todo dep)
    if(NOT dep IN_LIST reach)
      list(APPEND reach ${dep})
      list(APPEND todo ${ORVEXA_DEPS_${dep}})
    endif()
  endwhile()
  set(REACH_${lib} ${reach})
endforeach()

set(faults)
set(used_allowances)
foreach(lib IN LISTS ORVEXA_LIBRARIES)
  foreach(f IN LISTS ORVEXA_FILES_${lib})
    file(STRINGS "${ORVEXA_SOURCE_DIR}/${f}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" header "${line}")
      if(NOT DEFINED OWNER_${header})
        continue()
      endif()
      set(owner ${OWNER_${header}})
      set(fault "")
      if(header MATCHES "/detail/" AND NOT owner STREQUAL lib)
        set(fault "includes ${header}, private to ${owner}")
      elseif(NOT owner IN_LIST REACH_${lib})
        set(fault "includes ${header} of ${owner}, which ${lib} does not link")
      endif()
      if(fault)
        if("${f}|${header}" IN_LIST ALLOWED)
          list(APPEND used_allowances "${f}|${header}")
        else()
          list(APPEND faults "src/${f} (${lib}) ${fault}")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()

foreach(a IN LISTS ALLOWED)
  if(NOT a IN_LIST used_allowances)
    message(NOTICE "No longer needed, remove it from ALLOWED: ${a}")
  endif()
endforeach()
if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "Includes against the library layering:\n  ${text}")
endif()
message(STATUS "Include layering holds for: ${ORVEXA_LIBRARIES}")
