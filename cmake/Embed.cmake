# kv_embed(TARGET <lib> NAME <symbol> BASE_DIR <dir> FILES ...)
#   Turns files into a generated source so nothing is read from the source tree at run time.
#   The library <lib> gets a function
#     const kelvanto::EmbeddedFile* <symbol>_find(std::string_view relative_path);
#     std::span<const kelvanto::EmbeddedFile> <symbol>_all();
#   declared in "generated/<symbol>.h"; paths are relative to BASE_DIR with "/" separators.
function(kv_embed)
  cmake_parse_arguments(E "" "TARGET;NAME;BASE_DIR" "FILES" ${ARGN})
  set(out_dir ${PROJECT_BINARY_DIR}/generated/generated)
  set(out_cpp ${out_dir}/${E_NAME}.cpp)
  set(out_h ${out_dir}/${E_NAME}.h)
  add_custom_command(
    OUTPUT ${out_cpp} ${out_h}
    COMMAND ${CMAKE_COMMAND} -DNAME=${E_NAME} -DBASE_DIR=${E_BASE_DIR}
            -DOUT_CPP=${out_cpp} -DOUT_H=${out_h} "-DFILES=${E_FILES}"
            -P ${PROJECT_SOURCE_DIR}/cmake/EmbedScript.cmake
    DEPENDS ${E_FILES} ${PROJECT_SOURCE_DIR}/cmake/EmbedScript.cmake
    COMMENT "Embedding resources ${E_NAME}"
    VERBATIM)
  target_sources(${E_TARGET} PRIVATE ${out_cpp} ${out_h})
  set_property(GLOBAL APPEND PROPERTY KV_FENCE_GENERATED ${E_NAME} ${E_TARGET})
  target_include_directories(${E_TARGET} PUBLIC ${PROJECT_BINARY_DIR}/generated)
endfunction()
