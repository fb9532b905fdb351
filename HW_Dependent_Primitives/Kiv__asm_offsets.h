/* Internal: offsets of the SlaveVP fields that the machine-code primitives
 * use.  Included by the assembly and by Kiv__primitives.cpp, which checks each
 * against the record at compile time, so a layout change cannot silently
 * break a switch. */
#ifndef KIV__ASM_OFFSETS_H
#define KIV__ASM_OFFSETS_H

#define SLV_STACK_PTR            0
#define SLV_FRAME_PTR            8
#define SLV_RESUME_INSTR_PTR    16
#define SLV_CORE_CTLR_FRAME_PTR 24
#define SLV_CORE_CTLR_STACK_PTR 32

/* Words laid below a suspended slave's stack pointer S by a redirection
 * (see Kiv__primitives_asm.S), counted in bytes below S. */
#define REDIRECT_RESUME_INSTR    8
#define REDIRECT_SLAVE          16
#define REDIRECT_PARAM2         24
#define REDIRECT_PARAM1         32
#define REDIRECT_FN             40
#define REDIRECT_RETURN_ADDR    48

#endif
