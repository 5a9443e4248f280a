# The built-in catalogs (providers.json, local-models.json,
# decision-models.json in this folder) are embedded into a small library of
# their own. brask_config links the real set, so every program carries the
# committed bytes. A test program that needs other rows links a set made
# with `brask_catalog_texts(<name> OBJECT ...)`: object files always enter the
# link, so the real set's archive member is never pulled in beside them.
set(BRASK_CATALOGS_DIR ${CMAKE_CURRENT_LIST_DIR})

# brask_catalog_texts(<target> STATIC|OBJECT PROVIDERS <file> LOCAL <file> DECISION <file>)
function(brask_catalog_texts target kind)
  cmake_parse_arguments(ARG "" "PROVIDERS;LOCAL;DECISION" "" ${ARGN})
  set(PROVIDERS ${ARG_PROVIDERS})
  set(LOCAL ${ARG_LOCAL})
  set(DECISION ${ARG_DECISION})
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
  configure_file(${BRASK_CATALOGS_DIR}/embed.cpp.in ${source} @ONLY)
  # The assembler reads the texts: rebuild when one of them changes.
  set_source_files_properties(${source} PROPERTIES OBJECT_DEPENDS "${PROVIDERS};${LOCAL};${DECISION}")
  add_library(${target} ${kind} ${source})
  target_include_directories(${target} PUBLIC ${BRASK_CATALOGS_INCLUDE_DIR})
endfunction()
