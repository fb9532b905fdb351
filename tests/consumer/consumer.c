/* A user's program on an installed Kiv: a seed that starts the Pipes
 * language, feeds numbers to a summing slave over a channel, squares a few
 * more in tasks, and hands the totals back as the process's result.  Exits 0
 * when both totals are right. */
#include <stdio.h>
#include "Kiv.h"
#include "Kiv__memory.h"
#include "Pipes.h"

enum { N = 100 };

typedef struct Totals {
    PipesChannel *numbers;
    long sum;          /* of 1..N, by the summing slave */
    long squares[8];   /* of 0..7, by one task each */
} Totals;

static void sum_numbers(void *arg, SlaveVP *self) {
    Totals *t = arg;
    long *n;
    while ((n = Pipes__receive(t->numbers, self)) != NULL) t->sum += *n;
}

static void square(void *arg, SlaveVP *self) {
    long *x = arg;
    (void)self;
    *x = *x * *x;
}

static void seed(void *data, SlaveVP *self) {
    Totals *t = data;
    Pipes__start(self);
    t->numbers = Pipes__make_channel(self);
    Pipes__create_slave(sum_numbers, t, self);
    /* One block for all the messages: the slave reads each after the send
     * has returned. */
    long *values = Kiv_WL__malloc(N * (int32)sizeof(long));
    for (long i = 0; i < N; ++i) {
        values[i] = i + 1;
        Pipes__send(t->numbers, &values[i], self);
    }
    Pipes__send(t->numbers, NULL, self);
    for (int i = 0; i < 8; ++i) {
        t->squares[i] = i;
        Pipes__spawn(square, &t->squares[i], self);
    }
    Pipes__join(self);
    Kiv_WL__free(values);
    Pipes__end(self);
    self->processSlaveIsIn->resultToReturn = t;
    Kiv__end_seedVP(self);
}

int main(void) {
    static Totals totals;
    Kiv__start();
    Totals *t = Kiv__give_results_from_process_when_ready(Kiv__create_process(seed, &totals));
    Kiv__shutdown();
    long squares = 0;
    for (int i = 0; i < 8; ++i) squares += t->squares[i];
    int ok = t->sum == (long)N * (N + 1) / 2 && squares == 140;
    printf("kiv consumer: sum %ld, squares %ld: %s\n", t->sum, squares, ok ? "ok" : "WRONG");
    return ok ? 0 : 1;
}
