/*
 * Hands the arguments to the startup code and returns its exit status.
 */
#include "startup/main.hpp"

int main(int argc, char** argv) { return kestrova::startup::Main(argc, argv); }
