# Build-time embedding of files as byte arrays with a name lookup.
#   corvane_embed_text(<table> <files> <output.cpp>)    bytes as they are
#   corvane_embed_brotli(<table> <files> <output.cpp>)  bytes compressed with brotli
# The generated source defines, in namespace corvane::embedded,
#   std::optional<std::string_view> <table>(std::string_view file_name);
#   std::vector<std::string_view> <table>_names();

set(CORVANE_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_run.cmake)

# The file list travels to the build step joined with "|": a ";" list would be
# split into separate command arguments.
function(corvane_embed_text table files output)
  string(REPLACE ";" "|" joined "${files}")
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DTABLE=${table} "-DFILES=${joined}" -DOUTPUT=${output} -DBROTLI=OFF
            -P ${CORVANE_EMBED_SCRIPT}
    DEPENDS ${files} ${CORVANE_EMBED_SCRIPT}
    COMMENT "Embedding ${table}" VERBATIM)
endfunction()

function(corvane_embed_brotli table files output)
  find_program(BROTLI_PROGRAM brotli REQUIRED)
  string(REPLACE ";" "|" joined "${files}")
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DTABLE=${table} "-DFILES=${joined}" -DOUTPUT=${output} -DBROTLI=${BROTLI_PROGRAM}
            -P ${CORVANE_EMBED_SCRIPT}
    DEPENDS ${files} ${CORVANE_EMBED_SCRIPT}
    COMMENT "Embedding ${table} (brotli)" VERBATIM)
endfunction()
