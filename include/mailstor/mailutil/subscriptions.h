// The folders a user subscribed to (IMAP SUBSCRIBE, LSUB, LIST
// (SUBSCRIBED)), kept per user in the file QLBOX.SUB of the user's root:
// one folder name a line (the names of mailstor/mailutil/folders.h, so the
// top InBox is "InBox"), in byte order, each once, replaced whole by a
// crash-safe write under the root's folder lock.
//
// A subscription names a folder, not a directory: it stays when its folder
// is deleted (a client may make the folder again), and a rename of a
// folder renames the subscriptions of the folder and of the names below
// it (MailStoreRenameFolder does it).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mailstor/export.h"

MAILSTOR_API_BEGIN

// The file's name in the root; the index rebuild passes over it.
#define MAILSTOR_SUBSCRIPTIONS_FILE_NAME "QLBOX.SUB"

// At most this many subscriptions a user.
constexpr std::size_t MAILSTOR_SUBSCRIPTIONS_MAX = 10000;

// Results, beside 0 and the MAILSTOR_FOLDER_ codes (BAD_NAME, BUSY, FAILED).
constexpr std::uint32_t MAILSTOR_SUBSCRIPTIONS_FULL = 0xE0000821;  // MAILSTOR_SUBSCRIPTIONS_MAX

// The subscriptions of the user whose root is root, in byte order (none
// when the file is not there). 0, or MAILSTOR_FOLDER_FAILED (the file
// can't be read; errno says why).
std::uint32_t MailStoreReadSubscriptions(const char* root, std::vector<std::string>* names);

// Subscribes (on) or unsubscribes the folder name (which need not exist).
// 0 (also when it was so already), or MAILSTOR_FOLDER_BAD_NAME (a name
// MailStoreCheckFolderName refuses, or the root's empty name),
// MAILSTOR_SUBSCRIPTIONS_FULL, MAILSTOR_FOLDER_BUSY, MAILSTOR_FOLDER_FAILED.
std::uint32_t MailStoreSubscribe(const char* root, const char* name, int on);

// Renames the subscriptions of from and of every name below it ("from/…")
// to the same names under to. 0 (also when there were none), or
// MAILSTOR_FOLDER_BAD_NAME, _BUSY, _FAILED.
std::uint32_t MailStoreRenameSubscriptions(const char* root, const char* from, const char* to);

MAILSTOR_API_END
