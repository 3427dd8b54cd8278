// QLADDR: a mail address of a note's header.
#include "mailstor/base/addr.h"

#include <cstdlib>
#include <cstring>

// Registers the address class with the object system and implements two of its methods, one that
// copies out the text and one that splits an address into user id and domain.
QOR_DEFINE_CLASS(QLADDR, QorClass, &QLOBJNewClass, nullptr,
                 qorDescribe<QLADDR>("QLADDR", "QLOBJ",
                                     {"AddrQueryText", "AddrSetText", "AddrQueryUserId",
                                      "AddrSetUserId", "AddrQueryDomain", "AddrSetDomain",
                                      "AddrQueryDisplayName", "AddrSetDisplayName",
                                      "AddrSetAddress"},
                                     false, false))

char* QLADDR::AddrQueryText(Environment*) const { return text_ ? strdup(text_->c_str()) : nullptr; }

std::uint32_t QLADDR::AddrSetAddress(Environment*, const char* address) {
  if (!address) {
    userId_.reset();
    domain_.reset();
    return 0;
  }
  // The last '@' divides, so "a@b@host" gives user "a@b" and domain "host". Without one, the whole
  // string is the user id and an earlier domain is cleared.
  const char* at = std::strrchr(address, '@');
  if (!at) {
    userId_ = address;
    domain_.reset();
  } else {
    userId_ = std::string(address, at);
    domain_ = std::string(at + 1);
  }
  return 0;
}
