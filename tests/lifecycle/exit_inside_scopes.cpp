// Built without exceptions: pthread_exit leaves these frames without running
// their destructors, so the two scopes never end, as in engine code built
// that way.
#include <pthread.h>

#include "lifecycle/exit_inside_scopes.h"
#include "platform/korvane_sys.h"

void kvn_test_ExitInsideScopesNoUnwind(const char *Outer, const char *Inner, void (*Inside)(void *), void *Arg) {
  kvn_CSysActivityScope OuterScope(Outer);
  kvn_CSysActivityScope InnerScope(Inner);
  Inside(Arg);
  pthread_exit(nullptr);
}
