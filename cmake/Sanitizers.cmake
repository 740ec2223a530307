# TILTARA_SANITIZE=address,undefined (or thread) instruments every target of the build.
if(TILTARA_SANITIZE)
  add_compile_options(-fsanitize=${TILTARA_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${TILTARA_SANITIZE})
  # Programs at fixed addresses: every check site of the instrumented code has a descriptor
  # that points at its file name and types, and a position-independent test program of the
  # ASan/UBSan tree relocated millions of them each time it started, half of its start-up
  # (about half a second a test) before a single test ran.
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
  if(TILTARA_SANITIZE MATCHES "address" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC checks each memory access with a call into the runtime instead of inline shadow
    # arithmetic: the same checks and reports, for about a tenth less compile time in a tree
    # that is never optimised. (The clang harnesses of the fuzz tree keep the inline checks.)
    add_compile_options(--param=asan-instrumentation-with-call-threshold=0)
  endif()
  if(TILTARA_SANITIZE MATCHES "thread")
    # GCC warns that ThreadSanitizer does not model std::atomic_thread_fence (used by Asio).
    add_compile_options(-Wno-tsan)
  endif()
endif()
