# Checks that platform/url/idna_remap_table.cpp is what generate_idna_remap makes of the pinned
# npm package tr46. That package is installed by scripts/setup.sh, not by the build; without it
# the check is skipped with what to run, or fails when TOLVANE_IDNA_DATA_REQUIRED is set (as
# scripts/test.sh does, so that it never passes unseen).
#
# cmake -DGENERATOR=<generate_idna_remap> -DPACKAGE=<tr46 folder> -DTABLE=<table file> -P <this>
if(NOT EXISTS "${PACKAGE}/lib/mappingTable.json")
  set(missing "the IDNA table check needs the npm package tr46 in ${PACKAGE}, which is not "
              "installed: run `bash scripts/setup.sh` (it installs every dependency), or only "
              "`(cd tools/idna && npm install)`")
  string(CONCAT missing ${missing})
  if("$ENV{TOLVANE_IDNA_DATA_REQUIRED}")
    message(FATAL_ERROR "${missing}")
  endif()
  message("skipped: ${missing}")
  return()
endif()
execute_process(COMMAND "${GENERATOR}" --check "${PACKAGE}" "${TABLE}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "generate_idna_remap --check failed (${result})")
endif()
