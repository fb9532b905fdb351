/* A tour of Kiv's containers from C: a queue of jobs, a growable array of
 * results indexed through the program's own pointer, and a table of names.
 * Each step prints what it did and checks it; any mismatch ends the program
 * with status 1. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include "Kiv__memory.h"
#include "kivqueue.h"
#include "kivdynarray.h"
#include "kivhash.h"

/* The three tours run one after another, and each builds, exercises and frees a container of its
   own. Expectations go through check, which counts a mismatch and lets the tour carry on, so one
   run shows every failure before main turns the count into the exit status. The queue and the
   array hold integers cast to pointers and so own nothing, while the table holds heap strings
   whose release is counted to show who owns them. */
static int failures = 0;

static void check(int ok, const char *what) {
    printf("  %-58s %s\n", what, ok ? "ok" : "FAILED");
    if (!ok)
        failures++;
}

static void *asPtr(intptr_t i) { return (void *)i; }
static intptr_t asInt(void *p) { return (intptr_t)p; }

static void queueTour(void) {
    PrivQueueStruc *jobs = makePrivQ();
    intptr_t i, inOrder = 1;

    printf("queue: write 2000 jobs (the first buffer holds 1022), push one urgent job\n");
    /* Jobs start at 1 because job 0 would be a null pointer, the value expected from reading an
       empty queue. */
    for (i = 1; i <= 2000; i++)
        writePrivQ(asPtr(i), jobs);
    pushPrivQ(asPtr(-1), jobs);
    check(numInPrivQ(jobs) == 2001, "2001 jobs waiting");
    check(asInt(readPrivQ(jobs)) == -1, "the urgent job comes out first");
    /* After a mismatch && skips the read, so jobs not yet read stay queued and the empty check can
       fail too. */
    for (i = 1; i <= 2000; i++)
        inOrder = inOrder && asInt(readPrivQ(jobs)) == i;
    check(inOrder, "the others come out in the order written");
    check(isEmptyPrivQ(jobs) && readPrivQ(jobs) == NULL, "then the queue is empty");
    freePrivQ(jobs);
}

static void arrayTour(void) {
    void **squares = NULL;
    /* The array gets the address of squares, so that squares can follow the block when growth
       moves it. */
    PrivDynArrayInfo *info = makePrivDynArrayOfSize(&squares, 2);
    intptr_t i, allThere = 1;

    printf("dynamic array: add the squares of 0..99 to an array of 2 slots\n");
    for (i = 0; i < 100; i++)
        allThere = allThere && addToDynArray(asPtr(i * i), info) == i;
    check(allThere, "each add returned the next index");
    /* 128 is 2 doubled six times; 64 would be too small for 100. */
    check(info->numInArray == 100 && info->sizeOfArray == 128, "100 in use, grown to 128 slots");
    for (i = 0; i < 100; i++) /* indexed straight through our own pointer */
        allThere = allThere && asInt(squares[i]) == i * i;
    check(allThere, "squares[i] == i * i through the program's pointer");
    freeDynArrayFlat(info);
    Kiv_WL__free(squares); /* after a flat free the block is ours to give back */
}

static int freedCount = 0;
/* The table calls this for content it replaces or still holds when freed, but not for a deleted
   entry. */
static void freeName(void *content) {
    freedCount++;
    free(content);
}

static char *copyOf(const char *s) {
    size_t n = strlen(s) + 1;
    return memcpy(malloc(n), s, n);
}

static void tableTour(void) {
    static const char *const cores[] = {"alpha", "beta", "gamma", "delta", "epsilon",
                                        "zeta", "eta", "theta", "iota"};
    HashTable *byName = makeHashTable(4, freeName);
    char key[16], *eta;
    int i, allFound = 1;

    printf("string hash table: file 9 names in a table of 4 buckets\n");
    for (i = 0; i < 9; i++) {
        /* The key buffer is overwritten on each turn, so the lookups below succeed only if the
           table keeps its own copy of each key. */
        snprintf(key, sizeof key, "%s", cores[i]);
        addValueIntoTable(key, copyOf(cores[i]), byName);
    }
    check(byName->numEntries == 9 && byName->tableSz == 16, "9 entries, grown to 16 buckets");
    for (i = 0; i < 9; i++) {
        const char *found = getValueFromTable(cores[i], byName);
        allFound = allFound && found != NULL && found[0] == cores[i][0];
    }
    check(allFound, "every name is found");

    addValueIntoTable("beta", copyOf("BETA"), byName);
    check(freedCount == 1 && ((char *)getValueFromTable("beta", byName))[0] == 'B',
          "adding beta again replaced and freed its old content");
    /* Fetched before the delete, which reports only success and would leave no pointer to free. */
    eta = getValueFromTable("eta", byName);
    check(deleteEntryFromTable("eta", byName) && getValueFromTable("eta", byName) == NULL,
          "eta is deleted; its content stays ours");
    free(eta);
    check(!deleteEntryFromTable("omega", byName), "omega was never there");
    freeHashTable(byName);
    /* One replaced "beta" plus the 8 entries left after deleting "eta" makes 9; "eta" itself was
       freed directly and not counted. */
    check(freedCount == 9, "freeing the table freed the 8 remaining contents");
}

int main(void) {
    queueTour();
    arrayTour();
    tableTour();
    /* The success text has no conversion, so printf ignores the extra argument. */
    printf(failures ? "%d check(s) FAILED\n" : "all checks passed\n", failures);
    return failures ? 1 : 0;
}
