// Tagged strings: ":tag.value" items, as profiles and address books use them.
#pragma once

#include <cstdint>

// Finds the tag in text and gives its value: the characters after ":tag." up
// to the next ':' that starts another tag, the end of the line or of the
// text, without trailing blanks. Tags are compared without regard to case.
// With a buffer: copies at most size - 1 characters and a zero into it (a
// longer value is cut) and returns the buffer; without one (null, 0): returns
// a new malloc'd string that the caller frees. Null when the tag is absent.
char* GmlStrParseValue(const char* text, const char* tag, char* buffer, std::uint32_t size);
