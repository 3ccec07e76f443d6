# Writes OUTPUT with the version text "VERSION" or "VERSION (commit HASH)",
# leaving the file alone when the text is unchanged.
set(text "${VERSION}")
find_program(GIT git)
if(GIT)
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --short=10 HEAD
                  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE status ERROR_QUIET)
  if(status EQUAL 0 AND commit)
    set(text "${VERSION} (commit ${commit})")
  endif()
endif()
set(content "// Generated at build time.\n#pragma once\nstatic const char lumaweave_version_text[] = \"${text}\";\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL content)
  file(WRITE ${OUTPUT} "${content}")
endif()
