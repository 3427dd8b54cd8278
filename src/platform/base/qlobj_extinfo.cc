// Extended information of store objects: to be written with the store
// object classes (the .XTR file of a folder).
#include "mailstor/base/qlobj.h"

std::string QLOBJ::ObjQueryExtInfoFileName(Environment*) { return std::string(); }
std::uint32_t QLOBJ::ObjReadExtInfo(Environment*) { return 1; }
std::uint32_t QLOBJ::ObjWriteExtInfo(Environment*) { return 1; }
