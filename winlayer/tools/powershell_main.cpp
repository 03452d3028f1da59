// The program in place of PowerShell: carries out the update's command forms.
#include "winlayer/tools/powershell_ops.h"

int main(int argc, char** argv) { return winlayer::powershell::run(argc, argv); }
