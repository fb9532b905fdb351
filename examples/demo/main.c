/* kiv_demo: multiplies two matrices on Kiv, checks the result against a
 * plain loop, prints the band log, the timing and the environment report,
 * and exits 0 when every check holds. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include "demo.h"

enum { BIG_N = 96, BIG_M = 64, BIG_P = 80, SMALL = 8 };

/* Everything the seed and main share; static, so that what the runtime
 * leaves allocated stays reachable until the program ends. */
static struct Demo {
    Product big, small;
    int32 bigCycles;
    char *report;
} demo;

static double *matrix(int rows, int cols, int seed) {
    double *M = malloc(sizeof(double) * rows * cols);
    for (int i = 0; i < rows * cols; ++i) M[i] = (double)((i * seed + 7) % 11 - 5); /* small integers: exact sums */
    return M;
}

static void make_product(Product *prod, int n, int m, int p) {
    memset(prod, 0, sizeof *prod);
    prod->n = n, prod->m = m, prod->p = p;
    prod->A = matrix(n, m, 3);
    prod->B = matrix(m, p, 5);
    prod->C = calloc((size_t)n * p, sizeof(double));
}

static void seed(void *data, SlaveVP *seedSlv) {
    struct Demo *d = data;
    DKUInstance *instance = make_product_instance(seedSlv);
    KivServ__begin_primitive(seedSlv);
    multiply(instance, &d->big, seedSlv);
    d->bigCycles = KivServ__end_primitive_and_give_cycles(seedSlv);
    multiply(instance, &d->small, seedSlv); /* too small to cut: one serial kernel */
    Kiv_WL__free(instance);
    d->report = KivServ___give_environment_string();
    Kiv__end_seedVP(seedSlv);
}

/* The number of wrong elements of C, against a plain triple loop. */
static int wrong_elements(const Product *prod) {
    int wrong = 0;
    for (int i = 0; i < prod->n; ++i)
        for (int j = 0; j < prod->p; ++j) {
            double sum = 0.0;
            for (int k = 0; k < prod->m; ++k) sum += prod->A[i * prod->m + k] * prod->B[k * prod->p + j];
            wrong += prod->C[i * prod->p + j] != sum;
        }
    return wrong;
}

static double sum_of(const Product *prod) {
    double sum = 0.0;
    for (int i = 0; i < prod->n * prod->p; ++i) sum += prod->C[i];
    return sum;
}

static int check(int holds, const char *what) {
    printf("%s %s\n", holds ? "ok  " : "FAIL", what);
    return holds;
}

static int count_lines(const char *text) {
    int lines = 0;
    for (; *text != '\0'; ++text) lines += *text == '\n';
    return lines;
}

int main(void) {
    make_product(&demo.big, BIG_N, BIG_M, BIG_P);
    make_product(&demo.small, SMALL, SMALL, SMALL);

    Kiv__start();
    Kiv__set_app_info("kiv_demo: matrix product by divider, kernels and undivider");
    Kiv__set_input_info("A 96 x 64 times B 64 x 80\nA 8 x 8 times B 8 x 8");
    Kiv__wait_for_process_to_end(Kiv__create_process(&seed, &demo));
    const int bands = KivServ__giveIdealNumWorkUnits();
    Kiv__shutdown();

    printf("%s", demoLog.text);
    printf("big product: %d cycles\n\n", demo.bigCycles);
    int ok = 1;
    ok &= check(wrong_elements(&demo.big) == 0, "big product equals the plain loop's");
    ok &= check(wrong_elements(&demo.small) == 0, "small product equals the plain loop's");
    ok &= check(demo.big.checksum == sum_of(&demo.big), "bands folded into the big checksum");
    ok &= check(demo.small.checksum == sum_of(&demo.small), "serial kernel's checksum");
    ok &= check(demoLog.transpositions == 1, "B transposed once for all bands");
    ok &= check(count_lines(demoLog.text) == 1 + bands, "log header once, one line per band");
    ok &= check(demoLog.rowsDone == BIG_N + SMALL, "rows counted in isolation");
    int32 length;
    memcpy(&length, demo.report - 4, sizeof length);
    ok &= check(length == (int32)strlen(demo.report), "report length word");
    printf("\n%s", demo.report);

    Kiv_WL__free(demo.report - 4);
    Kiv_WL__free(demo.big.Bt);
    puts(ok ? "\ndemo OK" : "\ndemo FAILED");
    return ok ? 0 : 1;
}
