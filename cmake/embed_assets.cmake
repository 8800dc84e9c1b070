# Writes the page template and the trust anchor as byte arrays, so that no
# line-ending or encoding conversion on the way can change a single byte.
function(embed var file out)
  file(READ ${file} hex HEX)
  file(SIZE ${file} size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND ${out} "static const char ${var}Bytes[] = {${bytes} 0};\n")
  string(APPEND ${out} "const std::string_view ${var}{${var}Bytes, ${size}};\n")
  set(${out} "${${out}}" PARENT_SCOPE)
endfunction()

set(text "// Generated at build time from assets/.\n#include \"assets.hpp\"\nnamespace velmorra::assets {\n")
embed(connectPage ${PAGE} text)
embed(gameCaCertificate ${CERT} text)
string(APPEND text "}\n")
file(WRITE ${OUT}.tmp "${text}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
