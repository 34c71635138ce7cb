if(TESSARA_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(TESSARA_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT TESSARA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TESSARA_SANITIZE must be '', 'address' or 'thread'")
endif()

# Line tables only: a failure's stack still names files and lines, and each test program, which
# links the libraries statically, is a fifth of its size with full debug information.
set(TESSARA_DEBUG_INFO "" CACHE STRING "Debug information: '' (the build type's own) or 'lines'")
if(TESSARA_DEBUG_INFO STREQUAL "lines")
  add_compile_options(-g1)
elseif(NOT TESSARA_DEBUG_INFO STREQUAL "")
  message(FATAL_ERROR "TESSARA_DEBUG_INFO must be '' or 'lines'")
endif()
