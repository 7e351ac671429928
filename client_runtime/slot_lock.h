// The slot lock the runtime holds while the job runs. Internal to the runtime.
#pragma once

#include "support/file_lock.h"

constexpr const char SLOT_LOCK_FILE[] = "kavro_lockfile";

// The process's lock on SLOT_LOCK_FILE; constructed with no file open.
LOCK_FILE& slot_lock();
