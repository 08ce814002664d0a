# Turns the bench's page into a C++ source holding its bytes, so that the binary serves it with
# no file beside it: cmake -DINPUT=page.html -DOUTPUT=page.cpp -P embed_page.cmake
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT}.tmp
  "// Generated from page.html by embed_page.cmake; do not edit.\n"
  "#include <cstddef>\n"
  "extern const unsigned char kWebBenchPage[];\n"
  "extern const std::size_t kWebBenchPageSize;\n"
  "const unsigned char kWebBenchPage[] = {\n${bytes}0x00};\n"
  "const std::size_t kWebBenchPageSize = ${size};\n")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
