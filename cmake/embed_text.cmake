file(READ ${INPUT} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE ${OUTPUT} "// Generated from ${INPUT}; do not edit.\n"
  "namespace ${NAMESPACE} {\n"
  "static const char ${VARIABLE}_bytes[] = {${bytes} 0};\n"
  "extern const char* const ${VARIABLE};\n"
  "const char* const ${VARIABLE} = ${VARIABLE}_bytes;\n"
  "}\n")
