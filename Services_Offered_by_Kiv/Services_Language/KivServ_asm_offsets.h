/* Internal: offsets of the singleton record for the machine-code routines,
 * checked against the record by static_assert in KivServ_singletons.cpp. */
#ifndef KIVSERV_ASM_OFFSETS_H
#define KIVSERV_ASM_OFFSETS_H

#define SINGLETON_END_INSTR_ADDR 0 /* KivServSingleton.endInstrAddr */

#endif
