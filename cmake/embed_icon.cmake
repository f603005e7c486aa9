# Writes the bytes of INPUT as a C++ array `kavelo::window_icon_png` into OUTPUT.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" len)
math(EXPR size "${len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUTPUT} "// Generated from icons/32x32.png. Do not edit.\n#include <cstddef>\nnamespace kavelo {\nextern const unsigned char window_icon_png[] = {${bytes}};\nextern const std::size_t window_icon_png_size = ${size};\n}  // namespace kavelo\n")
