/* Futures: the smallest complete language on Kiv, meant to be copied.
 *
 * A task is a function that returns a value; spawning it gives a future, and
 * waiting on the future gives the value:
 *
 *     static void *square(void *arg, SlaveVP *self) { long x = (long)arg; return (void *)(x * x); }
 *
 *     static void seed(void *data, SlaveVP *self) {
 *         Fut__start(self);
 *         FutFuture *a = Fut__spawn(square, (void *)3, self);
 *         FutFuture *b = Fut__spawn(square, (void *)4, self);
 *         long sum = (long)Fut__wait(a, self) + (long)Fut__wait(b, self);   (25)
 *         Kiv__end_seedVP(self);
 *     }
 *
 * Context: every function here runs inside a slave of a Kiv process (the
 * seed, or a task) and takes that slave as its last argument, named self.
 * Spawning and waiting send a request, which suspends the caller; a task that
 * sends one becomes a slave with a stack of its own for the rest of its life
 * (docs/writing-a-language.md, "What a request costs a task").
 *
 * Ordering: the spawner goes on before its task; ready slaves run first in,
 * first out and before tasks; tasks last in, first out (depth first).
 *
 * The language ends with its process.  Errors end the program with a message
 * on standard output and exit status 1. */
#ifndef FUTURES_H
#define FUTURES_H

#include "Kiv.h"

KIV_EXTERN_C_BEGIN

/* The language's key among the languages of a process ("FUTU"). */
enum { FUT_MAGIC_NUMBER = 0x46555455 };

/* What a task runs: arg is what its spawner passed, self the slave running
 * it.  The value it returns is its future's. */
typedef void *(*FutFn)(void *arg, SlaveVP *self);

/* The value of one task, once it has ended.  Owned by the language: freed by
 * the wait that takes its value, or with the language if nobody waits. */
typedef struct FutFuture FutFuture;

/* Starts the language in self's process, once, before any other call there.
 * Fatal: "Fut__start: the language is already started in this process\n". */
KIV_API void Fut__start(SlaveVP *self);

/* Makes a task that runs fn(arg, the slave animating it) and returns its
 * future without waiting for it to run. */
KIV_API FutFuture *Fut__spawn(FutFn fn, void *arg, SlaveVP *self);

/* Returns the task's value, waiting until the task has ended.  Each future
 * is waited for once: the wait frees it.
 * Fatal: "Fut__wait: another slave already waits for this future\n". */
KIV_API void *Fut__wait(FutFuture *future, SlaveVP *self);

KIV_EXTERN_C_END

#endif
