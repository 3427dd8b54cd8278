// QLANY, M_QLANY and QLOBJ: the base classes of store objects.
#include "mailstor/base/qlobj.h"

#include <algorithm>
#include <cstring>

#include "internal/base/ext_info.h"

QOR_DEFINE_CLASS(QLANY, QorClass, nullptr, nullptr,
                 qorDescribe<QLANY>("QLANY", "QorObject",
                                    {"AnyQueryType", "AnySetReadonly", "AnyQueryReadonly"}, false,
                                    false))
QOR_DEFINE_CLASS(M_QLANY, QorClass, nullptr, nullptr,
                 qorDescribe<M_QLANY>("M_QLANY", "QorClass", {}, false, false))
QOR_DEFINE_CLASS(
    QLOBJ, QorClass, &QLANYNewClass, nullptr,
    qorDescribe<QLOBJ>("QLOBJ", "QLANY",
                       {"ObjQueryName",         "ObjSetName",         "ObjQueryFileName",
                        "ObjSetFileName",       "ObjQueryHandle",     "ObjSetHandle",
                        "ObjQueryParentHandle", "ObjSetParentHandle", "ObjQuerySession",
                        "ObjSetSession",        "ObjQueryParent",     "ObjSetParent",
                        "ObjSetObjects",        "ObjQueryFirstItem",  "ObjQueryNextItem",
                        "ObjQueryParsed",       "ObjSetParsed",       "ObjReadExtInfo",
                        "ObjSetExtInfoItem",    "ObjWriteExtInfo",    "ObjUpdateIndexEntry",
                        "ObjCopyToFolder"},
                       false, false))

QLOBJ* QLOBJ::ObjQueryFirstItem(Environment*) {
  return objects_.empty() ? nullptr : objects_.front();
}

// Looks the item up by pointer on every call, so a walk keeps no cursor but costs a search per
// step. Null is the answer for the last item and also for one that isn't in objects_, so removing
// the current item ends a walk early. A pointer listed twice would send the walk back to its first
// place.
QLOBJ* QLOBJ::ObjQueryNextItem(Environment*, QLOBJ* item) {
  auto it = std::find(objects_.begin(), objects_.end(), item);
  if (it == objects_.end() || ++it == objects_.end()) return nullptr;
  return *it;
}

// Keys are 8 characters ("$SORTED "); a shorter key is padded with blanks.
std::uint32_t QLOBJ::ObjSetExtInfoItem(Environment*, const char* key, const void* value,
                                       std::uint32_t length) {
  std::optional<std::string> k = ext_info::normaliseKey(key);
  // Refused before extInfo_ is touched, so an earlier value of the key survives a bad call. A null
  // value is accepted with length 0 and stored as an empty string; the key is not removed.
  if (!k || (length && !value) || length > EXTINFO_MAX_VALUE) return 87;
  std::string v(static_cast<const char*>(value), value ? length : 0);
  // Replacing comes before the limit check, so a key already present can be changed in a full
  // list, and it keeps its place.
  for (auto& item : extInfo_) {
    if (item.first == *k) {
      item.second = std::move(v);
      return 0;
    }
  }
  if (extInfo_.size() >= EXTINFO_MAX_ITEMS) return 111;
  extInfo_.emplace_back(std::move(*k), std::move(v));
  return 0;
}

// Normalises the key as ObjSetExtInfoItem does, so a short key finds its padded entry. An unusable
// or absent key gives nullopt, which differs from a stored empty value.
std::optional<std::string> QLOBJ::ObjQueryExtInfoItem(Environment*, const char* key) const {
  std::optional<std::string> k = ext_info::normaliseKey(key);
  if (!k) return std::nullopt;
  for (const auto& item : extInfo_)
    if (item.first == *k) return item.second;
  return std::nullopt;
}

// Touches nothing and returns 1, where ObjSetExtInfoItem returns 0 for success.
std::uint32_t QLOBJ::ObjUpdateIndexEntry(Environment*, QLOBJ*) { return 1; }
std::uint32_t QLOBJ::ObjCopyToFolder(Environment*, QLOBJ*, int) { return 1; }
