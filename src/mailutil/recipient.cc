// MAILUTIL: the user a recipient names (mailstor/mailutil/recipient.h).
#include "mailstor/mailutil/recipient.h"

#include <cstdlib>

#include "internal/base/guard.h"
#include "mailstor/base/avp.h"
#include "mailstor/base/gmlstr.h"
#include "mailstor/base/mengine.h"

namespace {

// Finds the user behind a recipient that may carry an extension, as in "ann+lists". The separator
// characters come from the profile's MAIL entry or a default, and the engine's user entries decide
// which reading of the name holds.
bool known(const std::string& id) {
  if (!pServerMailEngine || id.empty()) return false;
  Environment ev;
  char* entry = pServerMailEngine->MEngineQueryUserEntry(&ev, id.c_str());
  std::free(entry);
  return entry != nullptr;
}

}  // namespace

std::string MailStoreExtensionSeparators() try {
  Environment ev;
  AVPLIST* profile = pServerMailEngine ? pServerMailEngine->MEngineQueryProfile(&ev) : nullptr;
  AVP* pair = profile ? profile->AvpListFind(&ev, "MAIL") : nullptr;
  const char* value = pair && qorObjIsA(pair, AVPSTRClass())
                          ? static_cast<AVPSTR*>(pair)->AvpStrQueryValue(&ev)
                          : nullptr;
  char* text =
      value ? GmlStrParseValue(value, MAILSTOR_EXTENSION_SEPARATOR_TAG, nullptr, 0) : nullptr;
  // The default serves when the engine, the profile, the MAIL entry or the tag is absent.
  if (!text) return MAILSTOR_EXTENSION_SEPARATOR_DEFAULT;
  std::string separators = text;
  std::free(text);
  return separators;
}
MAILSTOR_CATCH_AT_EDGE("MAILUTIL", "MailStoreExtensionSeparators",
                       return MAILSTOR_EXTENSION_SEPARATOR_DEFAULT)

std::string MailStoreRecipientUser(const std::string& recipient) try {
  const std::string separators = MailStoreExtensionSeparators();
  // An empty set of separators turns the splitting off.
  if (separators.empty()) return recipient;
  const std::size_t at = recipient.find_first_of(separators);
  // "+tag" alone names nobody's extension.
  if (at == std::string::npos || at == 0 || known(recipient)) return recipient;
  // The whole name was tried first, so a user really called "ann+lists" wins over "ann". The cut
  // is at the first separator: "ann+a+b" gives "ann".
  const std::string base = recipient.substr(0, at);
  return known(base) ? base : recipient;
}
MAILSTOR_CATCH_AT_EDGE("MAILUTIL", "MailStoreRecipientUser", return recipient)
