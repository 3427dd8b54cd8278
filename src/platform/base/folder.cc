// FOLDER: a folder of the store; its physical name and extended information file.
#include "mailstor/base/folder.h"

QOR_DEFINE_CLASS(FOLDER, QorClass, &QLOBJNewClass, nullptr,
                 qorDescribe<FOLDER>("FOLDER", "QLOBJ",
                                     {"FolderQueryFlags", "FolderSetFlags", "FolderQueryPhysName"},
                                     false, false))

std::string FOLDER::FolderQueryPhysName(Environment* ev) {
  const char* name = nullptr;
  if (StoreHandle* h = ObjQueryHandle(ev)) name = h->StoreHandleQueryName(ev);
  if (!name && (flags_ & FOLDER_EXISTING)) name = ObjQueryName(ev);
  return name ? std::string(name) : std::string();
}

std::string FOLDER::ObjQueryExtInfoFileName(Environment* ev) {
  std::string phys = FolderQueryPhysName(ev);
  // "D/" names the directory D: its file is "D.XTR" beside it, not inside it.
  while (phys.size() > 1 && phys.back() == '/') phys.pop_back();
  if (phys.empty() || phys == "/") return std::string();
  return phys + ".XTR";
}
