/* Two copies of the runtime's switch pair (HW_Dependent_Primitives/
 * Kiv__primitives_asm.S) that differ only in how each side goes back into its
 * caller: pop + indirect jmp, or a plain ret.  switch_bench runs them side by
 * side, so that the choice made in the runtime's own primitives rests on a
 * measurement taken under the same load for both.  Each copy keeps the
 * layout of the original: the core controller's resume point follows the
 * slave's switch back directly, the slave's resume point is 16-aligned. */

#include "HW_Dependent_Primitives/Kiv__asm_offsets.h"

    .text

.macro SWITCH_PAIR form
    .globl bench_switchToSlv_\form
    .hidden bench_switchToSlv_\form
    .type bench_switchToSlv_\form, @function
    .p2align 4
bench_switchToSlv_\form:
    movq %rsp, SLV_CORE_CTLR_STACK_PTR(%rdi)
    movq %rbp, SLV_CORE_CTLR_FRAME_PTR(%rdi)
    movq SLV_STACK_PTR(%rdi), %rsp
    movq SLV_FRAME_PTR(%rdi), %rbp
    jmpq *SLV_RESUME_INSTR_PTR(%rdi)
    .size bench_switchToSlv_\form, .-bench_switchToSlv_\form

    .globl bench_switchToCoreCtlr_\form
    .hidden bench_switchToCoreCtlr_\form
    .type bench_switchToCoreCtlr_\form, @function
    .p2align 4
bench_switchToCoreCtlr_\form:
    leaq bench_slvReturn_\form(%rip), %rax
    movq %rax, SLV_RESUME_INSTR_PTR(%rdi)
    movq %rsp, SLV_STACK_PTR(%rdi)
    movq %rbp, SLV_FRAME_PTR(%rdi)
    movq SLV_CORE_CTLR_STACK_PTR(%rdi), %rsp
    movq SLV_CORE_CTLR_FRAME_PTR(%rdi), %rbp
    RETURN_\form
    .size bench_switchToCoreCtlr_\form, .-bench_switchToCoreCtlr_\form

    .p2align 4
bench_slvReturn_\form:
    RETURN_\form
.endm

.macro RETURN_popjmp
    popq %rcx
    jmpq *%rcx
.endm

.macro RETURN_ret
    ret
.endm

    SWITCH_PAIR popjmp
    SWITCH_PAIR ret

    .section .note.GNU-stack,"",@progbits
