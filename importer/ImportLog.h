// Log helpers of the importer's front end: every line carries the "[PLUGIN-IMPORT][tid][function] "
// prefix. IMPORT_LOG names the calling C++ function; IMPORT_LOG_AS names the function explicitly
// (the dialog controller logs under its action-method names).
#pragma once

#include "log/log.h"

#define IMPORT_LOG(level, fmt, ...) \
    vlog((level), "[PLUGIN-IMPORT][%d][%s] " fmt, static_cast<int>(pano_log::gettid()), __func__, ##__VA_ARGS__)
#define IMPORT_LOG_AS(level, function, fmt, ...) \
    vlog((level), "[PLUGIN-IMPORT][%d][%s] " fmt, static_cast<int>(pano_log::gettid()), (function), ##__VA_ARGS__)
