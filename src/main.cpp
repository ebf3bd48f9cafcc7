/*
 * Hands the process's arguments to the shell entry point, nothing more.
 */
#include "client.hpp"

int main(int argc, char** argv) { tolvane::shell_entry(argc, argv); }
