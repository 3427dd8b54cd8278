// Attribute-value pairs: AVP (a named value), AVPSTR (a string value) and
// AVPLIST (an ordered list of pairs that owns them).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mailstor/base/qlobj.h"
#include "mailstor/export.h"

MAILSTOR_API_BEGIN

class AVP : public QLANY {
 public:
  const char* AvpQueryName(Environment*) const { return name_ ? name_->c_str() : nullptr; }
  std::uint32_t AvpSetName(Environment*, const char* name) {
    if (name)
      name_ = name;
    else
      name_.reset();
    return 0;
  }

 private:
  std::optional<std::string> name_;
};

class AVPSTR : public AVP {
 public:
  const char* AvpStrQueryValue(Environment*) const { return value_ ? value_->c_str() : nullptr; }
  std::uint32_t AvpStrSetValue(Environment*, const char* value) {
    if (value)
      value_ = value;
    else
      value_.reset();
    return 0;
  }

 private:
  std::optional<std::string> value_;
};

class M_AVPSTR : public M_QLANY {
 public:
  // A new pair with copies of the name and the value (either may be null), or null.
  AVPSTR* M_AvpStrCreate(Environment* ev, const char* name, const char* value);
};

// Owns its pairs: they are destroyed with the list or by AvpListDelete*.
class AVPLIST : public QLANY {
 public:
  void qorUninit(Environment* ev);

  // The first pair whose name equals name without regard to case, or null.
  AVP* AvpListFind(Environment* ev, const char* name) const;
  // Appends the pair (the list takes it over). 87 for null.
  std::uint32_t AvpListAdd(Environment* ev, AVP* pair);
  // Unlinks the pair without destroying it; 1 when it is not in the list.
  std::uint32_t AvpListRemove(Environment* ev, AVP* pair);
  std::uint32_t AvpListDeleteAll(Environment* ev);
  AVP* AvpListQueryFirst(Environment*) const { return pairs_.empty() ? nullptr : pairs_.front(); }
  AVP* AvpListQueryNext(Environment* ev, AVP* pair) const;
  std::uint32_t AvpListQueryCount(Environment*) const {
    return static_cast<std::uint32_t>(pairs_.size());
  }

 private:
  std::vector<AVP*> pairs_;
};

QOR_DECLARE_CLASS(AVP, QorClass)
QOR_DECLARE_CLASS(M_AVPSTR, QorClass)
QOR_DECLARE_CLASS(AVPSTR, M_AVPSTR)
QOR_DECLARE_CLASS(AVPLIST, QorClass)

MAILSTOR_API_END
