// Validity checks of objects.
#include "mailstor/base/util.h"

void UtilEatCookie(QorObject* obj, Environment*) { qorEatCookie(obj); }

int ObjIsA(const void* obj, const QorClass* cls) { return qorObjIsA(obj, cls); }
