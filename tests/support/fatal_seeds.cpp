/*
 * Starts a runtime in a child, runs the seed as its one process and leaves the comparison to
 * expect_exit_with_message. A seed that ends normally lets the child exit with 0, which fails the
 * check.
 */
#include "fatal_seeds.h"
#include "child_process.h"

void expect_fatal_seed(const FatalSeed &f, int cores) {
    expect_exit_with_message([&f, cores] {
        if (cores == 0)
            Kiv__start();
        else
            Kiv__start_with_num_cores(cores);
        Kiv__wait_for_process_to_end(Kiv__create_process(f.seed, nullptr));
    }, f.message);
}
