// The run sequence of the program.
#pragma once

// Runs the whole job in the current directory and ends the program.
[[noreturn]] void vorn_main(int argc, char** argv);
