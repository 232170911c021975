/*
 * Passes the command line unchanged to cli_main; reaching the end returns 0.
 */
#include "cli/cli.h"

int main(int argc, char *argv[])
{
	cli_main(argc, argv);
}
