// MAILUTIL: the user a recipient names. An address's local part may carry
// an extension after a separator ("alice+lists"): mail for it goes to the
// user before the separator, as long as the profile knows no user of the
// whole name. The profile's MAIL line sets the separators with
// :extensionseparator. (each character of the value is one; "+" when the
// tag is not given, an empty value turns extensions off). The new-mail
// thread and the LMTP server resolve recipients this way, so an address
// means the same through drop and over LMTP.
#pragma once

#include <string>

#include "mailstor/export.h"

MAILSTOR_API_BEGIN

// The tag of the MAIL line, and its value when the line has none.
inline constexpr const char* MAILSTOR_EXTENSION_SEPARATOR_TAG = "extensionseparator";
inline constexpr const char* MAILSTOR_EXTENSION_SEPARATOR_DEFAULT = "+";

// The separators the loaded profile sets.
std::string MailStoreExtensionSeparators();

// The user ID recipient names: recipient itself when the profile has a
// user of that ID, or when it holds no separator; else the part before its
// first separator when the profile has that user; else recipient as it is
// (a user the profile does not know).
std::string MailStoreRecipientUser(const std::string& recipient);

MAILSTOR_API_END
