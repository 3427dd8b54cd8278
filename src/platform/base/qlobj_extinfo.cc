// Extended information of store objects: named items with byte values, kept
// for a folder in the file named by its physical name with ".XTR".
//
// File layout (docs/store-format.md), little-endian: magic "QLXTRINF",
// format version (16 bits, 1), zero (16 bits), item count (32 bits); per
// item its 8-byte key, the value's length (32 bits) and the value; then a
// CRC-32C of everything before it.
//
// A write merges the object's items into what the file holds (so an object
// that sets one item without reading keeps the others), and replaces the
// file whole. A damaged file is neither read nor overwritten: it stays for
// inspection, and both operations report it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "internal/base/byte_order.h"
#include "internal/base/ext_info.h"
#include "internal/base/replace_file.h"
#include "internal/base/sysio.h"
#include "mailstor/base/crc32c.h"
#include "mailstor/base/file.h"
#include "mailstor/base/log.h"
#include "mailstor/base/qlobj.h"

namespace {

constexpr char kMagic[8] = {'Q', 'L', 'X', 'T', 'R', 'I', 'N', 'F'};
constexpr std::uint16_t kVersion = 1;
constexpr std::size_t kHeaderSize = 16;
constexpr std::size_t kMaxFile = kHeaderSize + EXTINFO_MAX_ITEMS * (12 + EXTINFO_MAX_VALUE) + 4;

// Serialises the read-merge-write of extended information files in the process.
std::mutex& writeMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

namespace ext_info {

std::optional<std::string> normaliseKey(const char* key) {
  if (!key || !*key) return std::nullopt;
  std::size_t n = std::strlen(key);
  if (n > EXTINFO_KEY_LENGTH) return std::nullopt;
  std::string k(key, n);
  k.resize(EXTINFO_KEY_LENGTH, ' ');
  return k;
}

std::string encode(const Items& items) {
  std::string out(kMagic, sizeof kMagic);
  byte_order::put16(out, kVersion);
  byte_order::put16(out, 0);
  byte_order::put32(out, static_cast<std::uint32_t>(items.size()));
  for (const auto& [key, value] : items) {
    out += key;
    byte_order::put32(out, static_cast<std::uint32_t>(value.size()));
    out += value;
  }
  byte_order::put32(out, Crc32c(0, out.data(), out.size()));
  return out;
}

bool decode(const std::string& data, Items* items) {
  if (data.size() < kHeaderSize + 4 || std::memcmp(data.data(), kMagic, sizeof kMagic) != 0)
    return false;
  std::size_t body = data.size() - 4;
  if (byte_order::get32(data.data() + body) != Crc32c(0, data.data(), body)) return false;
  byte_order::Reader r(data.data() + sizeof kMagic, body - sizeof kMagic);
  std::uint16_t version = r.u16();
  std::uint16_t zero = r.u16();
  std::uint32_t count = r.u32();
  if (version != kVersion || zero != 0 || count > EXTINFO_MAX_ITEMS) return false;
  Items out;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string key, value;
    if (!r.bytes(&key, EXTINFO_KEY_LENGTH)) return false;
    std::uint32_t n = r.u32();
    if (!r.ok() || n > EXTINFO_MAX_VALUE || !r.bytes(&value, n)) return false;
    out.emplace_back(std::move(key), std::move(value));
  }
  if (!r.ok() || r.left() != 0) return false;
  *items = std::move(out);
  return true;
}

std::uint32_t load(const std::string& path, Items* items) {
  int fd = sysio::open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    if (errno == ENOENT) {
      items->clear();
      return 0;
    }
    return replace_file::codeFromErrno(errno, FILE_ERROR_READ_FAULT);
  }
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = sysio::read(fd, buf, sizeof buf);
    if (n < 0) {
      int e = errno;
      sysio::close(fd);
      return replace_file::codeFromErrno(e, FILE_ERROR_READ_FAULT);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() > kMaxFile) break;
  }
  sysio::close(fd);
  if (data.size() > kMaxFile || !decode(data, items)) {
    MS_LOG("QLOBJ", 5, "ObjReadExtInfo: extended information file %s is damaged", path.c_str());
    return EXTINFO_ERROR_DAMAGED;
  }
  return 0;
}

}  // namespace ext_info

std::string QLOBJ::ObjQueryExtInfoFileName(Environment*) { return std::string(); }

std::uint32_t QLOBJ::ObjReadExtInfo(Environment* ev) {
  std::string path = ObjQueryExtInfoFileName(ev);
  if (path.empty()) return FILE_ERROR_INVALID_PARAMETER;
  ext_info::Items items;
  std::uint32_t rc = ext_info::load(path, &items);
  if (rc) return rc;
  extInfo_ = std::move(items);
  return 0;
}

std::uint32_t QLOBJ::ObjWriteExtInfo(Environment* ev) {
  std::string path = ObjQueryExtInfoFileName(ev);
  if (path.empty()) return FILE_ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> g(writeMutex());
  ext_info::Items items;
  std::uint32_t rc = ext_info::load(path, &items);
  if (rc) {
    MS_LOG("QLOBJ", 5, "ObjWriteExtInfo: %s not written, rc=%u", path.c_str(), rc);
    return rc;
  }
  for (const auto& item : extInfo_) {
    bool found = false;
    for (auto& have : items)
      if (have.first == item.first) {
        have.second = item.second;
        found = true;
        break;
      }
    if (!found) items.push_back(item);
  }
  if (items.size() > EXTINFO_MAX_ITEMS) return FILE_ERROR_BUFFER_OVERFLOW;
  std::string data = ext_info::encode(items);
  int err = replace_file::replace(path, data.data(), data.size());
  if (err) {
    rc = replace_file::codeFromErrno(err, FILE_ERROR_WRITE_FAULT);
    MS_LOG("QLOBJ", 5, "ObjWriteExtInfo: can't write %s, rc=%u (%s)", path.c_str(), rc,
           std::strerror(err));
    return rc;
  }
  extInfo_ = std::move(items);
  return 0;
}
