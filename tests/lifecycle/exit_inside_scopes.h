// A thread that ends inside two open scopes: opens Outer, then Inner, calls
// Inside(Arg), and calls pthread_exit there. The form without unwinding is
// built without exceptions; the test builds the same shape with them.
#pragma once

void kvn_test_ExitInsideScopesNoUnwind(const char *Outer, const char *Inner, void (*Inside)(void *), void *Arg);
