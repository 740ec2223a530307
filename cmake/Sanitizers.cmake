# TILTARA_SANITIZE=address,undefined (or thread) instruments every target of the build.
if(TILTARA_SANITIZE)
  add_compile_options(-fsanitize=${TILTARA_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${TILTARA_SANITIZE})
endif()
