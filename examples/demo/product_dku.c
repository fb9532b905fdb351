/* The matrix product as divider, kernel, serial kernel and undivider. */
#include "demo.h"

static void multiply_rows(const Product *prod, const double *Bt, int row0, int row1) {
    for (int i = row0; i < row1; ++i)
        for (int j = 0; j < prod->p; ++j) {
            double sum = 0.0;
            for (int k = 0; k < prod->m; ++k) sum += prod->A[i * prod->m + k] * Bt[j * prod->m + k];
            prod->C[i * prod->p + j] = sum;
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

/* Runs with the master lock released: touches only the piece and the
 * product.  Takes the suggested number of bands; a small product stays
 * whole. */
static void divide_into_bands(DKUPiece *piece) {
    Product *prod = piece->payload;
    if (prod->n < DEMO_MIN_ROWS_TO_CUT) {
        piece->numChildren = 0;
        return;
    }
    int bands = piece->numChildren < prod->n ? piece->numChildren : prod->n;
    piece->children = Kiv_WL__malloc(bands * (int32)sizeof(DKUPiece *));
    for (int b = 0; b < bands; ++b) {
        Band *band = Kiv_WL__malloc(sizeof(Band));
        band->product = prod;
        band->row0 = prod->n * b / bands;
        band->row1 = prod->n * (b + 1) / bands;
        band->checksum = 0.0;
        DKUPiece *child = KivServ__DKU_make_child_piece_from(piece);
        child->payload = band;
        piece->children[b] = child;
    }
    piece->numChildren = bands;
}

static void band_kernel(void *data, SlaveVP *slave) {
    DKUPiece *piece = data;
    Band *band = piece->payload;
    transpose_B_once(band->product, slave);
    multiply_rows(band->product, band->product->Bt, band->row0, band->row1);
    band->checksum = sum_of_rows(band->product, band->row0, band->row1);
    log_band(band, slave);
    count_rows(band->row1 - band->row0, slave);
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
    count_rows(prod->n, slave);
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

static void free_pieces(DKUPiece *root) {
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
    free_pieces(root);
}
