#include "lib/app/run.hpp"

int main() { return quillet::run(); }
