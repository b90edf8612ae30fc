# Builds the interface with Vite and turns its output into the embedded front-end file table:
# every file Brotli-compressed, linked into the program with .incbin, plus the SHA-256 hash
# sources of the scripts for the content security policy.
set(ORVEL_UI_OUT ${CMAKE_BINARY_DIR}/ui-dist)
set(ORVEL_UI_GEN ${CMAKE_BINARY_DIR}/generated/ui)
set(ORVEL_UI_OUTPUTS ${ORVEL_UI_GEN}/ui_assets.cpp ${ORVEL_UI_GEN}/ui_assets.S ${ORVEL_UI_GEN}/ui_assets.bin)

if(ORVEL_UI)
  find_program(NPM npm REQUIRED)
  find_program(NODE node REQUIRED)
  file(GLOB_RECURSE ORVEL_UI_SOURCES CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/ui/src/* ${CMAKE_SOURCE_DIR}/ui/public/*)
  add_custom_command(OUTPUT ${ORVEL_UI_OUT}/index.html
    COMMAND ${NPM} run --silent build -- --outDir ${ORVEL_UI_OUT} --emptyOutDir --logLevel warn
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/ui
    DEPENDS ${ORVEL_UI_SOURCES} ${CMAKE_SOURCE_DIR}/ui/index.html ${CMAKE_SOURCE_DIR}/ui/vite.config.ts
            ${CMAKE_SOURCE_DIR}/ui/package.json
    COMMENT "Building the interface" VERBATIM)
  add_custom_command(OUTPUT ${ORVEL_UI_OUTPUTS}
    COMMAND ${NODE} ${CMAKE_SOURCE_DIR}/scripts/embed-ui.mjs ${ORVEL_UI_OUT} ${ORVEL_UI_GEN}
    DEPENDS ${ORVEL_UI_OUT}/index.html ${CMAKE_SOURCE_DIR}/scripts/embed-ui.mjs
    COMMENT "Embedding the interface" VERBATIM)
else()
  # Without the interface build: a table with one placeholder page.
  file(MAKE_DIRECTORY ${ORVEL_UI_OUT})
  file(WRITE ${ORVEL_UI_OUT}/index.html "<!doctype html><title>Orvel Reader</title><p>Interface not built.</p>")
  find_program(NODE node REQUIRED)
  add_custom_command(OUTPUT ${ORVEL_UI_OUTPUTS}
    COMMAND ${NODE} ${CMAKE_SOURCE_DIR}/scripts/embed-ui.mjs ${ORVEL_UI_OUT} ${ORVEL_UI_GEN}
    DEPENDS ${CMAKE_SOURCE_DIR}/scripts/embed-ui.mjs VERBATIM)
endif()

set_source_files_properties(${ORVEL_UI_GEN}/ui_assets.S PROPERTIES OBJECT_DEPENDS ${ORVEL_UI_GEN}/ui_assets.bin)
add_library(orvel_ui_assets STATIC ${ORVEL_UI_GEN}/ui_assets.cpp ${ORVEL_UI_GEN}/ui_assets.S)
target_link_libraries(orvel_ui_assets PRIVATE orvel_core)
