/*
 * Defines processLogger; it starts null, so ZT_LOG_* macros log nothing.
 */
#include "shared/ILogger.h"

ILogger* processLogger = nullptr;
