# Turns a text asset of the source tree into a C++ source file that holds it
# as a byte array, so that the asset stays an ordinary file (a stylesheet, a
# script) and still ships inside the compiled module.
#
#   cmake -DIN=<asset> -DOUT=<generated .cpp> -DSYMBOL=<name> -P embed_text.cmake
#
# The generated file defines `std::string_view vm::embedded::<name>()`.
file(READ "${IN}" content HEX)
string(LENGTH "${content}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${content}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp"
  "// Generated from ${IN}; do not edit.\n"
  "#include <string_view>\n"
  "namespace vm::embedded {\n"
  "namespace {\n"
  "const unsigned char kData[] = {\n${bytes}0};\n"
  "}  // namespace\n"
  "std::string_view ${SYMBOL}() {\n"
  "  return std::string_view(reinterpret_cast<const char*>(kData), ${size});\n"
  "}\n"
  "}  // namespace vm::embedded\n")
configure_file("${OUT}.tmp" "${OUT}" COPYONLY)
file(REMOVE "${OUT}.tmp")
