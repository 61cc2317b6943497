// korvane_profile_compare: did a change make frames slower, and where?
// Compares the run statistics files of a base build's runs against a
// candidate build's and gives a verdict that a build pipeline can gate on
// by its exit code (compare/compare_runs.h).
#include <cstdio>

#include "compare/compare_runs.h"

int main(int Argc, char **Argv) {
  const int Rc = kvn_ToolCompare::kvn_ToolCompareMain(Argc, Argv, stdout, stderr);
  if (std::fflush(stdout) != 0 && Rc != 2) {
    std::fprintf(stderr, "korvane_profile_compare: cannot write the output\n");
    return 2;
  }
  return Rc;
}
