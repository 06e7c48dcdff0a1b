// Log helper of the reframe effect: every line is "[PLUGIN-IMPORT][<thread id>][<function>] "
// followed by the message, at the levels 8 (errors), 24 (traces) and 40 (details).
#pragma once

#include "log/log.h"

#define RF_LOG(level, fmt, ...)                                                         \
    vlog((level), "[PLUGIN-IMPORT][%d][%s] " fmt, static_cast<int>(pano_log::gettid()), \
         __func__ __VA_OPT__(, ) __VA_ARGS__)
