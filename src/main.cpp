/*
 * Hands the command-line arguments to cli::start_main and returns its result as the exit status.
 */
#include "cli.h"

int main(int argc, char** argv) { return cli::start_main(argc, argv); }
