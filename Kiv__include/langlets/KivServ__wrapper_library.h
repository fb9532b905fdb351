/* The services language, present in every process under magic number 1:
 * singletons, isolated functions, transactions, the divider-kernel-undivider
 * (DKU) pattern, timing and self queries, and the environment report.
 *
 * Every function here runs inside a slave and takes that slave as its last
 * argument (where it has one).  Misuse is fatal: the program ends with a
 * message on standard output and exit status 1.
 *
 * ---- Singletons ----------------------------------------------------------
 * A singleton's body is bracketed by a start call and an end call in one
 * function, the holder:
 *
 *     KivServ__start_fn_singleton(5, slave);
 *     init_tables();                          (the body)
 *     KivServ__end_fn_singleton(5, slave);
 *
 * Exactly one slave runs the body.  Every other slave that reaches the start
 * call waits while the body runs and then continues right after the end call:
 * the start call returns to the end call's return address, which the end call
 * saved.  That skip demands of the holder:
 *   - a frame pointer (build with -fno-omit-frame-pointer);
 *   - one copy of its code: an inlined or cloned copy has end calls of its
 *     own, and a start in one copy would skip to the end of another (GCC:
 *     mark the holder __attribute__((noipa)));
 *   - the same stack pointer at the start call and at the end call: both calls
 *     in the same function and block, no alloca or variable-length array
 *     between them, every start and end call of one singleton in that one
 *     function;
 *   - no value computed or stored between the two calls used after the end
 *     call, since a slave that skips never ran that code: its registers and
 *     its frame hold what they held at its start call.  Make the body one
 *     call of a function of its own (noinline) and keep the holder small, so
 *     that the compiler has nothing of its own to store in between;
 *   - an end call that is not a tail call: the macros below see to that.
 * Function singletons are numbered 0..999 per process.  A data singleton is
 * named by a KivServSingleton pointer variable that the application owns and
 * sets to NULL; its record is made on the first start and never freed.  Once
 * a data singleton has finished, its start call skips without a request.
 *
 * ---- Transactions --------------------------------------------------------
 * Transaction n (0..999) is held by at most one slave of a process at a time;
 * others wait first in first out.  A slave starts transactions in
 * non-decreasing order of ID over its whole life and ends them innermost
 * first.
 *
 * ---- DKU -----------------------------------------------------------------
 * The application fills a DKUInstance with five functions, makes a root piece
 * and hands it to KivServ__DKU_perform_work_on: the divider cuts it into
 * children (each run by the kernel as a task of its own) or leaves
 * numChildren 0 to have it run whole by the serial kernel; the undivider, if
 * any, folds each completed child back into its parent.  Every kernel ends
 * with KivServ__DKU_end_kernel, every serial kernel with
 * KivServ__DKU_end_serial_kernel.  A kernel may perform its own piece again
 * (recursive division): such a child completes once its own children (or
 * its serial kernel) have completed and its kernel has ended, a leaf child
 * when its kernel ends; both kinds may be mixed under one parent. */
#ifndef KIVSERV__WRAPPER_LIBRARY_H
#define KIVSERV__WRAPPER_LIBRARY_H

#include "../Kiv__export.h"
#include "../Kiv__primitive_data_types.h"
#include "../Kiv__structs__common.h"

KIV_EXTERN_C_BEGIN

/* One singleton: not started (both flags 0), running, or finished (final). */
typedef struct KivServSingleton {
    void *endInstrAddr;  /* where a skipping slave continues; set before hasFinished */
    int32 hasBeenStarted;
    int32 hasFinished;
    PrivQueueStruc *waitQ; /* slaves that asked while the body ran */
} KivServSingleton;

/* A function run inside the animation master, alone with respect to all
 * master activity. */
typedef void (*PtrToAtomicFn)(void *);

typedef struct DKUPiece DKUPiece;
typedef struct DKUInstance DKUInstance;

/* Runs in the slave that asks for the root piece. */
typedef DKUPiece *(*DKURootPieceMaker)(void *data, DKUInstance *dkuInstance);
/* Runs inside the master with the master lock released: touch only the piece
 * and application data.  On entry numChildren holds the suggested number of
 * children; set children and leave in numChildren the number made, or 0. */
typedef void (*DKUDivider)(DKUPiece *piece);
/* A task's birth function; data is the child piece. */
typedef void (*DKUKernel)(void *data, SlaveVP *animSlv);
/* A task's birth function; data is the undivided piece's payload. */
typedef void (*DKUSerialKernel)(void *data, SlaveVP *animSlv);
/* Runs inside the master under the master lock, once per completed child,
 * before the parent's count of unfinished children goes down. */
typedef void (*DKUUndivider)(DKUPiece *piece);

/* Owned by the application; only the undivider may stay NULL. */
struct DKUInstance {
    DKURootPieceMaker rootPieceMaker;
    DKUKernel kernel;
    DKUSerialKernel serialKernel;
    DKUDivider divider;
    DKUUndivider undivider;
};

/* Pieces and their children arrays belong to the application. */
struct DKUPiece {
    void *payload;           /* the application's data; the serial kernel gets it */
    int32 dataFootprint;     /* for the application */
    DKUPiece *parent;        /* NULL for a root piece */
    DKUPiece **children;     /* filled by the divider */
    int32 childFootprint;    /* for the application */
    int32 numChildren;       /* suggestion on entry to the divider, then the number made */
    int32 numUnfinishedChildren;
    DKUInstance *dkuInstance;
    void *undividerInfo;     /* for the application's undivider */
    SlaveVP *waitingVP;      /* the slave waiting for this piece; NULL when none */
    bool32 wasRecursivelyDivided; /* for the application; the system sets it to 0 */
};

/* ---- Singletons and isolated functions ---------------------------------- */

KIV_API void KivServ__start_fn_singleton(int32 singletonID, SlaveVP *animSlv);
KIV_API void KivServ__end_fn_singleton(int32 singletonID, SlaveVP *animSlv);
KIV_API void KivServ__start_data_singleton(KivServSingleton **singletonAddr, SlaveVP *animSlv);
KIV_API void KivServ__end_data_singleton(KivServSingleton **singletonPtrAddr, SlaveVP *animSlv);

/* An end call compiled as a tail call would save an address in the holder's
 * caller, and slaves that skip would land there on the holder's stack.  So a
 * call written as below is followed by an empty asm statement, which no tail
 * call can jump over; the functions themselves stay callable by address. */
#define KivServ__end_fn_singleton(singletonID, animSlv) \
    do { \
        (KivServ__end_fn_singleton)(singletonID, animSlv); \
        __asm__ __volatile__(""); \
    } while (0)
#define KivServ__end_data_singleton(singletonPtrAddr, animSlv) \
    do { \
        (KivServ__end_data_singleton)(singletonPtrAddr, animSlv); \
        __asm__ __volatile__(""); \
    } while (0)

/* Runs ptrToFnToExecInMaster(data) inside the master; returns after it. */
KIV_API void KivServ__animate_short_fn_in_isolation(PtrToAtomicFn ptrToFnToExecInMaster, void *data,
                                                    SlaveVP *animSlv);

/* ---- Transactions ------------------------------------------------------- */

/* Returns once the slave is inside the transaction. */
KIV_API void KivServ__start_transaction(int32 transactionID, SlaveVP *animSlv);
/* Hands the transaction to the first waiting slave; returns after that. */
KIV_API void KivServ__end_transaction(int32 transactionID, SlaveVP *animSlv);

/* ---- Sleeping and blocking calls ---------------------------------------- */

/* Return once the CLOCK_MONOTONIC clock has reached monotonicNs, or usecs
 * microseconds from now: never earlier, and slaves due at the same time in
 * the order they went to sleep.  The core runs other work meanwhile.  A time
 * already passed returns after one round trip to the master. */
KIV_API void KivServ__sleep_until(uint64 monotonicNs, SlaveVP *self);
KIV_API void KivServ__sleep_for(uint64 usecs, SlaveVP *self);
/* Runs fn(arg) on a helper thread while the slave is suspended and its core
 * runs other work; returns fn's result.  For calls that block the thread
 * (system calls, sleeps, locks of other libraries).  At most 64 helpers run
 * calls at once; further calls wait for a free one, first in first out.  fn
 * must not call the runtime; a NULL fn is fatal.  A slave whose process ends
 * during its call is recycled once the call returns; Kiv__free_process and
 * Kiv__shutdown wait for the calls still running. */
KIV_API void *KivServ__run_blocking(void *(*fn)(void *), void *arg, SlaveVP *self);

/* ---- I/O -------------------------------------------------------------------
 * read(2), write(2), recv(2), send(2), accept(2), connect(2), close(2)
 * and a poll(2) of one descriptor, for a slave: it is suspended while the
 * call runs and its core runs other work.  Each answers what the system call
 * returns, or the negative errno value when it fails (-EBADF, -EAGAIN ...);
 * addresses are a struct sockaddr and its length.  KivServ__io_wait
 * waits until fd is ready for the poll(2) events (POLLIN, POLLOUT) or
 * timeoutMs has passed (-1: no limit) and answers the events that happened
 * (0 on time-out).  Today they run on the helper threads of
 * KivServ__run_blocking, within its limit of 64 at once: 64 calls waiting
 * for data that only later calls would bring wait for ever (docs/io.md). */
KIV_API int64_t KivServ__io_read(int32 fd, void *buf, uint64 count, SlaveVP *self);
KIV_API int64_t KivServ__io_write(int32 fd, const void *buf, uint64 count, SlaveVP *self);
KIV_API int64_t KivServ__io_recv(int32 fd, void *buf, uint64 count, int32 flags, SlaveVP *self);
KIV_API int64_t KivServ__io_send(int32 fd, const void *buf, uint64 count, int32 flags, SlaveVP *self);
KIV_API int64_t KivServ__io_accept(int32 fd, void *addr, uint32 *addrLen, SlaveVP *self);
KIV_API int64_t KivServ__io_connect(int32 fd, const void *addr, uint32 addrLen, SlaveVP *self);
KIV_API int64_t KivServ__io_close(int32 fd, SlaveVP *self);
KIV_API int64_t KivServ__io_wait(int32 fd, int16_t events, int32 timeoutMs, SlaveVP *self);

/* ---- DKU pattern -------------------------------------------------------- */

KIV_API DKUInstance *KivServ__DKU_make_empty_DKU_instance(SlaveVP *animSlv);
KIV_API void KivServ__DKU_set_root_piece_maker(DKUInstance *dkuInstance, DKURootPieceMaker rootPieceMakerFn,
                                               SlaveVP *animSlv);
KIV_API void KivServ__DKU_set_kernel(DKUInstance *dkuInstance, DKUKernel kernelFn, SlaveVP *animSlv);
KIV_API void KivServ__DKU_set_divider(DKUInstance *dkuInstance, DKUDivider dividerFn, SlaveVP *animSlv);
KIV_API void KivServ__DKU_set_undivider(DKUInstance *dkuInstance, DKUUndivider undividerFn, SlaveVP *animSlv);
KIV_API void KivServ__DKU_set_serial_kernel(DKUInstance *dkuInstance, DKUSerialKernel serialKernelFn,
                                            SlaveVP *animSlv);
/* A piece with every field zero or NULL (Kiv_WL__malloc; the caller frees it). */
KIV_API DKUPiece *KivServ__DKU_make_empty_DKU_piece(void);
/* As above, with parent and dkuInstance taken from parent.  The divider
 * enters it into parent->children. */
KIV_API DKUPiece *KivServ__DKU_make_child_piece_from(DKUPiece *parent);
/* rootPieceMaker(data, dkuInstance), in the calling slave. */
KIV_API DKUPiece *KivServ__DKU_make_root_piece(DKUInstance *dkuInstance, void *data, SlaveVP *animSlv);
/* Divides the piece and makes its tasks ready; returns without waiting. */
KIV_API void KivServ__DKU_perform_work_on(DKUPiece *rootPiece, SlaveVP *animSlv);
/* Returns once every child of the piece has completed, or, for a piece run
 * whole, once its serial kernel has ended; every kernel below the piece has
 * then ended, and the runtime touches none of the pieces below it again.
 * One slave may wait per piece. */
KIV_API void KivServ__DKU_wait_for_result_to_be_complete(DKUPiece *dkuPiece, SlaveVP *animSlv);
/* The last call of a kernel, with the piece it was given; does not return. */
KIV_API KIV_NORETURN void KivServ__DKU_end_kernel(DKUPiece *piece, SlaveVP *animVP);
/* The last call of a serial kernel; does not return. */
KIV_API KIV_NORETURN void KivServ__DKU_end_serial_kernel(SlaveVP *animVP);

/* ---- Self queries, timing and the environment report ------------------- */

/* 20000, whatever the overhead asked for. */
KIV_API int32 KivServ__giveMinWorkUnitCycles(float32 percentOverhead);
/* 3 x the number of cores: the number of children offered to a divider. */
KIV_API int32 KivServ__giveIdealNumWorkUnits(void);
KIV_API int32 KivServ__give_number_of_cores_to_schedule_onto(void);
/* Time-stamp-counter cycles, modulo 2^32, from the slave's last begin to its
 * end call; not converted to time. */
KIV_API void KivServ__begin_primitive(SlaveVP *animSlv);
KIV_API int32 KivServ__end_primitive_and_give_cycles(SlaveVP *animSlv);
/* The ID of the services task the slave runs (fatal in a slave that runs none). */
KIV_API int32 *KivServ__give_self_taskID(SlaveVP *animSlv);
KIV_API int32 *KivServ__give_slave_ID(SlaveVP *animSlv);
/* A report of the build, hardware, plug-ins and application, one line per
 * item.  The int32 just before the text holds its length; the caller owns the
 * block and frees it with Kiv_WL__free(text - 4). */
KIV_API char *KivServ___give_environment_string(void);

KIV_EXTERN_C_END

#endif
