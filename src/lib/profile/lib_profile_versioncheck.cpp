// The module's load-time compatibility check: hands this unit's path and the
// module's build identifier to the system layer, which warns on a mismatch.
#include "platform/korvane_sys.h"

namespace {

struct kvn_CLibProfileVersionCheck {
  kvn_CLibProfileVersionCheck() { kvn_SysVersionCheckWith(__FILE__, KVN_SYS_BUILD_ID); }
};

const kvn_CLibProfileVersionCheck g_VersionCheck;

}  // namespace
