# Writes a C++ source and header that hold files as constant byte arrays.
# Run as a script at build time:
#   cmake -DOUT_DIR=<dir> -DNAME=<namespace and file stem> -DFILES=<a;b;...> -P EmbedResources.cmake
# Each file becomes `<stem>` and `<stem>Size`, where <stem> is the file name
# with every character that is not a letter or digit turned into '_'
# (res32_background.png -> res32_background_png).
cmake_minimum_required(VERSION 3.25)

set(header "// Generated from the resource folder by EmbedResources.cmake; do not edit.\n#pragma once\n\nnamespace ${NAME} {\n")
set(source "// Generated from the resource folder by EmbedResources.cmake; do not edit.\n#include \"${NAME}.h\"\n\nnamespace ${NAME} {\n")
foreach(path IN LISTS FILES)
  get_filename_component(file "${path}" NAME)
  string(MAKE_C_IDENTIFIER "${file}" id)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  string(APPEND header "extern const unsigned char ${id}[];\ninline constexpr int ${id}Size = ${size};\n")
  string(APPEND source "alignas(8) const unsigned char ${id}[] = {\n${bytes}};\n")
endforeach()
string(APPEND header "}  // namespace ${NAME}\n")
string(APPEND source "}  // namespace ${NAME}\n")

file(WRITE "${OUT_DIR}/${NAME}.h" "${header}")
file(WRITE "${OUT_DIR}/${NAME}.cpp" "${source}")
