// QLADDR: one mail address of a note's header lists (senders, To, Cc).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "mailstor/base/qlobj.h"
#include "mailstor/export.h"

MAILSTOR_API_BEGIN

class QLADDR : public QLOBJ {
 public:
  // The address as written in the header ("Ann Lee <ann@example.org>"): a new
  // malloc'd copy that the caller frees, or null when none is set.
  char* AddrQueryText(Environment* ev) const;
  std::uint32_t AddrSetText(Environment*, const char* text) {
    set(text_, text);
    return 0;
  }
  // The local part of the address ("ann"), the object's own copy, or null.
  const char* AddrQueryUserId(Environment*) const { return userId_ ? userId_->c_str() : nullptr; }
  std::uint32_t AddrSetUserId(Environment*, const char* userId) {
    set(userId_, userId);
    return 0;
  }
  // The domain ("example.org"), or null.
  const char* AddrQueryDomain(Environment*) const { return domain_ ? domain_->c_str() : nullptr; }
  std::uint32_t AddrSetDomain(Environment*, const char* domain) {
    set(domain_, domain);
    return 0;
  }
  // The display name ("Ann Lee"), or null.
  const char* AddrQueryDisplayName(Environment*) const {
    return displayName_ ? displayName_->c_str() : nullptr;
  }
  std::uint32_t AddrSetDisplayName(Environment*, const char* name) {
    set(displayName_, name);
    return 0;
  }
  // Sets the user ID and the domain from an address "local@domain" (the
  // last '@' divides them; without one the whole text is the user ID). Null
  // clears both.
  std::uint32_t AddrSetAddress(Environment* ev, const char* address);

 private:
  static void set(std::optional<std::string>& f, const char* v) {
    if (v)
      f = v;
    else
      f.reset();
  }
  std::optional<std::string> text_;
  std::optional<std::string> userId_;
  std::optional<std::string> domain_;
  std::optional<std::string> displayName_;
};

QOR_DECLARE_CLASS(QLADDR, QorClass)

MAILSTOR_API_END
