// Tagged strings: ":tag.value" items, as profiles and address books use them.
#pragma once

#include <cstdint>

#include "mailstor/export.h"

MAILSTOR_API_BEGIN

// Finds the tag in text and gives its value: the characters after ":tag." up
// to the next ':' that starts another tag (a ':' followed by letters or digits
// and a '.'), the end of the line or of the text, without trailing blanks. A
// ':' that starts no tag belongs to the value. Tags are compared without
// regard to case; the tag may be given as "root" or ":root.".
// With a buffer: copies at most size - 1 bytes and a zero into it (a longer
// value is cut, at a UTF-8 character boundary, and logged) and returns the
// buffer; without one (null, 0): returns a new malloc'd string that the caller
// frees. Null when the tag is absent; a given buffer then holds "".
char* GmlStrParseValue(const char* text, const char* tag, char* buffer, std::uint32_t size);

MAILSTOR_API_END
