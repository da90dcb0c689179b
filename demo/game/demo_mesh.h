/* The VIF1 words that draw the mosaic's mesh (demo_scenes.h) with its
   microprogram (demo_mesh_code). C, for the R5900 and for the host. */
#ifndef DEMO_MESH_H
#define DEMO_MESH_H

#include "demo_scenes.h"
#include "demo_vu1_data.h"

/* The mesh's VIF1 words, from the two that share the DMA tag's quadword on:
   a flush, the microprogram when it is to be loaded (its code on a 64-bit
   boundary), the data, the start, and a flush so that the GS has the
   triangles before the packets that follow them over PATH3. */
static inline unsigned int demo_mesh_vif1_word_count(int loadProgram) {
    return 2 + (loadProgram ? 2 + DEMO_MESH_PAIRS * 2 : 0) + 2 + DEMO_MESH_QWORDS * 4 + 4;
}

static inline unsigned int demo_mesh_vif1_words(unsigned int* w, int loadProgram) {
    unsigned int n = 0;
    w[n++] = DEMO_VIF_NOP;
    w[n++] = DEMO_VIF_FLUSH;
    if (loadProgram) {
        w[n++] = DEMO_VIF_NOP;
        w[n++] = DEMO_VIF_MPG(DEMO_MESH_PAIRS, DEMO_MESH_CODE);
        for (unsigned int i = 0; i < DEMO_MESH_PAIRS * 2; ++i) {
            w[n++] = demo_mesh_code[i];
        }
    }
    w[n++] = DEMO_VIF_STCYCL(1, 1);
    w[n++] = DEMO_VIF_UNPACK_V4_32(DEMO_MESH_QWORDS, DEMO_MESH_TAG);
    demo_mesh_data(w + n);
    n += DEMO_MESH_QWORDS * 4;
    w[n++] = DEMO_VIF_MSCAL(DEMO_MESH_CODE);
    w[n++] = DEMO_VIF_FLUSH;
    w[n++] = DEMO_VIF_NOP;
    w[n++] = DEMO_VIF_NOP;
    return n;
}

#endif
