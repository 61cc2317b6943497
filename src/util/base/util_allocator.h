// The module's heap allocation (array and object hooks of the system layer,
// the byte-count check, the class-level operators), under the include path
// that the templates and the profile library use. It lives in the utility
// library, which allocates with it too and must not depend on the templates.
#pragma once

#include "platform/korvane_util.h"
