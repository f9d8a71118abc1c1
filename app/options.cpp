// Placeholder.
#include "app/options.h"
#include <cstdlib>
#include <cstring>
#include "app/vorn.h"
void getoptions() { std::strcpy(pkte, "PKT"); }
void showhelp() { std::exit(1); }
