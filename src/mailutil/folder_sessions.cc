// MAILUTIL: telling a folder's sessions of a change (folder_sessions.h).
#include "internal/mailutil/folder_sessions.h"

#include <algorithm>
#include <memory>

#include "mailstor/base/index.h"
#include "mailstor/base/log.h"
#include "mailstor/base/session.h"
#include "mailstor/mailctrl/globalst.h"
#include "mailstor/mailctrl/objstate.h"
#include "mailstor/mailctrl/shp.h"
#include "mailstor/qor.h"
#include "mailstor/server/sindex.h"

// Looks up the folder's object state under the global mutex, gathers the distinct sessions paired
// with it, then posts to each. The mutex stays held until return, so the postings run under it
// too.
void MailUtilTellFolderSessionsOf(Environment* ev, const std::string& dir, SESSION* changer,
                                  std::uint32_t code, const std::vector<QLOBJ*>& objects,
                                  std::uint32_t mode) {
  // The lookup goes by path text, so "/mail/ann//" is cut to "/mail/ann"; a lone "/" stays.
  std::string folder = dir;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  GlobalStateLock lock(ev);
  if (!lock.owned()) {
    MS_LOG("MAILUTIL", 4, "the sessions of %s are not told of a change (rc=%d)", folder.c_str(),
           lock.rc());
    return;
  }
  GLOBALST* gs = GlobalStateQueryGlobalState();
  OBJSTATE* state = gs ? gs->GlobalStateFindObjFromPhysName(ev, folder.c_str()) : nullptr;
  if (!state) return;
  std::vector<SESSION*> sessions;
  for (SHP* pair = state->ObjStateQueryFirstItem(ev, OBJSTATE_KIND_SHP); pair;
       pair = state->ObjStateQueryNextItem(ev, OBJSTATE_KIND_SHP, pair)) {
    SESSION* s = pair->SHPQuerySession(ev);
    // A session can have several pairs on one state; listing it once keeps it from getting the
    // same change twice.
    if (s && s != changer && qorObjIsA(s, SESSIONClass()) &&
        std::find(sessions.begin(), sessions.end(), s) == sessions.end())
      sessions.push_back(s);
  }
  // Two sessions and three objects make six postings, each carrying one object.
  for (SESSION* s : sessions) {
    if (objects.empty()) s->SessionPostNotification(ev, code, 0, nullptr, 0, mode);
    for (QLOBJ* o : objects) {
      QLOBJ* one[1] = {o};
      s->SessionPostNotification(ev, code, 0, one, 1, mode);
    }
  }
}

// Makes a temporary index entry for each name and passes them on; `entries` owns them until this
// returns, `objects` only borrows them.
void MailUtilTellFolderSessions(Environment* ev, const std::string& dir, SESSION* changer,
                                std::uint32_t code, const std::vector<std::string>& names,
                                std::uint32_t mode) {
  // The entries are made before the global mutex is taken, which guards the
  // registry alone.
  std::vector<std::unique_ptr<INDEX, QorDeleter>> entries;
  std::vector<QLOBJ*> objects;
  for (const std::string& n : names) {
    auto* e = static_cast<SINDEX*>(SINDEXClass()->M_IndexCreate(ev));
    if (!e) continue;
    e->SIndexSetFileName(ev, n.c_str());
    entries.emplace_back(e);
    objects.push_back(e);
  }
  // Names were given but no entry could be made: going on with an empty list would post a change
  // without an object.
  if (!names.empty() && objects.empty()) return;
  MailUtilTellFolderSessionsOf(ev, dir, changer, code, objects, mode);
}
