# The page (web/) built by its own tool chain and carried inside the programs as
# resources: every file of web/dist becomes an RCDATA resource PAGE_FILE_<n>, and the
# resource PAGE_FILES lists "<n> /<path>" per line (src/shell/page_assets reads them).
#
#   zorl_embed_page(<target>)   adds the resources to a program
#
# The page is rebuilt (npm run build) whenever one of its sources changes.
set(ZORL_WEB_DIR ${CMAKE_SOURCE_DIR}/web CACHE INTERNAL "the page's sources")
set(ZORL_PAGE_GEN_DIR ${CMAKE_BINARY_DIR}/page CACHE INTERNAL "the built page's resource script")

find_program(ZORL_NPM npm)
if(NOT ZORL_NPM)
  message(FATAL_ERROR "npm was not found: the page in web/ is built with npm (run scripts/setup)")
endif()
if(NOT EXISTS ${ZORL_WEB_DIR}/node_modules)
  message(FATAL_ERROR "web/node_modules is missing: the page's packages are not installed (run scripts/setup)")
endif()

file(GLOB_RECURSE _zorl_web_sources CONFIGURE_DEPENDS ${ZORL_WEB_DIR}/src/*)
list(APPEND _zorl_web_sources ${ZORL_WEB_DIR}/index.html ${ZORL_WEB_DIR}/package.json
     ${ZORL_WEB_DIR}/package-lock.json ${ZORL_WEB_DIR}/vite.config.ts ${ZORL_WEB_DIR}/tsconfig.json)

add_custom_command(
    OUTPUT ${ZORL_PAGE_GEN_DIR}/page.rc ${ZORL_PAGE_GEN_DIR}/page_files.txt
    COMMAND ${ZORL_NPM} run --silent build -- --logLevel error
    COMMAND ${CMAKE_COMMAND} -DDIST=${ZORL_WEB_DIR}/dist -DOUT_DIR=${ZORL_PAGE_GEN_DIR}
            -P ${CMAKE_SOURCE_DIR}/cmake/page_rc.cmake
    WORKING_DIRECTORY ${ZORL_WEB_DIR}
    DEPENDS ${_zorl_web_sources} ${CMAKE_SOURCE_DIR}/cmake/page_rc.cmake
    COMMENT "Building the page (npm run build) and its resource script"
    VERBATIM)
add_custom_target(zorl_page DEPENDS ${ZORL_PAGE_GEN_DIR}/page.rc)

function(zorl_embed_page target)
  target_sources(${target} PRIVATE ${ZORL_PAGE_GEN_DIR}/page.rc)
  # windres does not report the files it embeds; the script is rewritten with every build
  # of the page, so depending on it recompiles the resources.
  set_source_files_properties(${ZORL_PAGE_GEN_DIR}/page.rc TARGET_DIRECTORY ${target}
      PROPERTIES GENERATED TRUE OBJECT_DEPENDS ${ZORL_PAGE_GEN_DIR}/page_files.txt)
  add_dependencies(${target} zorl_page)
endfunction()
