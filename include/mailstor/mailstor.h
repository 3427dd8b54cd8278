// mailstor: the whole public interface of the mail store library.
//
// A host server includes this header and links -lmailstor (pkg-config mailstor).
// docs/library.md describes the interface.
#pragma once

#include "mailstor/base/addr.h"
#include "mailstor/base/avp.h"
#include "mailstor/base/crc32c.h"
#include "mailstor/base/datetime.h"
#include "mailstor/base/file.h"
#include "mailstor/base/folder.h"
#include "mailstor/base/gmlstr.h"
#include "mailstor/base/index.h"
#include "mailstor/base/list.h"
#include "mailstor/base/log.h"
#include "mailstor/base/mengine.h"
#include "mailstor/base/nickdb.h"
#include "mailstor/base/note.h"
#include "mailstor/base/pipe.h"
#include "mailstor/base/qlobj.h"
#include "mailstor/base/sem.h"
#include "mailstor/base/session.h"
#include "mailstor/base/util.h"
#include "mailstor/host/exit_list.h"
#include "mailstor/host/resources.h"
#include "mailstor/host/runtime.h"
#include "mailstor/mailctrl/globalst.h"
#include "mailstor/mailctrl/handle.h"
#include "mailstor/mailctrl/objstate.h"
#include "mailstor/mailctrl/shp.h"
#include "mailstor/module.h"
#include "mailstor/qor.h"
#include "mailstor/store/storage.h"
