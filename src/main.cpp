/*
 * Enters the program; run's result becomes the exit code.
 */
#include "run.hpp"

int main() { return quillet::run(); }
