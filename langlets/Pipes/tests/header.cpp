// Pipes.h compiles on its own as C++, without a warning.
#include "Pipes.h"

int main() { return PIPES_MAGIC_NUMBER == 1; }
