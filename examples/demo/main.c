/* kiv_demo [--cores N]: multiplies two matrices on Kiv, once on one core and
 * once on N cores (0, the default: every processor the process may run on),
 * checks both results against a plain loop, shows the measured phases, the
 * histograms of row and band times, the runtime's statistics and the
 * speed-up, and exits 0 when every check holds. */
#define _POSIX_C_SOURCE 200809L
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include "Services_offered_by_Kiv/MEAS__Counter_Recording.h"
#include "kivhistogram.h"
#include "kivstats.h"
#include "demo.h"

enum {
    BIG = 512,  /* the big product: BIG x BIG times BIG x BIG */
    SMALL = 8,  /* the small one, run whole by the serial kernel */
    MAX_CORES = 1024,
    ROW_BINS = 10,
    BAND_BINS = 8,
    NAME_BYTES = 64
};

/* One start-to-shutdown of the runtime. */
typedef struct Run {
    int32 coresAsked; /* 0: every processor */
    int32 cores;      /* as the runtime has them */
    Product big, small;
    Phases phases;
    double bigSecs;      /* the big product through the pattern, as the seed waits for it */
    int32 smallCycles;   /* the small one, by the services' timing */
    int idealBands;      /* the number of children the divider is offered */
    double phaseSecs[4]; /* divide, kernels, undivide, check, as their probes hold them */
    int bigWrong, smallWrong;
    double bigSum, smallSum; /* C's elements summed in one pass */
    int transpositions;
    int rowsDone;
    int timedRows; /* rows with a time above zero */
    char log[DEMO_LOG_BYTES];
    char bandHistName[NAME_BYTES];
    int bandHistSaved; /* its data file read back right after shutdown */
    int wantsReport;
    char *report;
} Run;

/* What the seeds and main share; static, so that what the runtime leaves
 * allocated stays reachable until the program ends. */
static struct Demo {
    double *A, *B, *reference;                /* the big product's inputs and the plain loop's C */
    double *smallA, *smallB, *smallReference; /* the same for the small product */
    Run runs[2];
    char folder[256]; /* temporary working folder for the saved histograms; "" when none */
} demo;

static const char *const phaseNames[4] = {"divide", "kernels", "undivide", "check"};

/* ---- Matrices and the plain loop ------------------------------------------ */

static double *matrix(int rows, int cols, int seed) {
    double *M = malloc(sizeof(double) * rows * cols);
    for (int i = 0; i < rows * cols; ++i) M[i] = (double)((i * seed + 7) % 11 - 5); /* small integers: exact sums */
    return M;
}

/* C = A x B by the textbook loop (in i, k, j order, to walk B by rows). */
static double *plain_product(const double *A, const double *B, int n, int m, int p) {
    double *C = calloc((size_t)n * p, sizeof(double));
    for (int i = 0; i < n; ++i)
        for (int k = 0; k < m; ++k)
            for (int j = 0; j < p; ++j) C[i * p + j] += A[i * m + k] * B[k * p + j];
    return C;
}

static void make_product(Product *prod, int n, const double *A, const double *B) {
    memset(prod, 0, sizeof *prod);
    prod->n = prod->m = prod->p = n;
    prod->A = A;
    prod->B = B;
    prod->C = calloc((size_t)n * n, sizeof(double));
}

static int wrong_elements(const Product *prod, const double *reference) {
    int wrong = 0;
    for (int i = 0; i < prod->n * prod->p; ++i) wrong += prod->C[i] != reference[i];
    return wrong;
}

static double sum_of(const Product *prod) {
    double sum = 0.0;
    for (int i = 0; i < prod->n * prod->p; ++i) sum += prod->C[i];
    return sum;
}

/* ---- Measurement ------------------------------------------------------------ */

static int compare_doubles(const void *a, const void *b) {
    double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

/* A histogram probe of the row times.  Its bins run from the 1st
 * percentile to the 95th, or to twice the median when that is lower, in
 * whole microseconds: the slowest rows (on a core shared with other
 * programs, or cut by the system's scheduler) fall in the top bin instead of
 * stretching the others.  The probe's own interval recording keeps one start
 * time, which kernels on several cores would share, so each kernel timed its
 * rows itself, and they are counted here, in this slave alone, once the
 * product is complete. */
static void make_row_time_probe(const Product *prod, SlaveVP *slave) {
    double *sorted = malloc(sizeof(double) * prod->n);
    memcpy(sorted, prod->rowSecs, sizeof(double) * prod->n);
    qsort(sorted, prod->n, sizeof(double), compare_doubles);
    double p95 = sorted[prod->n * 95 / 100], twiceMedian = 2.0 * sorted[prod->n / 2];
    long low = (long)(sorted[prod->n / 100] * 1e6); /* times are positive: rounded down */
    long high = (long)((p95 < twiceMedian ? p95 : twiceMedian) * 1e6) + 1;
    long width = (high - low + ROW_BINS - 2) / (ROW_BINS - 1);
    if (width < 1) width = 1;
    free(sorted);
    int32 probe = Kiv_impl__create_histogram_probe(ROW_BINS, (double)low / 1e6, (double)width / 1e6, "row seconds", slave);
    Kiv_impl__index_probe_by_its_name(probe, slave);
    DblHist *hist = Kiv_impl__get_probe_by_name("row seconds", slave)->hist;
    for (int i = 0; i < prod->n; ++i) addToDblHist(prod->rowSecs[i], hist);
}

/* A histogram of the bands' times in microseconds, handed to the runtime,
 * whose shutdown prints it and saves it. */
static void register_band_time_histogram(const Run *run) {
    const Product *prod = &run->big;
    int32 low = prod->bandUsecs[0], high = prod->bandUsecs[0];
    for (int b = 1; b < prod->numBands; ++b) {
        if (prod->bandUsecs[b] < low) low = prod->bandUsecs[b];
        if (prod->bandUsecs[b] > high) high = prod->bandUsecs[b];
    }
    Histogram *hist = makeFixedBinHist(BAND_BINS, low, (high - low) / BAND_BINS + 1, run->bandHistName);
    for (int b = 0; b < prod->numBands; ++b) addToHist(prod->bandUsecs[b], hist);
    Kiv__register_histogram_for_shutdown(hist);
}

static int32 make_named_probe(const char *name, SlaveVP *slave) {
    int32 probe = Kiv_impl__create_single_interval_probe(name, slave);
    Kiv_impl__index_probe_by_its_name(probe, slave);
    return probe;
}

/* ---- The seed ---------------------------------------------------------------- */

static void seed(void *data, SlaveVP *seedSlv) {
    Run *run = data;
    run->phases.divide = make_named_probe(phaseNames[0], seedSlv);
    run->phases.kernels = make_named_probe(phaseNames[1], seedSlv);
    run->phases.undivide = make_named_probe(phaseNames[2], seedSlv);
    run->phases.check = make_named_probe(phaseNames[3], seedSlv);
    run->big.phases = &run->phases;

    DKUInstance *instance = make_product_instance(seedSlv);
    run->idealBands = KivServ__giveIdealNumWorkUnits();
    double start = demo_seconds();
    multiply(instance, &run->big, seedSlv);
    run->bigSecs = demo_seconds() - start;
    KivServ__begin_primitive(seedSlv);
    multiply(instance, &run->small, seedSlv); /* too small to cut: one serial kernel */
    run->smallCycles = KivServ__end_primitive_and_give_cycles(seedSlv);
    Kiv_WL__free(instance);
    Kiv_WL__free(run->big.Bt);

    Kiv_impl__record_interval_start_in_probe(run->phases.check);
    run->bigWrong = wrong_elements(&run->big, demo.reference);
    run->smallWrong = wrong_elements(&run->small, demo.smallReference);
    run->bigSum = sum_of(&run->big);
    run->smallSum = sum_of(&run->small);
    Kiv_impl__record_interval_end_in_probe(run->phases.check);
    for (int ph = 0; ph < 4; ++ph)
        run->phaseSecs[ph] = Kiv_impl__get_probe_by_name(phaseNames[ph], seedSlv)->interval;

    for (int i = 0; i < run->big.n; ++i) run->timedRows += run->big.rowSecs[i] > 0.0;
    make_row_time_probe(&run->big, seedSlv);
    register_band_time_histogram(run);
    Kiv_WL__free(run->big.bandUsecs);
    run->big.bandUsecs = NULL;

    run->transpositions = demoLog.transpositions;
    run->rowsDone = demoLog.rowsDone;
    memcpy(run->log, demoLog.text, sizeof run->log);
    if (run->wantsReport) run->report = KivServ___give_environment_string();
    Kiv__end_seedVP(seedSlv);
}

/* ---- One run ------------------------------------------------------------------ */

/* Shutdown saves histograms under ./histograms: run it in the temporary
 * folder, so that nothing lands in the caller's. */
static void shutdown_in_folder(void) {
    int here = demo.folder[0] ? open(".", O_RDONLY | O_DIRECTORY) : -1;
    if (here >= 0 && chdir(demo.folder) != 0) {
        close(here);
        here = -1;
    }
    Kiv__shutdown();
    if (here >= 0) {
        if (fchdir(here) != 0) perror("kiv_demo: back to the working folder");
        close(here);
    }
}

static int band_histogram_saved(const Run *run);

static const char *cores_word(int cores) { return cores == 1 ? "core" : "cores"; }

static void run_on(Run *run) {
    memset(&demoLog, 0, sizeof demoLog);
    Kiv__start_with_num_cores(run->coresAsked);
    run->cores = Kiv_SS__give_num_cores();
    snprintf(run->bandHistName, sizeof run->bandHistName, "band_usecs_%d_%s", run->cores, cores_word(run->cores));
    printf("\n==== on %d %s ====\n", run->cores, cores_word(run->cores));
    char input[128];
    snprintf(input, sizeof input, "A %d x %d times B %d x %d\nA %d x %d times B %d x %d", BIG, BIG, BIG, BIG, SMALL,
             SMALL, SMALL, SMALL);
    Kiv__set_app_info("kiv_demo: matrix product by divider, kernels and undivider");
    Kiv__set_input_info(input);
    Kiv__wait_for_process_to_end(Kiv__create_process(&seed, run));
    printf("big product: %.3f s in %d bands; small product: %d cycles\n", run->bigSecs, run->big.numBands,
           run->smallCycles);
    Kiv_impl__print_stats_of_all_probes();
    printf("\n");
    /* What the runtime did for it, per core (with KIV_STATS=1 the times too). */
    Kiv__print_stats();
    printf("\n");
    shutdown_in_folder();
    run->bandHistSaved = demo.folder[0] && band_histogram_saved(run);
}

/* ---- Checks ------------------------------------------------------------------- */

static int check(int holds, const char *what, const Run *run) {
    if (run)
        printf("%s %s (%d %s)\n", holds ? "ok  " : "FAIL", what, run->cores, cores_word(run->cores));
    else
        printf("%s %s\n", holds ? "ok  " : "FAIL", what);
    return holds;
}

/* The log holds the header once, then one whole line per band, and the
 * bands cover every row once. */
static int log_is_whole(const Run *run) {
    const char *text = run->log;
    if (strncmp(text, "bands:\n", 7) != 0) return 0;
    text += 7;
    char *covered = calloc(BIG, 1);
    int lines = 0, ok = 1;
    while (*text != '\0' && ok) {
        int row0, row1, used = 0;
        ok = sscanf(text, "  rows %d..%d%n", &row0, &row1, &used) == 2 && used > 0 && text[used] == '\n' &&
             0 <= row0 && row0 <= row1 && row1 < BIG;
        for (int r = row0; ok && r <= row1; ++r) ok = !covered[r]++;
        text += used + 1;
        lines += 1;
    }
    for (int r = 0; ok && r < BIG; ++r) ok = covered[r];
    free(covered);
    return ok && lines == run->big.numBands;
}

static int phases_recorded(const Run *run) {
    int ok = 1;
    for (int ph = 0; ph < 4; ++ph) ok &= isfinite(run->phaseSecs[ph]) && run->phaseSecs[ph] >= 0.0;
    return ok;
}

/* The data file of the band histogram: one line per bin whose counts add up
 * to the number of bands.  It is removed once read, so that the next run's
 * file of the same name is number 0 again. */
static int band_histogram_saved(const Run *run) {
    char path[512];
    snprintf(path, sizeof path, "%s/histograms/%s.0.dat", demo.folder, run->bandHistName);
    FILE *file = fopen(path, "r");
    if (!file) return 0;
    char line[256];
    int bins = 0, samples = 0;
    while (fgets(line, sizeof line, file)) {
        int start, end, centre, count;
        if (line[0] != '#' && sscanf(line, "%d-%d %d %d", &start, &end, &centre, &count) == 4) {
            bins += 1;
            samples += count;
        }
    }
    fclose(file);
    remove(path);
    return bins == BAND_BINS && samples == run->big.numBands;
}

static int report_is_whole(const char *report) {
    int32 length;
    memcpy(&length, report - 4, sizeof length);
    return length == (int32)strlen(report);
}

static int check_run(const Run *run) {
    int ok = 1;
    ok &= check(run->bigWrong == 0, "big product equals the plain loop's", run);
    ok &= check(run->smallWrong == 0, "small product (serial kernel) equals the plain loop's", run);
    ok &= check(run->big.checksum == run->bigSum && run->small.checksum == run->smallSum,
                "bands folded into the checksum, serial kernel's checksum", run);
    ok &= check(run->big.numBands == (run->idealBands < BIG ? run->idealBands : BIG), "as many bands as offered", run);
    ok &= check(run->transpositions == 1, "B transposed once for all bands", run);
    ok &= check(log_is_whole(run), "log header once, one whole line per band, every row once", run);
    ok &= check(run->rowsDone == BIG + SMALL, "rows counted in isolation", run);
    ok &= check(phases_recorded(run) && run->timedRows == BIG, "phases and every row timed", run);
    if (demo.folder[0]) ok &= check(run->bandHistSaved, "band histogram saved by shutdown", run);
    return ok;
}

/* ---- Options and main --------------------------------------------------------- */

static void usage(FILE *out) {
    fprintf(out,
            "usage: kiv_demo [--cores N]\n"
            "  -c, --cores N   the number of cores of the parallel run (0, the default: every\n"
            "                  processor the process may run on)\n");
}

static int32 parse_cores(int argc, char **argv) {
    int32 cores = 0;
    for (int i = 1; i < argc; ++i) {
        const char *value = NULL;
        if (strcmp(argv[i], "--cores") == 0 || strcmp(argv[i], "-c") == 0) {
            if (i + 1 < argc) value = argv[++i];
        } else if (strncmp(argv[i], "--cores=", 8) == 0) {
            value = argv[i] + 8;
        } else if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            usage(stdout);
            exit(0);
        } else {
            fprintf(stderr, "kiv_demo: unknown option '%s'\n", argv[i]);
            usage(stderr);
            exit(2);
        }
        char *end = NULL;
        errno = 0;
        long n = value ? strtol(value, &end, 10) : -1;
        if (!value || *value == '\0' || *end != '\0' || errno != 0 || n < 0 || n > MAX_CORES) {
            fprintf(stderr, "kiv_demo: the number of cores must be a whole number from 0 to %d\n", MAX_CORES);
            usage(stderr);
            exit(2);
        }
        cores = (int32)n;
    }
    return cores;
}

static void make_folder(void) {
    const char *tmp = getenv("TMPDIR");
    snprintf(demo.folder, sizeof demo.folder, "%s/kiv_demo.XXXXXX", tmp && *tmp ? tmp : "/tmp");
    char histograms[sizeof demo.folder + 16];
    if (!mkdtemp(demo.folder)) {
        demo.folder[0] = '\0';
        return;
    }
    snprintf(histograms, sizeof histograms, "%s/histograms", demo.folder);
    if (mkdir(histograms, 0700) != 0) {
        rmdir(demo.folder);
        demo.folder[0] = '\0';
    }
}

/* The folder is the demo's own (mkdtemp): whatever is left in it goes. */
static void remove_folder(void) {
    if (!demo.folder[0]) return;
    char histograms[sizeof demo.folder + 16], path[sizeof histograms + 256];
    snprintf(histograms, sizeof histograms, "%s/histograms", demo.folder);
    DIR *dir = opendir(histograms);
    for (struct dirent *entry; dir && (entry = readdir(dir));) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        snprintf(path, sizeof path, "%s/%s", histograms, entry->d_name);
        remove(path);
    }
    if (dir) closedir(dir);
    rmdir(histograms);
    rmdir(demo.folder);
}

int main(int argc, char **argv) {
    int32 cores = parse_cores(argc, argv);
    setvbuf(stdout, NULL, _IOLBF, 0);

    demo.A = matrix(BIG, BIG, 3);
    demo.B = matrix(BIG, BIG, 5);
    demo.reference = plain_product(demo.A, demo.B, BIG, BIG, BIG);
    demo.smallA = matrix(SMALL, SMALL, 3);
    demo.smallB = matrix(SMALL, SMALL, 5);
    demo.smallReference = plain_product(demo.smallA, demo.smallB, SMALL, SMALL, SMALL);
    make_folder();

    if (cores == 0)
        printf("kiv_demo: C = A x B, %d x %d doubles each, on 1 core and on every processor\n", BIG, BIG);
    else
        printf("kiv_demo: C = A x B, %d x %d doubles each, on 1 core and on %d %s\n", BIG, BIG, cores,
               cores_word(cores));
    for (int r = 0; r < 2; ++r) {
        Run *run = &demo.runs[r];
        run->coresAsked = r == 0 ? 1 : cores;
        run->wantsReport = r == 1;
        make_product(&run->big, BIG, demo.A, demo.B);
        make_product(&run->small, SMALL, demo.smallA, demo.smallB);
        run->big.rowSecs = calloc(BIG, sizeof(double));
        run_on(run);
    }

    const Run *one = &demo.runs[0], *many = &demo.runs[1];
    printf("\n%s\n", many->report);
    int ok = 1;
    for (int r = 0; r < 2; ++r) ok &= check_run(&demo.runs[r]);
    ok &= check(report_is_whole(many->report), "report length word", NULL);
    remove_folder();

    printf("\nbig product: %.3f s on 1 core, %.3f s on %d %s: speed-up %.2f\n", one->bigSecs, many->bigSecs,
           many->cores, cores_word(many->cores), one->bigSecs / many->bigSecs);
    Kiv_WL__free(many->report - 4);
    for (int r = 0; r < 2; ++r) {
        free(demo.runs[r].big.C);
        free(demo.runs[r].small.C);
        free(demo.runs[r].big.rowSecs);
    }
    free(demo.A), free(demo.B), free(demo.reference);
    free(demo.smallA), free(demo.smallB), free(demo.smallReference);
    puts(ok ? "\ndemo OK" : "\ndemo FAILED");
    return ok ? 0 : 1;
}
