# TILTARA_SANITIZE=address,undefined (or thread) instruments every target of the build.
if(TILTARA_SANITIZE)
  add_compile_options(-fsanitize=${TILTARA_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${TILTARA_SANITIZE})
  if(TILTARA_SANITIZE MATCHES "thread")
    # GCC warns that ThreadSanitizer does not model std::atomic_thread_fence (used by Asio).
    add_compile_options(-Wno-tsan)
  endif()
endif()
