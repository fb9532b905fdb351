/* Compiled as C11: the headers by their place under kiv/, and literals as
 * the texts they read. */
#include "namespaced_headers.h"
#include "literal_texts.h"

int main(void) { return 0; }
