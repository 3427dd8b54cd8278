// Kept for hosts that include the older path: this interface now lives in
// "mailstor/mailutil/mailutil.h".
#pragma once

#include "mailstor/mailutil/mailutil.h"
