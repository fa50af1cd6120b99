# ORVEXA_SANITIZE=address,undefined or thread: applied to everything built here.
if(ORVEXA_SANITIZE)
  set(_san ${ORVEXA_SANITIZE})
  if(_san MATCHES "undefined")
    # GCC's "undefined" leaves out a real number cast to an integer that
    # cannot hold it (NaN, an infinity, a value out of range): undefined
    # all the same, and it differs between the host and the board.
    string(APPEND _san ",float-cast-overflow")
  endif()
  set(_san_flags -fsanitize=${_san} -fno-omit-frame-pointer -g)
  if(_san MATCHES "undefined")
    list(APPEND _san_flags -fno-sanitize-recover=undefined,float-cast-overflow)
  endif()
  add_compile_options(${_san_flags})
  add_link_options(-fsanitize=${_san})
endif()
