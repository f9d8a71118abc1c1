/*
 * Passes the command line unchanged to vorn_main.
 */
#include "app/run/run.h"

// If vorn_main returns, main yields 0.
int main(int argc, char** argv) { vorn_main(argc, argv); }
