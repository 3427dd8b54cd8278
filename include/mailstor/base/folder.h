// FOLDER: a folder of the store (a directory), with its flags and its
// extended information file.
#pragma once

#include <cstdint>
#include <string>

#include "mailstor/base/qlobj.h"
#include "mailstor/export.h"

MAILSTOR_API_BEGIN

// Folder flags (FolderQueryFlags).
constexpr std::uint32_t FOLDER_EXISTING = 0x10;  // the object stands for an existing directory

class FOLDER : public QLOBJ {
 public:
  std::uint16_t AnyQueryType(Environment*) override { return QLTYPE_FOLDER; }
  std::uint32_t FolderQueryFlags(Environment*) const { return flags_; }
  std::uint32_t FolderSetFlags(Environment*, std::uint32_t flags) {
    flags_ = flags;
    return 0;
  }

  // The folder's physical name: the bound handle's name, else the object's
  // name when FOLDER_EXISTING is set; empty when neither gives one.
  std::string FolderQueryPhysName(Environment* ev);
  // The physical name with ".XTR" appended; empty without a physical name.
  std::string ObjQueryExtInfoFileName(Environment* ev) override;

 private:
  std::uint32_t flags_ = 0;
};

QOR_DECLARE_CLASS(FOLDER, QorClass)

MAILSTOR_API_END
