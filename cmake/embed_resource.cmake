# Turns the message resource file into a C++ source holding its bytes.
file(READ ${IN} content HEX)
string(LENGTH "${content}" hexlen)
math(EXPR len "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${content}")
file(WRITE ${OUT}
  "// Generated from src/res/messages.txt; do not edit.\n"
  "#include <cstddef>\n"
  "extern const unsigned char mailstor_messages_res[] = {${bytes} 0x00};\n"
  "extern const std::size_t mailstor_messages_res_size = ${len};\n")
