// MAILUTIL: store data as text for people. What a letter, an index or a
// directory listing holds (header values, subjects, file names a sender
// chose) is made safe to print on a terminal, and sizes and dates get the
// short forms that the program's listings show.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "mailstor/export.h"

MAILSTOR_API_BEGIN

struct DATETIME;

// Text from a letter or an index, safe to print on a terminal: control
// characters (C0, DEL and C1), bytes that are not UTF-8 and the Unicode
// direction controls (which could make "txt.exe" read as "exe.txt") become
// '?', a tab a blank, and the text is cut to width display columns (UTF-8
// code points) with a closing "…"; padded with blanks to width when pad is
// set. width 0: not cut.
std::string MailStorePrintable(const std::string& text, std::size_t width = 0, bool pad = false);
// A size in at most five columns: "1234", "12.3K", "4.5M", "1.2G".
std::string MailStoreFormatSize(std::uint64_t bytes);
// A size in words: "512 bytes", "1.5 KiB", "3.0 MiB".
std::string MailStoreFormatByteCount(std::uint64_t bytes);
// "2024-01-02 10:00" (the date as recorded, without its zone), or "-"
// without a date (null, or a record of year 0).
std::string MailStoreFormatDate(const DATETIME* dt);

MAILSTOR_API_END
