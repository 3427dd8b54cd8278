// MAILUTIL: the store's password file, through which a protocol server (the
// IMAP server) checks a user's login. One line a user, "user:hash", where
// the hash is one that libcrypt makes and checks (yescrypt, with a fresh
// salt for each password set); a password is never kept in the clear. The
// file lives in the server's mail root as "passwd", 0600, and is replaced
// whole (a temporary file beside it, flushed, renamed over it) when a
// password changes.
#pragma once

#include <cstdint>
#include <string>

#include "mailstor/export.h"

MAILSTOR_API_BEGIN

// The password file of the server's mail root (the "MAIL" pair of the
// engine's profile), or "" when no mail root is configured.
std::string MailStorePasswordFile();

// Results of MailStoreCheckPassword.
constexpr std::uint32_t MAILSTOR_PASSWORD_OK = 0;
constexpr std::uint32_t MAILSTOR_PASSWORD_WRONG = 1;    // wrong password, or no such user
constexpr std::uint32_t MAILSTOR_PASSWORD_NO_FILE = 2;  // the file can't be read

// Checks the password of the user (compared without regard to case, as the
// profile compares user IDs) against the hash kept for them. An unknown
// user costs as much time as a known one, so that the answer tells nothing.
std::uint32_t MailStoreCheckPassword(const char* pszFile, const char* pszUser,
                                     const char* pszPassword);

// Sets (or replaces) the user's password: a new yescrypt hash with a fresh
// salt. 0, or an errno (EINVAL for a user ID with ':' or a line end, or an
// empty password).
int MailStoreSetPassword(const char* pszFile, const char* pszUser, const char* pszPassword);

// Takes the user's line out of the file. 0 (also when there was none), or
// an errno.
int MailStoreRemovePassword(const char* pszFile, const char* pszUser);

MAILSTOR_API_END
