// The program's entry: registers the start-up hook and hands over to the launcher, whose
// result is the exit code. The command line is not read.
#include "app/src/lib.h"

int main() { return qev_app::main_entry(); }
