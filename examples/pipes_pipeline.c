/* kiv_pipeline: a pipeline of Pipes slaves joined by channels.
 *
 *   producer --> square --> add three --> drop multiples of three --> sum
 *
 * The producer (the seed) sends the numbers 1..N, each in a block of its
 * own; every stage changes the number in place and passes the block on, the
 * filter frees the blocks it drops, the sink frees the rest.  A NULL message
 * ends the stream and each stage passes it on before it returns.  The program
 * checks the sum against a plain loop, and each stage's message counts, and
 * exits 0 when all of them hold.
 *
 *   kiv_pipeline [cores]      (default 1; 0: one per processor) */
#include <stdio.h>
#include <stdlib.h>
#include "Kiv.h"
#include "Kiv__memory.h"
#include "Pipes.h"

enum { N = 2000, NUM_STAGES = 4 };

typedef struct Stage {
    const char *name;
    long (*apply)(long);    /* for the mapping stages */
    PipesChannel *in, *out; /* out is NULL for the sink */
    long total;           /* the sink's sum */
    int32 received, sent; /* counted by Pipes, read at the end */
} Stage;

static long square(long x) { return x * x; }
static long add_three(long x) { return x + 3; }

static void map_stage(void *arg, SlaveVP *self) {
    Stage *s = arg;
    long *value;
    while ((value = Pipes__receive(s->in, self)) != NULL) {
        *value = s->apply(*value);
        Pipes__send(s->out, value, self);
    }
    Pipes__send(s->out, NULL, self);
    s->received = Pipes__messages_received(self);
    s->sent = Pipes__messages_sent(self);
}

static void filter_stage(void *arg, SlaveVP *self) {
    Stage *s = arg;
    long *value;
    while ((value = Pipes__receive(s->in, self)) != NULL) {
        if (*value % 3 != 0)
            Pipes__send(s->out, value, self);
        else
            Kiv_WL__free(value);
    }
    Pipes__send(s->out, NULL, self);
    s->received = Pipes__messages_received(self);
    s->sent = Pipes__messages_sent(self);
}

static void sink_stage(void *arg, SlaveVP *self) {
    Stage *s = arg;
    long *value;
    while ((value = Pipes__receive(s->in, self)) != NULL) {
        s->total += *value;
        Kiv_WL__free(value);
    }
    s->received = Pipes__messages_received(self);
    s->sent = Pipes__messages_sent(self);
}

static Stage stages[NUM_STAGES] = {
    {"square", square, NULL, NULL, 0, 0, 0},
    {"add three", add_three, NULL, NULL, 0, 0, 0},
    {"drop multiples of three", NULL, NULL, NULL, 0, 0, 0},
    {"sum", NULL, NULL, NULL, 0, 0, 0},
};

static int cores_used;

static void seed(void *data, SlaveVP *self) {
    (void)data;
    cores_used = Kiv_SS__give_num_cores();
    Pipes__start(self);
    PipesChannel *first = Pipes__make_channel(self);
    PipesChannel *in = first;
    for (int i = 0; i < NUM_STAGES; ++i) {
        stages[i].in = in;
        stages[i].out = i + 1 < NUM_STAGES ? Pipes__make_channel(self) : NULL;
        in = stages[i].out;
    }
    Pipes__create_slave(map_stage, &stages[0], self);
    Pipes__create_slave(map_stage, &stages[1], self);
    Pipes__create_slave(filter_stage, &stages[2], self);
    Pipes__create_slave(sink_stage, &stages[3], self);
    for (long i = 1; i <= N; ++i) {
        long *value = Kiv_WL__malloc((int32)sizeof(long));
        *value = i;
        Pipes__send(first, value, self);
    }
    Pipes__send(first, NULL, self);
    Pipes__join(self);
    /* Pipes__end frees the channels that are left. */
    Pipes__end(self);
    Kiv__end_seedVP(self);
}

static int check(int ok, const char *what) {
    printf("  %-52s %s\n", what, ok ? "ok" : "WRONG");
    return ok;
}

int main(int argc, char **argv) {
    int cores = argc > 1 ? atoi(argv[1]) : 1;
    long expected = 0, kept = 0;
    for (long i = 1; i <= N; ++i) {
        long v = i * i + 3;
        if (v % 3 != 0) {
            expected += v;
            kept += 1;
        }
    }

    Kiv__start_with_num_cores(cores);
    Kiv__wait_for_process_to_end(Kiv__create_process(seed, NULL));
    Kiv__shutdown();

    printf("pipeline of %d stages over %d numbers on %d cores: sum %ld\n", NUM_STAGES, N, cores_used, stages[3].total);
    int ok = check(stages[3].total == expected, "the sum is that of a plain loop");
    for (int i = 0; i < NUM_STAGES; ++i) {
        char what[80];
        /* Every stage receives N messages and the end of the stream, except
         * those behind the filter, which see only what it keeps. */
        int32 in = (int32)(i <= 2 ? N : kept) + 1;
        int32 out = i == 3 ? 0 : (int32)(i < 2 ? N : kept) + 1;
        snprintf(what, sizeof what, "%s: %d in, %d out", stages[i].name, in, out);
        ok &= check(stages[i].received == in && stages[i].sent == out, what);
    }
    return ok ? 0 : 1;
}
