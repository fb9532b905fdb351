// Compiled as C++: the public headers must be valid C++ too.
#include "all_public_headers.h"

int main() {
    SlaveVP slave{};
    return slave.slaveNum;
}
