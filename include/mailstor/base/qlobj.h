// Base classes of store objects: QLANY (type code, read-only mark), QLOBJ
// (names, bindings to handles, session and parent, objects and items, parsed
// mark, extended information) and the metaclass M_QLANY.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mailstor/export.h"
#include "mailstor/qor.h"

MAILSTOR_API_BEGIN

class SESSION;
class QLOBJ;

// Store object type codes (AnyQueryType).
constexpr std::uint16_t QLTYPE_ANY = 0x00;
constexpr std::uint16_t QLTYPE_INDEX = 0x0C;
constexpr std::uint16_t QLTYPE_FOLDER = 0x0D;
constexpr std::uint16_t QLTYPE_NOTE = 0x0F;
constexpr std::uint16_t QLTYPE_NOTEPART = 0x10;
constexpr std::uint16_t QLTYPE_NEWADDRBOOK = 0x11;  // MailStoreMakePhysName only
constexpr std::uint16_t QLTYPE_ADDRBOOK = 0x13;

// What the base and server libraries need of a handle of the store. The
// store's HANDLE class implements it; objects are bound to handles through it.
class StoreHandle {
 public:
  // The physical name of the handle's object (owned by the handle), or null.
  virtual const char* StoreHandleQueryName(Environment* ev) = 0;
  // Gives the handle's shared object state a new physical name (a burst
  // letter becomes its envelope). 0 when the name is set.
  virtual std::uint32_t StoreHandleSetPhysName(Environment* ev, const char* name) = 0;
  virtual StoreHandle* StoreHandleQueryParent(Environment* ev) = 0;
  virtual SESSION* StoreHandleQuerySession(Environment* ev) = 0;
  virtual std::uint32_t StoreHandleQueryType(Environment* ev) = 0;

 protected:
  ~StoreHandle() = default;
};

class QLANY : public QorObject {
 public:
  virtual std::uint16_t AnyQueryType(Environment*) { return QLTYPE_ANY; }
  std::uint32_t AnySetReadonly(Environment*, int readonly) {
    readonly_ = readonly != 0;
    return 0;
  }
  int AnyQueryReadonly(Environment*) const { return readonly_ ? 1 : 0; }

 private:
  bool readonly_ = false;
};

// Metaclass offered by the base library for classes that add class methods.
class M_QLANY : public QorClass {};

class QLOBJ : public QLANY {
 public:
  // Names. Strings are copied; queries return the object's own copy or null.
  const char* ObjQueryName(Environment*) const { return name_ ? name_->c_str() : nullptr; }
  std::uint32_t ObjSetName(Environment*, const char* name) {
    set(name_, name);
    return 0;
  }
  const char* ObjQueryFileName(Environment*) const {
    return fileName_ ? fileName_->c_str() : nullptr;
  }
  std::uint32_t ObjSetFileName(Environment*, const char* name) {
    set(fileName_, name);
    return 0;
  }

  // Bindings (not owned).
  StoreHandle* ObjQueryHandle(Environment*) const { return handle_; }
  std::uint32_t ObjSetHandle(Environment*, StoreHandle* h) {
    handle_ = h;
    return 0;
  }
  StoreHandle* ObjQueryParentHandle(Environment*) const { return parentHandle_; }
  std::uint32_t ObjSetParentHandle(Environment*, StoreHandle* h) {
    parentHandle_ = h;
    return 0;
  }
  SESSION* ObjQuerySession(Environment*) const { return session_; }
  std::uint32_t ObjSetSession(Environment*, SESSION* s) {
    session_ = s;
    return 0;
  }
  QLOBJ* ObjQueryParent(Environment*) const { return parent_; }
  std::uint32_t ObjSetParent(Environment*, QLOBJ* p) {
    parent_ = p;
    return 0;
  }

  // Objects this one carries (not owned): for an index entry, the object it
  // describes. Items are what ObjQueryFirstItem walks: by default the
  // objects; a note walks its parts.
  std::uint32_t ObjSetObjects(Environment*, QLOBJ* const* objects, std::uint32_t count) {
    objects_.assign(objects, objects + count);
    return 0;
  }
  const std::vector<QLOBJ*>& ObjQueryObjects(Environment*) const { return objects_; }
  virtual QLOBJ* ObjQueryFirstItem(Environment*);
  virtual QLOBJ* ObjQueryNextItem(Environment*, QLOBJ* item);

  int ObjQueryParsed(Environment*) const { return parsed_ ? 1 : 0; }
  std::uint32_t ObjSetParsed(Environment*, int parsed) {
    parsed_ = parsed != 0;
    return 0;
  }

  // Extended information: named items with byte values. For a folder it is
  // kept in the file named by its physical name with ".XTR" (the layout is in
  // docs/store-format.md). Keys are 8 characters ("$SORTED "); a shorter key
  // is padded with blanks, a longer one refused (87), values up to 64 KiB.
  // ObjReadExtInfo: 0 when read (a missing file reads as empty; the object's
  // items become the file's), nonzero when the object has no physical name
  // (87) or the file is damaged (13) or unreadable.
  // ObjWriteExtInfo: merges the object's items into the file's (items the
  // object did not set stay) and replaces the file whole; 0, or a code. A
  // damaged file is never overwritten: the write answers 13.
  virtual std::uint32_t ObjReadExtInfo(Environment* ev);
  std::uint32_t ObjSetExtInfoItem(Environment* ev, const char* key, const void* value,
                                  std::uint32_t length);
  // The value of an item, or nothing.
  std::optional<std::string> ObjQueryExtInfoItem(Environment* ev, const char* key) const;
  virtual std::uint32_t ObjWriteExtInfo(Environment* ev);
  // The file that holds the extended information, or empty when none can be named.
  virtual std::string ObjQueryExtInfoFileName(Environment* ev);

  // Fill an index entry from the object (NOTE does, from its header data),
  // and copy the object into a folder (the server's note does). 1: not
  // supported by this class.
  virtual std::uint32_t ObjUpdateIndexEntry(Environment* ev, QLOBJ* entry);
  virtual std::uint32_t ObjCopyToFolder(Environment* ev, QLOBJ* folder, int mode);

 protected:
  std::vector<std::pair<std::string, std::string>> extInfo_;  // in the order items were set
  // The names from text that need not end in a NUL (null: none), into the
  // strings the object has, keeping their room.
  void objAssignNames(const std::string_view* fileName, const std::string_view* name) {
    assign(fileName_, fileName);
    assign(name_, name);
  }

 private:
  static void set(std::optional<std::string>& field, const char* value) {
    if (value)
      field = value;
    else
      field.reset();
  }
  static void assign(std::optional<std::string>& field, const std::string_view* value) {
    if (!value)
      field.reset();
    else if (field)
      field->assign(value->data(), value->size());
    else
      field.emplace(value->data(), value->size());
  }
  std::optional<std::string> name_;
  std::optional<std::string> fileName_;
  StoreHandle* handle_ = nullptr;
  StoreHandle* parentHandle_ = nullptr;
  SESSION* session_ = nullptr;
  QLOBJ* parent_ = nullptr;
  std::vector<QLOBJ*> objects_;
  bool parsed_ = false;
};

QOR_DECLARE_CLASS(QLANY, QorClass)
QOR_DECLARE_CLASS(M_QLANY, QorClass)
QOR_DECLARE_CLASS(QLOBJ, QorClass)

MAILSTOR_API_END
