// The extended information file (.XTR) of store objects: its items, layout
// and limits (qlobj_extinfo.cc).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mailstor/base/file.h"

// Keys are 8 bytes; a shorter key is padded with blanks.
constexpr std::size_t EXTINFO_KEY_LENGTH = 8;
constexpr std::uint32_t EXTINFO_MAX_VALUE = 64 * 1024;
constexpr std::uint32_t EXTINFO_MAX_ITEMS = 256;
// The file is not an extended information file, or is damaged.
constexpr std::uint32_t EXTINFO_ERROR_DAMAGED = FILE_ERROR_INVALID_DATA;

namespace ext_info {

using Items = std::vector<std::pair<std::string, std::string>>;

// The key padded to 8 bytes, or nothing for a null, empty or longer key.
std::optional<std::string> normaliseKey(const char* key);
std::string encode(const Items& items);
// False for data that is not a whole, undamaged file.
bool decode(const std::string& data, Items* items);
// Reads the file: 0 (a missing file gives no items), EXTINFO_ERROR_DAMAGED,
// or the code of the failed read.
std::uint32_t load(const std::string& path, Items* items);

}  // namespace ext_info
