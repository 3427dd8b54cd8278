// The payload of a folder index record, as INDEX reads and writes it; and a
// writer of old-version records for tests of old indexes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "mailstor/base/index.h"

// Texts longer than this are cut when a record is written (at a character
// boundary); file names and names longer than INDEX_MAX_NAME are refused.
constexpr std::uint32_t INDEX_MAX_TEXT = 64 * 1024;
constexpr std::uint32_t INDEX_MAX_NAME = 4096;

struct IndexRecordCodec {
  // The payload of the entry as a record of that version (1 or 2). 0, or 206
  // for a name longer than INDEX_MAX_NAME, 87 for another version.
  static std::uint32_t encode(const INDEX& entry, std::uint16_t version, std::string* out);
  // Fills the entry from a payload of that version: 0, or INDEX_RC_DAMAGED
  // when it does not parse (the entry is then unchanged).
  static std::uint32_t decode(INDEX& entry, std::uint16_t version, std::string_view payload);
};

// Writes the entry as a record of that version. 0 or a code.
std::uint32_t IndexWriteRecordVersion(Environment* ev, INDEX* entry, PIPE* pipe,
                                      std::uint16_t version);
