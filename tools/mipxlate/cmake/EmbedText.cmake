# cmake -DIN=<file> -DOUT=<file.cpp> -DNAME=<symbol> -P EmbedText.cmake
# Writes the file's text as a C++ array in namespace mipxlate.
file(READ ${IN} text)
string(FIND "${text}" ")MXTEXT\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} holds the raw string delimiter")
endif()
file(WRITE ${OUT}.tmp "// Generated from ${IN}.\nnamespace mipxlate {\nextern const char ${NAME}[];\nconst char ${NAME}[] = R\"MXTEXT(${text})MXTEXT\";\n}\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
