// Kept for hosts that include the older path: this interface now lives in
// "mailstor/mailutil/mailbox.h".
#pragma once

#include "mailstor/mailutil/mailbox.h"
