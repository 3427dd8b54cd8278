// Kept for hosts that include the older path: this interface now lives in
// "mailstor/mailutil/filing.h".
#pragma once

#include "mailstor/mailutil/filing.h"
