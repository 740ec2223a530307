# tiltara_embed(<target> SYMBOL <ns::Function> DIR <dir> [DEPENDS <files...>])
# Adds to <target> a generated source whose function <ns::Function>() returns every file under
# <dir> as a std::span<const tiltara::EmbeddedFile> (see src/common/embedded.h). The bytes are
# pulled in by the assembler, so large files cost no compile time. The listing is made at build
# time, so folders produced by another build step (DEPENDS on its stamp) work too.
set(TILTARA_EMBED_GEN ${CMAKE_CURRENT_LIST_DIR}/EmbedGen.cmake)

function(tiltara_embed target)
  cmake_parse_arguments(E "" "SYMBOL;DIR" "DEPENDS" ${ARGN})
  string(MAKE_C_IDENTIFIER "${E_SYMBOL}" id)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embed_${id}.cpp)
  file(GLOB_RECURSE present CONFIGURE_DEPENDS ${E_DIR}/*)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DDIR=${E_DIR} -DOUT=${out} -DSYMBOL=${E_SYMBOL}
            -P ${TILTARA_EMBED_GEN}
    DEPENDS ${present} ${E_DEPENDS} ${TILTARA_EMBED_GEN}
    COMMENT "Embedding ${E_DIR}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src)
endfunction()
