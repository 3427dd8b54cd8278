// AVP, AVPSTR and AVPLIST: attribute-value pairs and lists of them.
#include "mailstor/base/avp.h"

#include <strings.h>

#include <algorithm>

// Registers the pair and list classes with the object system and implements the pair factory and
// the list itself. The list holds bare pointers in the order they were added: lookup goes by name,
// while removing and stepping go by the pointer. AvpListDeleteAll, which also runs when the list
// is torn down, frees the pairs it holds.
QOR_DEFINE_CLASS(AVP, QorClass, &QLANYNewClass, nullptr,
                 qorDescribe<AVP>("AVP", "QLANY", {"AvpQueryName", "AvpSetName"}, false, false))
QOR_DEFINE_CLASS(M_AVPSTR, QorClass, &M_QLANYNewClass, nullptr,
                 qorDescribe<M_AVPSTR>("M_AVPSTR", "M_QLANY", {"M_AvpStrCreate"}, false, false))
QOR_DEFINE_CLASS(AVPSTR, M_AVPSTR, &AVPNewClass, &M_AVPSTRNewClass,
                 qorDescribe<AVPSTR>("AVPSTR", "AVP", {"AvpStrQueryValue", "AvpStrSetValue"}, false,
                                     false))
QOR_DEFINE_CLASS(AVPLIST, QorClass, &QLANYNewClass, nullptr,
                 qorDescribe<AVPLIST>("AVPLIST", "QLANY",
                                      {"AvpListFind", "AvpListAdd", "AvpListRemove",
                                       "AvpListDeleteAll", "AvpListQueryFirst", "AvpListQueryNext",
                                       "AvpListQueryCount"},
                                      false, true))

AVPSTR* M_AVPSTR::M_AvpStrCreate(Environment* ev, const char* name, const char* value) {
  AVPSTR* p = qorNew<AVPSTR>(this, ev);
  if (p) {
    p->AvpSetName(ev, name);
    p->AvpStrSetValue(ev, value);
  }
  return p;
}

void AVPLIST::qorUninit(Environment* ev) { AvpListDeleteAll(ev); }

// Case is ignored and the first match wins: with "Size" added before "SIZE", either spelling finds
// the first. Pairs without a name are passed over.
AVP* AVPLIST::AvpListFind(Environment* ev, const char* name) const {
  if (!name) return nullptr;
  for (AVP* p : pairs_) {
    const char* n = p->AvpQueryName(ev);
    if (n && strcasecmp(n, name) == 0) return p;
  }
  return nullptr;
}

// The list keeps the pointer and later frees it, so add a pair once, to one list only.
std::uint32_t AVPLIST::AvpListAdd(Environment*, AVP* pair) {
  if (!pair) return 87;
  pairs_.push_back(pair);
  return 0;
}

// Only unlinks the pair; freeing it is then up to the caller.
std::uint32_t AVPLIST::AvpListRemove(Environment*, AVP* pair) {
  auto it = std::find(pairs_.begin(), pairs_.end(), pair);
  if (it == pairs_.end()) return 1;
  pairs_.erase(it);
  return 0;
}

std::uint32_t AVPLIST::AvpListDeleteAll(Environment* ev) {
  std::vector<AVP*> pairs;
  // Emptying the member first means that code run by qorFree finds an empty list, not pointers
  // already freed.
  pairs.swap(pairs_);
  for (AVP* p : pairs) qorFree(p, ev);
  return 0;
}

// No cursor is kept, as each step searches for the given pair again. Fetch the next pair before
// removing the current one, since a pair no longer listed gives null.
AVP* AVPLIST::AvpListQueryNext(Environment*, AVP* pair) const {
  auto it = std::find(pairs_.begin(), pairs_.end(), pair);
  if (it == pairs_.end() || ++it == pairs_.end()) return nullptr;
  return *it;
}
