// The module's string resources.
//
// The texts live in a resource file (src/res/messages.txt) that the build
// embeds in the library. Its format: one text a line, its number, a tab, the
// text; \n stands for a line feed, \t for a tab and \\ for a backslash; lines
// starting with # and empty lines are ignored, and so are lines that do not
// start with a number and a tab. A later line with the same number replaces
// an earlier one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mailstor/export.h"

MAILSTOR_API_BEGIN

// Copies string resource id of the module into buffer: at most size - 1
// characters and the terminating zero. Returns the number of characters
// copied; 0 when there is no such resource (the buffer then holds "") or the
// buffer has no room. There is one module on this host: every module handle
// names the library's own resources.
std::uint32_t HostLoadString(unsigned long module, std::uint32_t id, char* buffer,
                             std::uint32_t size);

MAILSTOR_API_END
