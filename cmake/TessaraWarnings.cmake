# Warnings are set per target so that Qt's and GoogleTest's headers stay out of it.
function(tessara_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(TESSARA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
