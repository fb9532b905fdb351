/* Compiled as C11: the public headers must be valid C. */
#include "all_public_headers.h"

int main(void) {
    SlaveVP slave = {0};
    return (int)slave.slaveNum;
}
