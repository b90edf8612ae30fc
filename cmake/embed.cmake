# Embeds text files (message catalogues and the like) into the program as string views,
# named by their path below src/.
set(ORVEL_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_texts.cmake)

function(orvel_embed_texts out_var out_file)
  cmake_parse_arguments(ARG "" "" "GLOB" ${ARGN})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${ARG_GLOB})
  list(SORT files)
  string(REPLACE ";" "|" files_arg "${files}")
  add_custom_command(OUTPUT ${out_file}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out_file} -DROOT=${CMAKE_SOURCE_DIR}/src "-DFILES=${files_arg}"
            -P ${ORVEL_EMBED_SCRIPT}
    DEPENDS ${files} ${ORVEL_EMBED_SCRIPT}
    COMMENT "Embedding texts" VERBATIM)
  set(${out_var} ${out_file} PARENT_SCOPE)
endfunction()
