/* Return-address replacement for singletons, x86-64 System V.
 *
 * The singleton wrappers call these two routines.  Both are leaves that set
 * up no frame, so on entry rbp is still the wrapper's frame pointer and the
 * word above it is the wrapper's return address, inside the application
 * function that holds the singleton:
 *
 *   rbp+8   wrapper's return address   <- read, or overwritten
 *   rbp+0   saved rbp of the application function
 *
 * The end wrapper saves its return address (the instruction after the end
 * call); a start wrapper that must skip writes that address over its own, so
 * that its return lands after the end call.  Not marked shadow-stack
 * compatible: the rewritten return is the point. */

#include "KivServ_asm_offsets.h"

    .text

/* Exported and protected, so references to them bind inside the library. */

/* void asm_save_ret_to_singleton(KivServSingleton *singleton) */
    .globl asm_save_ret_to_singleton
    .protected asm_save_ret_to_singleton
    .type asm_save_ret_to_singleton, @function
    .p2align 4
asm_save_ret_to_singleton:
    .cfi_startproc
    movq 8(%rbp), %rax                          /* the wrapper's return address */
    movq %rax, SINGLETON_END_INSTR_ADDR(%rdi)   /* into singleton->endInstrAddr */
    ret
    .cfi_endproc
    .size asm_save_ret_to_singleton, .-asm_save_ret_to_singleton

/* void asm_write_ret_from_singleton(KivServSingleton *singleton) */
    .globl asm_write_ret_from_singleton
    .protected asm_write_ret_from_singleton
    .type asm_write_ret_from_singleton, @function
    .p2align 4
asm_write_ret_from_singleton:
    .cfi_startproc
    movq SINGLETON_END_INSTR_ADDR(%rdi), %rax   /* singleton->endInstrAddr */
    movq %rax, 8(%rbp)                          /* becomes the wrapper's return address */
    ret
    .cfi_endproc
    .size asm_write_ret_from_singleton, .-asm_write_ret_from_singleton

    .section .note.GNU-stack,"",@progbits
