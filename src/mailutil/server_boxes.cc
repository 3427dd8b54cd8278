// MAILUTIL: the server's mail directories as the profile names them
// (MailStoreGetServerBoxes, mailstor/mailutil/arrival.h). A module of its
// own, so that a receiving program that links only the arrival protocol's
// writer (mailstor-drop) needs no more than the base services to find the
// arrival directory.
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/base/guard.h"
#include "mailstor/base/avp.h"
#include "mailstor/base/gmlstr.h"
#include "mailstor/base/log.h"
#include "mailstor/base/mengine.h"
#include "mailstor/mailutil/arrival.h"

namespace {
constexpr const char* kModule = "MAILUTIL";
}  // namespace

void MailStoreGetServerBoxes(char** ppszRoot, char** ppszInbox, char** ppszNowhere) try {
  Environment ev;
  char* root = nullptr;
  AVPLIST* profile = pServerMailEngine ? pServerMailEngine->MEngineQueryProfile(&ev) : nullptr;
  AVP* pair = profile ? profile->AvpListFind(&ev, "MAIL") : nullptr;
  const char* value = pair && qorObjIsA(pair, AVPSTRClass())
                          ? static_cast<AVPSTR*>(pair)->AvpStrQueryValue(&ev)
                          : nullptr;
  if (value) root = GmlStrParseValue(value, "directory", nullptr, 0);
  char* inbox;
  char* nowhere;
  if (!root) {
    MS_LOG(kModule, 4,
           "MailStoreGetServerBoxes: can't find directory tag in profile; assuming "
           "current directory for all server directories");
    inbox = strdup("InBox");
    nowhere = strdup("Nowhere");
  } else {
    // No separator after an empty root or one that ends in it. A root of a
    // letter and a colon is an ordinary directory name here.
    std::string r = root;
    const char* sep = r.empty() || r.back() == '/' ? "" : "/";
    inbox = strdup((r + sep + "InBox").c_str());
    nowhere = strdup((r + sep + "Nowhere").c_str());
  }
  if (ppszRoot)
    *ppszRoot = root;
  else
    std::free(root);
  if (ppszInbox)
    *ppszInbox = inbox;
  else
    std::free(inbox);
  if (ppszNowhere)
    *ppszNowhere = nowhere;
  else
    std::free(nowhere);
}
MAILSTOR_CATCH_AT_EDGE("MAILUTIL", "MailStoreGetServerBoxes", return )
