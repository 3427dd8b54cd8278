// Kept for hosts that include the older path: this interface now lives in
// "mailstor/mailutil/arrival.h".
#pragma once

#include "mailstor/mailutil/arrival.h"
