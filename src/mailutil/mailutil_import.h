// MAILUTIL: the import of one letter, with the received date its entry gets.
#pragma once

#include <cstdint>

#include "mailstor/base/datetime.h"

// MailStoreImportLetter (mailutil.h) with the entry's received date given
// (null: now).
std::uint32_t MailStoreImportLetterReceived(const char* pszFolder, const char* pszLetter,
                                            std::uint32_t ulMarks, const DATETIME* received,
                                            int (*pfnAccept)(void* context,
                                                             const char* pszEnvelope),
                                            void* context, char** ppszEnvelope, char** ppszWhy);
