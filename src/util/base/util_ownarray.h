// The owning array kvn_CUtilOwnArray<T>, under the include path that the
// templates and the profile library use. It lives in the utility library,
// which exports its character instance and must not depend on the templates.
#pragma once

#include "platform/korvane_util.h"
