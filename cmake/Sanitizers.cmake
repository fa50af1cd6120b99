# ORVEXA_SANITIZE=address,undefined or thread: applied to everything built here.
if(ORVEXA_SANITIZE)
  set(_san_flags -fsanitize=${ORVEXA_SANITIZE} -fno-omit-frame-pointer -g)
  if(ORVEXA_SANITIZE MATCHES "undefined")
    list(APPEND _san_flags -fno-sanitize-recover=undefined)
  endif()
  add_compile_options(${_san_flags})
  add_link_options(-fsanitize=${ORVEXA_SANITIZE})
endif()
