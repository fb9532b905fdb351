/* Context switching between a core controller's OS thread and its slaves,
 * x86-64 System V.
 *
 * A switch saves and loads only rsp, rbp and the resume address: the callers
 * (the slave's suspend operation and the core-controller loop) treat every
 * other register as clobbered, so the compiler saves rbx and r12-r15 once in
 * their prologues instead of on every switch.
 *
 * SlaveVP words used here (offsets in Kiv__asm_offsets.h):
 *
 *   +0  stackPtr          slave's rsp while suspended (at its return address)
 *   +8  framePtr          slave's rbp while suspended
 *   +16 resumeInstrPtr    where the next switch into the slave goes on
 *   +24 coreCtlrFramePtr  rbp of the core controller that switched in
 *   +32 coreCtlrStackPtr  rsp of that core controller (at its return address)
 *
 * Both sides go back into their caller through the return address that their
 * call of the switch pushed.  They take it with pop + indirect jmp rather than
 * ret: after a stack switch the return-stack predictor always holds the other
 * side's address, whereas the indirect-branch predictor learns each jump's
 * one target.  Measured (bench/switch_bench, both forms side by side, AMD
 * EPYC Zen 4): a round trip takes 14.6 ns with pop + jmp against 21.2 ns with
 * ret in both places (about 1.3 against 3 mispredicted branches); the runtime
 * built each way gives 15-17 ns against 22-25 ns. */

#include "Kiv__asm_offsets.h"

    .text

/* Exported symbols are protected: non-preemptible, so the rip-relative
 * references between them resolve inside the library. */

/* void switchToSlv(SlaveVP *slave): core controller into slave.  The slave
 * finds itself in rdi at its resume point. */
    .globl switchToSlv
    .protected switchToSlv
    .type switchToSlv, @function
    .p2align 4
switchToSlv:
    .cfi_startproc
    movq %rsp, SLV_CORE_CTLR_STACK_PTR(%rdi)
    movq %rbp, SLV_CORE_CTLR_FRAME_PTR(%rdi)
    movq SLV_STACK_PTR(%rdi), %rsp
    movq SLV_FRAME_PTR(%rdi), %rbp
    jmpq *SLV_RESUME_INSTR_PTR(%rdi)
    .cfi_endproc
    .size switchToSlv, .-switchToSlv

/* void switchToCoreCtlr(SlaveVP *slave): the running slave back to the core
 * controller that switched into it. */
    .globl switchToCoreCtlr
    .protected switchToCoreCtlr
    .type switchToCoreCtlr, @function
    .p2align 4
switchToCoreCtlr:
    .cfi_startproc
    leaq SlvReturn(%rip), %rax
    movq %rax, SLV_RESUME_INSTR_PTR(%rdi)
    movq %rsp, SLV_STACK_PTR(%rdi)
    movq %rbp, SLV_FRAME_PTR(%rdi)
    movq SLV_CORE_CTLR_STACK_PTR(%rdi), %rsp
    movq SLV_CORE_CTLR_FRAME_PTR(%rdi), %rbp
    /* falls through into coreCtlrReturn */
    .cfi_endproc
    .size switchToCoreCtlr, .-switchToCoreCtlr

/* Where every core controller goes on after a slave switched back: returns
 * from the controller's call of switchToSlv. */
    .globl coreCtlrReturn
    .protected coreCtlrReturn
    .type coreCtlrReturn, @function
coreCtlrReturn:
    .cfi_startproc
    popq %rcx
    .cfi_adjust_cfa_offset -8
    .cfi_register rip, rcx
    jmpq *%rcx
    .cfi_endproc
    .size coreCtlrReturn, .-coreCtlrReturn

/* Where a suspended slave goes on: returns from its call of switchToCoreCtlr,
 * with the slave still in rdi. */
    .globl SlvReturn
    .protected SlvReturn
    .type SlvReturn, @function
    .p2align 4
SlvReturn:
    .cfi_startproc
    popq %rcx
    .cfi_adjust_cfa_offset -8
    .cfi_register rip, rcx
    jmpq *%rcx
    .cfi_endproc
    .size SlvReturn, .-SlvReturn

/* The birth trampoline.  Entered by switchToSlv with rsp at word 0 of the
 * birth frame (8 mod 16) and the slave in rdi:
 *
 *   rsp+16  the slave (word 2)
 *   rsp+8   dataParam (word 1)
 *   rsp+0   fnPtr     (word 0)
 *
 * It calls fnPtr(dataParam, slave) with the call's return address in word 0,
 * so the birth function starts with the alignment of an ordinary call, and
 * unwinders stop here (rip undefined) instead of walking off the stack.  A
 * birth function must not return; if one does, the program ends with a
 * message rather than running on a broken stack. */
    .globl startUpBirthFn
    .protected startUpBirthFn
    .type startUpBirthFn, @function
    .p2align 4
startUpBirthFn:
    .cfi_startproc
    .cfi_undefined rip
#if defined(KIV_ASAN_FIBERS)
    /* Tell AddressSanitizer that this stack is now the running one; one push
     * aligns the call. */
    pushq %rdi
    call Kiv_int__fiber_entered_first_time
    popq %rdi
#endif
    movq %rdi, %rsi
    movq 8(%rsp), %rdi
    popq %rax
    callq *%rax
    call Kiv_int__birth_fn_returned
    ud2
    .cfi_endproc
    .size startUpBirthFn, .-startUpBirthFn

/* void recordCoreCtlrReturnLabelAddr(void **where) */
    .globl recordCoreCtlrReturnLabelAddr
    .protected recordCoreCtlrReturnLabelAddr
    .type recordCoreCtlrReturnLabelAddr, @function
    .p2align 4
recordCoreCtlrReturnLabelAddr:
    .cfi_startproc
    leaq coreCtlrReturn(%rip), %rax
    movq %rax, (%rdi)
    ret
    .cfi_endproc
    .size recordCoreCtlrReturnLabelAddr, .-recordCoreCtlrReturnLabelAddr

/* void asmTerminateCoreCtlr(SlaveVP *slave): back onto the core controller's
 * stack, then end its thread there with terminateCoreCtlr(slave). */
    .globl asmTerminateCoreCtlr
    .protected asmTerminateCoreCtlr
    .type asmTerminateCoreCtlr, @function
    .p2align 4
asmTerminateCoreCtlr:
    .cfi_startproc
    movq SLV_CORE_CTLR_STACK_PTR(%rdi), %rsp
    movq SLV_CORE_CTLR_FRAME_PTR(%rdi), %rbp
    /* rsp is at the controller's return address, so the stack is aligned as
     * at the entry of a function: exactly what terminateCoreCtlr expects. */
    jmp terminateCoreCtlr@PLT
    .cfi_endproc
    .size asmTerminateCoreCtlr, .-asmTerminateCoreCtlr

/* void *coreCtlr_Seq(void *paramsIn): the sequential core controller.  This
 * outer frame saves every callee-saved register, so that
 * asmTerminateCoreCtlrSeq can return from it to the caller from deep inside
 * the loop. */
    .globl coreCtlr_Seq
    .protected coreCtlr_Seq
    .type coreCtlr_Seq, @function
    .p2align 4
coreCtlr_Seq:
    .cfi_startproc
    pushq %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset rbp, -16
    movq %rsp, %rbp
    .cfi_def_cfa_register rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    .cfi_offset rbx, -24
    .cfi_offset r12, -32
    .cfi_offset r13, -40
    .cfi_offset r14, -48
    .cfi_offset r15, -56
    subq $8, %rsp
    call Kiv_int__coreCtlr_Seq_loop
Kiv_int__coreCtlr_Seq_exit:
    leaq -40(%rbp), %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    .cfi_def_cfa rsp, 8
    ret
    .cfi_endproc
    .size coreCtlr_Seq, .-coreCtlr_Seq

/* void asmTerminateCoreCtlrSeq(SlaveVP *slave): back onto the sequential core
 * controller's stack, free the slave, and return from coreCtlr_Seq.  The loop
 * that switched into the slave keeps a frame pointer, whose saved rbp is
 * coreCtlr_Seq's frame. */
    .globl asmTerminateCoreCtlrSeq
    .protected asmTerminateCoreCtlrSeq
    .type asmTerminateCoreCtlrSeq, @function
    .p2align 4
asmTerminateCoreCtlrSeq:
    .cfi_startproc
    movq SLV_CORE_CTLR_STACK_PTR(%rdi), %rsp
    movq SLV_CORE_CTLR_FRAME_PTR(%rdi), %rbp
    movq (%rbp), %rbp
    subq $8, %rsp
    call Kiv_int__free_slaveVP@PLT
    xorl %eax, %eax
    jmp Kiv_int__coreCtlr_Seq_exit
    .cfi_endproc
    .size asmTerminateCoreCtlrSeq, .-asmTerminateCoreCtlrSeq

/* Return-address replacement, for skipping code.  Both act on the return
 * address of the function that calls them (the word above its saved rbp),
 * so that function must keep a frame pointer. */

/* void Kiv_int__save_return_into_ptd_to_loc_then_do_ret(void **loc) */
    .globl Kiv_int__save_return_into_ptd_to_loc_then_do_ret
    .protected Kiv_int__save_return_into_ptd_to_loc_then_do_ret
    .type Kiv_int__save_return_into_ptd_to_loc_then_do_ret, @function
    .p2align 4
Kiv_int__save_return_into_ptd_to_loc_then_do_ret:
    .cfi_startproc
    movq 8(%rbp), %rax
    movq %rax, (%rdi)
    ret
    .cfi_endproc
    .size Kiv_int__save_return_into_ptd_to_loc_then_do_ret, .-Kiv_int__save_return_into_ptd_to_loc_then_do_ret

/* void Kiv_int__return_to_addr_in_ptd_to_loc(void **loc) */
    .globl Kiv_int__return_to_addr_in_ptd_to_loc
    .protected Kiv_int__return_to_addr_in_ptd_to_loc
    .type Kiv_int__return_to_addr_in_ptd_to_loc, @function
    .p2align 4
Kiv_int__return_to_addr_in_ptd_to_loc:
    .cfi_startproc
    movq (%rdi), %rax
    movq %rax, 8(%rbp)
    ret
    .cfi_endproc
    .size Kiv_int__return_to_addr_in_ptd_to_loc, .-Kiv_int__return_to_addr_in_ptd_to_loc

/* Redirection of a suspended slave (Kiv_int__point_slaveVP_to_*ParamFn).
 * Below the slave's saved stack pointer S the redirection lays
 *
 *   S-8   the slave's previous resumeInstrPtr
 *   S-16  the slave
 *   S-24  param2 (unused by the one-parameter form)
 *   S-32  param1
 *   S-40  the function to call
 *   S-48  Kiv_int__redirect_return   <- new stackPtr, 8 mod 16 like S
 *
 * so the function runs with an ordinary call's alignment; when it returns,
 * Kiv_int__redirect_return puts rsp back at S and rdi back to the slave and
 * jumps to the previous resume point, which finds the stack as it left it. */

    .globl jmpToOneParamFn
    .protected jmpToOneParamFn
    .type jmpToOneParamFn, @function
    .p2align 4
jmpToOneParamFn:
    .cfi_startproc
    movq 16(%rsp), %rdi
    jmpq *8(%rsp)
    .cfi_endproc
    .size jmpToOneParamFn, .-jmpToOneParamFn

    .globl jmpToTwoParamFn
    .protected jmpToTwoParamFn
    .type jmpToTwoParamFn, @function
    .p2align 4
jmpToTwoParamFn:
    .cfi_startproc
    movq 16(%rsp), %rdi
    movq 24(%rsp), %rsi
    jmpq *8(%rsp)
    .cfi_endproc
    .size jmpToTwoParamFn, .-jmpToTwoParamFn

    .globl Kiv_int__redirect_return
    .hidden Kiv_int__redirect_return
    .type Kiv_int__redirect_return, @function
    .p2align 4
Kiv_int__redirect_return:
    .cfi_startproc
    /* rsp is S-40 here */
    movq 24(%rsp), %rdi
    movq 32(%rsp), %rax
    leaq 40(%rsp), %rsp
    jmpq *%rax
    .cfi_endproc
    .size Kiv_int__redirect_return, .-Kiv_int__redirect_return

    .section .note.GNU-stack,"",@progbits
