// The client session of the store used by `mailstor ls` and `mailstor show`.
#include "tools/mailstor/client.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "mailstor/base/file.h"
#include "mailstor/base/folder.h"
#include "mailstor/base/index.h"
#include "mailstor/base/index_entries.h"
#include "mailstor/base/log.h"
#include "mailstor/base/pipe.h"
#include "mailstor/server/folder_files.h"

namespace fs = std::filesystem;

ToolClient::ToolClient(const std::string& folderDir) {
  session_ = qorNew<SSESSION>(SSESSIONClass(), &ev_);
  if (!session_) return;
  session_->SessionSetRootPath(&ev_, folderDir.c_str());
  session_->SessionSetNotificationHandler(&ev_, &ToolClient::notify, this);
  folderObject_ = qorNew<SFOLDER>(SFOLDERClass(), &ev_);
  if (!folderObject_) return;
  folderObject_->FolderSetFlags(&ev_, FOLDER_EXISTING);
  folderObject_->ObjSetName(&ev_, folderDir.c_str());
  folder_ = HANDLEClass()->HandleCreate(&ev_, nullptr, folderObject_, session_);
}

ToolClient::~ToolClient() {
  if (folder_) {
    // A folder handle that was never opened is not freed by a close.
    if (folder_->HandleClose(&ev_) != 0) qorFree(folder_, &ev_);
  }
  qorFree(folderObject_, &ev_);
  qorFree(session_, &ev_);
}

std::uint32_t ToolClient::notify(void* self, SESSION*, std::uint32_t code, QLOBJ** objects,
                                 std::uint32_t count, std::uint32_t) {
  auto* c = static_cast<ToolClient*>(self);
  if (c->handler_) c->handler_(code, objects, count);
  return 0;
}

std::string ToolAbsolutePath(const std::string& path) {
  // Made absolute by its text alone: a link at the end of the path (a note
  // or folder planted in a store as a link to another's) is not resolved
  // here, and the store then refuses it as it refuses every link.
  std::error_code ec;
  fs::path p = fs::absolute(path, ec).lexically_normal();
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string ToolDirectoryOf(const std::string& path) {
  std::string::size_type slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string ToolBaseName(const std::string& path) {
  std::string::size_type slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

ToolPathKind ToolQueryPathKind(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return ToolPathKind::Missing;
  if (S_ISDIR(st.st_mode)) {
    std::string index = path + "/" + SFOLDER_INDEX_FILE_NAME;
    return ::stat(index.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? ToolPathKind::StoreFolder
                                                                  : ToolPathKind::PlainDirectory;
  }
  return ToolPathKind::File;
}

bool ToolFolderPathTooLong(const std::string& folder) {
  return folder.size() + 1 + std::strlen(SFOLDER_INDEX_FILE_NAME) >= SFOLDER_PATH_BUFFER;
}

ToolIndexCheck ToolCheckIndex(const std::string& folder) {
  ToolIndexCheck out;
  Environment ev;
  std::unique_ptr<PIPEF, QorDeleter> pipe(static_cast<PIPEF*>(PIPEFClass()->M_PipeCreate(&ev, 0)));
  std::unique_ptr<INDEX, QorDeleter> entry(INDEXClass()->M_IndexCreate(&ev));
  if (!pipe || !entry) {
    out.openRc = FILE_ERROR_NOT_ENOUGH_MEMORY;
    return out;
  }
  const std::string index = folder + "/" + SFOLDER_INDEX_FILE_NAME;
  // The reading before this one logged what it found.
  const int threshold = LogQueryThreshold();
  LogSetThreshold(7);
  pipe->PipeFSetFileName(&ev, index.c_str());
  pipe->PipeFSetMode(&ev, "r");
  out.openRc = pipe->PipeOpen(&ev);
  if (out.openRc == 0) {
    IndexEntries entries(&ev, pipe.get(), entry.get());
    out.lastRc = entries.readToEnd();
    out.entries = entries.count();
    pipe->PipeClose(&ev);
  }
  LogSetThreshold(threshold);
  return out;
}

namespace {

// U+061C, U+200E, U+200F, U+202A..U+202E and U+2066..U+2069: they reorder
// the text that follows them on a terminal.
bool is_direction_control(const unsigned char* c, std::size_t len) {
  if (len == 2) return c[0] == 0xD8 && c[1] == 0x9C;
  if (len != 3 || c[0] != 0xE2) return false;
  if (c[1] == 0x80) return c[2] == 0x8E || c[2] == 0x8F || (c[2] >= 0xAA && c[2] <= 0xAE);
  return c[1] == 0x81 && c[2] >= 0xA6 && c[2] <= 0xA9;
}

}  // namespace

std::string ToolPrintable(const std::string& text, std::size_t width, bool pad) {
  // Code points, each kept as its bytes; control characters replaced.
  std::string out;
  std::size_t columns = 0;
  std::size_t cutAt = std::string::npos;  // byte length after width - 1 columns
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    std::size_t len = 1;
    if (s[i] >= 0xC2 && s[i] < 0xE0)
      len = 2;
    else if (s[i] >= 0xE0 && s[i] < 0xF0)
      len = 3;
    else if (s[i] >= 0xF0 && s[i] < 0xF5)
      len = 4;
    bool bad = s[i] >= 0x80 && len == 1;  // a stray continuation or an invalid lead byte
    for (std::size_t k = 1; k < len && !bad; ++k) bad = i + k >= n || (s[i + k] & 0xC0) != 0x80;
    if (bad) len = 1;
    bool control = bad || (s[i] < 0x20 && s[i] != '\t') || s[i] == 0x7F ||
                   (len == 2 && s[i] == 0xC2 && s[i + 1] <= 0x9F) ||
                   is_direction_control(s + i, len);
    if (width && columns == width - 1) cutAt = out.size();
    if (s[i] == '\t')
      out += ' ';
    else if (control)
      out += '?';
    else
      out.append(text, i, len);
    ++columns;
    i += len;
  }
  if (width && columns > width) {
    out.resize(cutAt);
    out += "\xE2\x80\xA6";  // …
    columns = width;
  }
  if (pad)
    while (columns < width) {
      out += ' ';
      ++columns;
    }
  return out;
}

std::string ToolFormatSize(std::uint64_t bytes) {
  char buf[32];
  if (bytes < 10000) {
    std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(bytes));
  } else {
    const char* units = "KMGT";
    double v = static_cast<double>(bytes) / 1024;
    int u = 0;
    while (v >= 1000 && u < 3) {
      v /= 1024;
      ++u;
    }
    std::snprintf(buf, sizeof buf, v < 100 ? "%.1f%c" : "%.0f%c", v, units[u]);
  }
  return buf;
}

std::string ToolFormatDate(const DATETIME* dt) {
  if (!dt || dt->year == 0) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u", dt->year, dt->month, dt->day,
                dt->hours, dt->minutes);
  return buf;
}

std::uint64_t ToolDiskSize(const std::string& path) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(path, ec);
  if (ec) return 0;
  if (fs::is_regular_file(st)) {
    auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
  }
  if (!fs::is_directory(st)) return 0;
  std::uint64_t total = 0;
  for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::end(it);
       it.increment(ec))
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) total += it->file_size(ec);
  return total;
}
