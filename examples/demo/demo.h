/* kiv_demo: a matrix product on Kiv's services language, on one core and on
 * many.
 *
 * The product C = A x B is handed to the divider-kernel-undivider pattern:
 * the divider cuts C into bands of rows, one kernel task per band computes
 * it, and the undivider folds each band's checksum into the whole.  Inside
 * the kernels the other services keep shared work right: a data singleton
 * transposes B once for all bands, a function singleton writes the log's
 * header once, a transaction keeps log lines whole, and an isolated function
 * counts the rows done.  A product too small to cut runs as one serial
 * kernel.
 *
 * The big product is measured: interval probes hold its phases (divide,
 * kernels, undivide, check), every row's time goes into the histogram of a
 * probe, and the time of every band's rows into a histogram that shutdown
 * prints and saves. */
#ifndef KIV_DEMO_H
#define KIV_DEMO_H

#include "Kiv.h"
#include "langlets/KivServ__wrapper_library.h"

enum { DEMO_LOG_BYTES = 16384, DEMO_MIN_ROWS_TO_CUT = 16 };

/* The interval probes that one measured product records into. */
typedef struct Phases {
    int32 divide;   /* the divider's run */
    int32 kernels;  /* end of the divider to the end of the last band's rows */
    int32 undivide; /* from there to the waiting slave's return: the last fold and the hand-back */
    int32 check;    /* comparing C with the plain loop's product */
} Phases;

/* One product C (n x p) = A (n x m) x B (m x p), row-major. */
typedef struct Product {
    int n, m, p;
    const double *A, *B;
    double *C;
    double *Bt;                      /* B transposed, made once by the first kernel */
    KivServSingleton *transposeOnce; /* NULL until the first kernel asks */
    double checksum;                 /* sum of C's elements, folded band by band */
    int rowsDone;                    /* counted inside the master */
    /* Measurement, for a product that has it (else NULL). */
    const Phases *phases;
    double *rowSecs; /* each row's time, written by the kernel that computes it */
    int numBands;
    int32 *bandUsecs; /* each band's time, gathered when the product is complete */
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
    int32 usecs; /* the time its rows took: the kernel sends no request meanwhile, so it stays on one core */
} Band;

/* Seconds on a monotonic clock. */
double demo_seconds(void);

/* The DKU instance that multiplies, and one whole product through it:
 * returns once every band has been folded in. */
DKUInstance *make_product_instance(SlaveVP *slave);
void multiply(DKUInstance *instance, Product *product, SlaveVP *slave);

/* Steps the kernels share, each through one service. */
void transpose_B_once(Product *product, SlaveVP *slave);
void log_band(const Band *band, SlaveVP *slave);
void count_rows(Product *product, int rows, SlaveVP *slave);

#endif
