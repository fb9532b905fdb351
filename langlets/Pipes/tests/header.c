/* Pipes.h compiles on its own as C11, without a warning. */
#include "Pipes.h"

int main(void) { return PIPES_MAGIC_NUMBER == 1; }
