// The standard information record of a path: dates in the packed FAT form,
// size and attributes, read from and written to the file system's times.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "internal/base/file_internal.h"
#include "mailstor/base/file.h"
#include "mailstor/base/log.h"

namespace {

// Converts between the file system's times and packed 16-bit date and time words, and fills or
// applies a FILESTATUS record with them. A query packs what stat reports; a set unpacks the record
// and hands the times to utimensat. Both directions use local time, and seconds are stored halved,
// so a round trip drops fractions and odd seconds.
void packTime(const timespec& ts, std::uint16_t* date, std::uint16_t* time) {
  std::tm tm{};
  time_t t = ts.tv_sec;
  ::localtime_r(&t, &tm);
  int year = tm.tm_year + 1900;
  // The packed form holds 1980 to 2107 only.
  if (year < 1980) {
    *date = 1 | 1 << 5;
    *time = 0;
    return;
  }
  // Later years are pinned to the last moment the form can hold, 31 December 2107 at 23:59:58,
  // with 58 seconds stored as 29.
  if (year > 2107) {
    *date = static_cast<std::uint16_t>(31 | 12 << 5 | 127 << 9);
    *time = static_cast<std::uint16_t>(29 | 59 << 5 | 23 << 11);
    return;
  }
  *date = static_cast<std::uint16_t>(tm.tm_mday | (tm.tm_mon + 1) << 5 | (year - 1980) << 9);
  *time = static_cast<std::uint16_t>(tm.tm_sec / 2 | tm.tm_min << 5 | tm.tm_hour << 11);
}

// False for a word that names no date (day 0, month 0 or above 12, a time past 23:59:58).
bool unpackTime(std::uint16_t date, std::uint16_t time, timespec* ts) {
  // For example, date 0x2C6C gives day 12, month 3 and year 22 + 1980 = 2002; time 0x528F gives 15
  // * 2 = 30 seconds, minute 20, hour 10.
  int day = date & 31, month = (date >> 5) & 15, year = (date >> 9) + 1980;
  int sec = (time & 31) * 2, min = (time >> 5) & 63, hour = time >> 11;
  if (day == 0 || month == 0 || month > 12 || sec > 59 || min > 59 || hour > 23) return false;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // Lets mktime work out whether summer time applied on that date; 0 would shift summer times by
  // an hour where it is in use.
  tm.tm_isdst = -1;
  time_t t = ::mktime(&tm);
  // Can only mean failure here, since the earliest year is 1980.
  if (t == static_cast<time_t>(-1)) return false;
  ts->tv_sec = t;
  ts->tv_nsec = 0;
  return true;
}

}  // namespace

std::uint32_t FileQueryPathInfo(const char* path, std::uint32_t level, void* info,
                                std::uint32_t size) {
  if (!path || !*path || !info || level != FIL_STANDARD) return FILE_ERROR_INVALID_PARAMETER;
  if (size < sizeof(FILESTATUS)) return FILE_ERROR_BUFFER_OVERFLOW;
  struct stat st;
  if (::stat(path, &st) != 0) return fileimpl::fail("FileQueryPathInfo", path, errno);
  FILESTATUS fs{};
  // The modification time stands in for the creation time, so both fields come out equal.
  packTime(st.st_mtim, &fs.fdateCreation, &fs.ftimeCreation);
  packTime(st.st_atim, &fs.fdateLastAccess, &fs.ftimeLastAccess);
  packTime(st.st_mtim, &fs.fdateLastWrite, &fs.ftimeLastWrite);
  // Sizes that do not fit 32 bits are capped, so a 5 GB file shows 0xFFFFFFFF.
  auto clamp32 = [](long long v) {
    return static_cast<std::uint32_t>(v < 0 ? 0 : v > 0xFFFFFFFFll ? 0xFFFFFFFFll : v);
  };
  bool dir = S_ISDIR(st.st_mode);
  fs.cbFile = dir ? 0 : clamp32(st.st_size);
  // st_blocks counts units of 512 bytes, whatever the file system's block size.
  fs.cbFileAlloc = dir ? 0 : clamp32(static_cast<long long>(st.st_blocks) * 512);
  // Bit 0x01 is set when the owner has no write permission.
  fs.attrFile = (dir ? FILE_ATTR_DIRECTORY : 0) | ((st.st_mode & S_IWUSR) ? 0 : 0x01);
  std::memcpy(info, &fs, sizeof fs);
  return FILE_NO_ERROR;
}

std::uint32_t FileSetPathInfo(const char* path, std::uint32_t level, const void* info,
                              std::uint32_t size, std::uint32_t) {
  if (!path || !*path || !info || level != FIL_STANDARD || size < sizeof(FILESTATUS))
    return FILE_ERROR_INVALID_PARAMETER;
  FILESTATUS fs;
  std::memcpy(&fs, info, sizeof fs);
  timespec times[2];
  times[0].tv_sec = 0;
  // Both times start as "leave alone"; unpackTime marks one as set by putting 0 in tv_nsec.
  times[0].tv_nsec = UTIME_OMIT;  // access
  times[1] = times[0];            // modification
  auto take = [&](std::uint16_t date, std::uint16_t time, timespec* ts) -> bool {
    // No real date packs to 0, as its day would be 0; the time word is then ignored.
    if (date == 0) return true;  // leaves this time as it is
    return unpackTime(date, time, ts);
  };
  bool ok = take(fs.fdateLastAccess, fs.ftimeLastAccess, &times[0]);
  // Both fields map to the one modification time and creation wins, so a caller changing only the
  // last write must zero the creation date.
  if (fs.fdateCreation != 0)
    ok = take(fs.fdateCreation, fs.ftimeCreation, &times[1]) && ok;
  else
    ok = take(fs.fdateLastWrite, fs.ftimeLastWrite, &times[1]) && ok;
  // One bad field rejects the whole record before either time is touched.
  if (!ok) {
    MS_LOG("FILE", 4, "FileSetPathInfo: %s: the record holds an invalid date or time", path);
    return FILE_ERROR_INVALID_PARAMETER;
  }
  if (times[0].tv_nsec == UTIME_OMIT && times[1].tv_nsec == UTIME_OMIT) {
    // Nothing to set; still report a path that is not there.
    struct stat st;
    if (::stat(path, &st) != 0) return fileimpl::fail("FileSetPathInfo", path, errno);
    return FILE_NO_ERROR;
  }
  if (::utimensat(AT_FDCWD, path, times, 0) != 0)
    return fileimpl::fail("FileSetPathInfo", path, errno);
  return FILE_NO_ERROR;
}
