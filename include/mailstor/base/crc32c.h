// CRC-32C (Castagnoli), the checksum of the store's own file formats.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mailstor/export.h"

MAILSTOR_API_BEGIN

// Continues a checksum over more data: start with crc 0.
std::uint32_t Crc32c(std::uint32_t crc, const void* data, std::size_t length);

MAILSTOR_API_END
