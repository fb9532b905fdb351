/* The steps that every band kernel shares with the others, each kept right
 * by one service of the services language. */
#include <stdio.h>
#include "Services_offered_by_Kiv/MEAS__Counter_Recording.h"
#include "demo.h"

SharedLog demoLog;

enum { LOG_HEADER_SINGLETON = 1, LOG_TRANSACTION = 1 };

__attribute__((noinline)) static void transpose_body(Product *prod) {
    prod->Bt = Kiv_WL__malloc(prod->m * prod->p * (int32)sizeof(double));
    for (int k = 0; k < prod->m; ++k)
        for (int j = 0; j < prod->p; ++j) prod->Bt[j * prod->m + k] = prod->B[k * prod->p + j];
    demoLog.transpositions += 1;
}

/* Holds a data singleton: one copy of code (noipa), the body in a function
 * of its own, nothing from the body used after the end call. */
__attribute__((noipa)) void transpose_B_once(Product *product, SlaveVP *slave) {
    KivServ__start_data_singleton(&product->transposeOnce, slave);
    transpose_body(product);
    KivServ__end_data_singleton(&product->transposeOnce, slave);
}

/* A line that does not fit is left out whole. */
static void append(const char *line) {
    int room = DEMO_LOG_BYTES - demoLog.length;
    int written = snprintf(demoLog.text + demoLog.length, room, "%s", line);
    if (written < room) demoLog.length += written;
    else demoLog.text[demoLog.length] = '\0';
}

__attribute__((noinline)) static void header_body(void) { append("bands:\n"); }

/* Holds function singleton 1. */
__attribute__((noipa)) static void write_header_once(SlaveVP *slave) {
    KivServ__start_fn_singleton(LOG_HEADER_SINGLETON, slave);
    header_body();
    KivServ__end_fn_singleton(LOG_HEADER_SINGLETON, slave);
}

void log_band(const Band *band, SlaveVP *slave) {
    char line[64];
    snprintf(line, sizeof line, "  rows %d..%d\n", band->row0, band->row1 - 1);
    write_header_once(slave);
    KivServ__start_transaction(LOG_TRANSACTION, slave);
    append(line);
    KivServ__end_transaction(LOG_TRANSACTION, slave);
}

typedef struct RowsDone {
    Product *product;
    int rows;
} RowsDone;

/* Inside the master.  The rows that complete a measured product end its
 * kernels phase and start its undivide phase. */
static void add_rows(void *data) {
    RowsDone *done = data;
    Product *prod = done->product;
    demoLog.rowsDone += done->rows;
    prod->rowsDone += done->rows;
    if (prod->phases && prod->rowsDone == prod->n) {
        Kiv_impl__record_interval_end_in_probe(prod->phases->kernels);
        Kiv_impl__record_interval_start_in_probe(prod->phases->undivide);
    }
}

void count_rows(Product *product, int rows, SlaveVP *slave) {
    RowsDone done = {product, rows};
    KivServ__animate_short_fn_in_isolation(&add_rows, &done, slave);
}
