/* kiv_demo: a matrix product on Kiv's services language.
 *
 * The product C = A x B is handed to the divider-kernel-undivider pattern:
 * the divider cuts C into bands of rows, one kernel task per band computes
 * it, and the undivider folds each band's checksum into the whole.  Inside
 * the kernels the other services keep shared work right: a data singleton
 * transposes B once for all bands, a function singleton writes the log's
 * header once, a transaction keeps log lines whole, and an isolated function
 * counts the rows done.  A product too small to cut runs as one serial
 * kernel. */
#ifndef KIV_DEMO_H
#define KIV_DEMO_H

#include "Kiv.h"
#include "langlets/KivServ__wrapper_library.h"

enum { DEMO_LOG_BYTES = 4096, DEMO_MIN_ROWS_TO_CUT = 16 };

/* One product C (n x p) = A (n x m) x B (m x p), row-major. */
typedef struct Product {
    int n, m, p;
    const double *A, *B;
    double *C;
    double *Bt;                     /* B transposed, made once by the first kernel */
    KivServSingleton *transposeOnce; /* NULL until the first kernel asks */
    double checksum;                /* sum of C's elements, folded band by band */
} Product;

/* What the kernels share across products. */
typedef struct SharedLog {
    char text[DEMO_LOG_BYTES];
    int length;
    int transpositions;
    int rowsDone; /* counted inside the master */
} SharedLog;

extern SharedLog demoLog;

/* The row band [row0, row1) of a product: a child piece's payload. */
typedef struct Band {
    Product *product;
    int row0, row1;
    double checksum;
} Band;

/* The DKU instance that multiplies, and one whole product through it:
 * returns once every band has been folded in. */
DKUInstance *make_product_instance(SlaveVP *slave);
void multiply(DKUInstance *instance, Product *product, SlaveVP *slave);

/* Steps the kernels share, each through one service. */
void transpose_B_once(Product *product, SlaveVP *slave);
void log_band(const Band *band, SlaveVP *slave);
void count_rows(int rows, SlaveVP *slave);

#endif
