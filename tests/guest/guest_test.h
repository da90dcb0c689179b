/* What every guest test program shares with its host reference build: the
   program fills results[] and returns how many it wrote. The same source
   built for the host gives the values the guest must reproduce. */
#ifndef GUEST_TEST_H
#define GUEST_TEST_H

#define VX_MAX_RESULTS 96

int vx_program(unsigned int* results);

#ifndef VX_HOST
/* Kernel calls by number, the way the SDK's stubs make them. */
static inline int vx_syscall(int number, int a0, int a1, int a2, int a3) {
    register int v1 __asm__("$3") = number;
    register int r_a0 __asm__("$4") = a0;
    register int r_a1 __asm__("$5") = a1;
    register int r_a2 __asm__("$6") = a2;
    register int r_a3 __asm__("$7") = a3;
    register int v0 __asm__("$2");
    __asm__ volatile("syscall"
                     : "=r"(v0), "+r"(v1), "+r"(r_a0), "+r"(r_a1), "+r"(r_a2), "+r"(r_a3)
                     :
                     : "memory", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15", "$24", "$25",
                       "$31");
    return v0;
}
#endif

#endif
