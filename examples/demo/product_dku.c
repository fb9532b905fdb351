/* The matrix product as divider, kernel, serial kernel and undivider, with
 * the probes of a measured product recorded on the way. */
#define _POSIX_C_SOURCE 200809L
#include <time.h>
#include "Services_offered_by_Kiv/MEAS__Counter_Recording.h"
#include "demo.h"

double demo_seconds(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

static void multiply_row(const Product *prod, const double *Bt, int i) {
    for (int j = 0; j < prod->p; ++j) {
        double sum = 0.0;
        for (int k = 0; k < prod->m; ++k) sum += prod->A[i * prod->m + k] * Bt[j * prod->m + k];
        prod->C[i * prod->p + j] = sum;
    }
}

/* Each row's time goes to rowSecs when the product keeps them; rows of one
 * band belong to one kernel, so no two kernels write the same entry. */
static void multiply_rows(const Product *prod, const double *Bt, int row0, int row1) {
    for (int i = row0; i < row1; ++i) {
        double start = prod->rowSecs ? demo_seconds() : 0.0;
        multiply_row(prod, Bt, i);
        if (prod->rowSecs) prod->rowSecs[i] = demo_seconds() - start;
    }
}

static double sum_of_rows(const Product *prod, int row0, int row1) {
    double sum = 0.0;
    for (int i = row0 * prod->p; i < row1 * prod->p; ++i) sum += prod->C[i];
    return sum;
}

static DKUPiece *make_root(void *data, DKUInstance *instance) {
    DKUPiece *root = KivServ__DKU_make_empty_DKU_piece();
    root->payload = data;
    root->dkuInstance = instance;
    return root;
}

static void cut_into_bands(DKUPiece *piece, Product *prod) {
    int bands = piece->numChildren < prod->n ? piece->numChildren : prod->n;
    piece->children = Kiv_WL__malloc(bands * (int32)sizeof(DKUPiece *));
    for (int b = 0; b < bands; ++b) {
        Band *band = Kiv_WL__malloc(sizeof(Band));
        band->product = prod;
        band->row0 = prod->n * b / bands;
        band->row1 = prod->n * (b + 1) / bands;
        band->checksum = 0.0;
        band->usecs = 0;
        DKUPiece *child = KivServ__DKU_make_child_piece_from(piece);
        child->payload = band;
        piece->children[b] = child;
    }
    piece->numChildren = bands;
}

/* Runs with the master lock released: touches only the piece, the product
 * and the probes.  Takes the suggested number of bands; a small product
 * stays whole. */
static void divide_into_bands(DKUPiece *piece) {
    Product *prod = piece->payload;
    if (prod->n < DEMO_MIN_ROWS_TO_CUT) {
        piece->numChildren = 0;
        return;
    }
    if (prod->phases) Kiv_impl__record_interval_start_in_probe(prod->phases->divide);
    cut_into_bands(piece, prod);
    if (prod->phases) {
        Kiv_impl__record_interval_end_in_probe(prod->phases->divide);
        Kiv_impl__record_interval_start_in_probe(prod->phases->kernels); /* the bands are made ready next */
    }
}

static void band_kernel(void *data, SlaveVP *slave) {
    DKUPiece *piece = data;
    Band *band = piece->payload;
    transpose_B_once(band->product, slave);
    double start = demo_seconds();
    multiply_rows(band->product, band->product->Bt, band->row0, band->row1);
    band->usecs = (int32)((demo_seconds() - start) * 1e6 + 0.5);
    band->checksum = sum_of_rows(band->product, band->row0, band->row1);
    log_band(band, slave);
    count_rows(band->product, band->row1 - band->row0, slave);
    KivServ__DKU_end_kernel(piece, slave);
}

/* The whole product at once, straight from B. */
static void whole_product_kernel(void *data, SlaveVP *slave) {
    Product *prod = data;
    for (int i = 0; i < prod->n; ++i)
        for (int j = 0; j < prod->p; ++j) {
            double sum = 0.0;
            for (int k = 0; k < prod->m; ++k) sum += prod->A[i * prod->m + k] * prod->B[k * prod->p + j];
            prod->C[i * prod->p + j] = sum;
        }
    prod->checksum = sum_of_rows(prod, 0, prod->n);
    count_rows(prod, prod->n, slave);
    KivServ__DKU_end_serial_kernel(slave);
}

/* Inside the master, one band at a time. */
static void fold_band(DKUPiece *child) {
    Band *band = child->payload;
    band->product->checksum += band->checksum;
}

DKUInstance *make_product_instance(SlaveVP *slave) {
    DKUInstance *instance = KivServ__DKU_make_empty_DKU_instance(slave);
    KivServ__DKU_set_root_piece_maker(instance, &make_root, slave);
    KivServ__DKU_set_divider(instance, &divide_into_bands, slave);
    KivServ__DKU_set_kernel(instance, &band_kernel, slave);
    KivServ__DKU_set_serial_kernel(instance, &whole_product_kernel, slave);
    KivServ__DKU_set_undivider(instance, &fold_band, slave);
    return instance;
}

/* Keeps the bands' times of a measured product, then gives the pieces back. */
static void finish_pieces(Product *prod, DKUPiece *root) {
    prod->numBands = root->numChildren;
    if (prod->phases && root->numChildren > 0) {
        prod->bandUsecs = Kiv_WL__malloc(root->numChildren * (int32)sizeof(int32));
        for (int b = 0; b < root->numChildren; ++b)
            prod->bandUsecs[b] = ((Band *)root->children[b]->payload)->usecs;
    }
    for (int b = 0; b < root->numChildren; ++b) {
        Kiv_WL__free(root->children[b]->payload);
        Kiv_WL__free(root->children[b]);
    }
    if (root->numChildren > 0) Kiv_WL__free(root->children);
    Kiv_WL__free(root);
}

void multiply(DKUInstance *instance, Product *product, SlaveVP *slave) {
    DKUPiece *root = KivServ__DKU_make_root_piece(instance, product, slave);
    KivServ__DKU_perform_work_on(root, slave);
    KivServ__DKU_wait_for_result_to_be_complete(root, slave);
    if (product->phases && product->n >= DEMO_MIN_ROWS_TO_CUT)
        Kiv_impl__record_interval_end_in_probe(product->phases->undivide);
    finish_pieces(product, root);
}
