// The module's message texts as MAILUTIL uses them: by number, never null,
// and formatted with their values.
#pragma once

#include <cstddef>
#include <string>

// Message text k as loaded at attach; "" where there is none.
const char* MailUtilText(unsigned k);

// Message text k formatted with the values, cut to width - 1 bytes (the
// widths of the buffers the texts are written into).
std::string MailUtilFormatText(std::size_t width, unsigned k, ...);
