# Warnings for our own targets: tiltara_warnings(target)
function(tiltara_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()
