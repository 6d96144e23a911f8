# Run in script mode: embeds every file under DIR (the Vite output) as NAME, through the
# same generator as kv_embed, so new or renamed output files need no CMake change.
file(GLOB_RECURSE FILES LIST_DIRECTORIES false ${DIR}/*)
if(NOT FILES)
  message(FATAL_ERROR "nothing to embed in ${DIR}")
endif()
list(SORT FILES)
set(BASE_DIR ${DIR})
include(${EMBED_SCRIPT})
