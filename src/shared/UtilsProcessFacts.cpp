#include "shared/UtilsProcess.h"

#include <unistd.h>

namespace Utils {

int getProcessId() { return static_cast<int>(::getpid()); }

}  // namespace Utils
