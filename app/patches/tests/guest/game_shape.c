/* A program shaped like the game where its frame pacing meets the patches:
   the game's variables below gp (frame busy at gp - 0x6B60, the frame
   interval at gp - 0x7FAC, the frame rate at gp - 0x7FA4), a vblank handler
   that clears frame busy every interval + 1 vblanks, and the main loop of
   game_shape_routines.S. Its results are the vblank count at each of
   GAME_FRAMES frame starts. */
#include "guest_test.h"

#define GAME_FRAMES 60
#define GP_SPAN 0x8000

static volatile unsigned char gameVariables[GP_SPAN] __attribute__((aligned(16)));
#define GAME_WORD(k) (*(volatile unsigned int*)(gameVariables + GP_SPAN - (k)))
#define GAME_FLOAT(k) (*(volatile float*)(gameVariables + GP_SPAN - (k)))
#define FRAME_BUSY GAME_WORD(0x6B60)
#define FRAME_INTERVAL GAME_WORD(0x7FAC)
#define FRAMES_PER_SECOND GAME_FLOAT(0x7FA4)
#define SECONDS_PER_FRAME GAME_FLOAT(0x7FA0)

static volatile unsigned int vblanks;
static volatile unsigned int sinceRelease;
static unsigned int frames;
static unsigned int* frameVblanks;

void game_main_loop(void);

static int vblankHandler(int cause) {
    (void)cause;
    ++vblanks;
    if (++sinceRelease > FRAME_INTERVAL) {
        sinceRelease = 0;
        FRAME_BUSY = 0;
    }
    return 0;
}

/* A frame starts: note its vblank and mark the frame busy. Non-zero ends
   the main loop. */
unsigned int game_frame(void) {
    if (frames == GAME_FRAMES)
        return 1;
    frameVblanks[frames++] = vblanks;
    FRAME_BUSY = 1;
    return 0;
}

int vx_program(unsigned int* r) {
    const unsigned int gp = (unsigned int)gameVariables + GP_SPAN;
    __asm__ volatile("move $28, %0" : : "r"(gp));
    FRAME_INTERVAL = 0;
    FRAMES_PER_SECOND = 60.0f;
    SECONDS_PER_FRAME = 1.0f / 60.0f;
    frameVblanks = r;
    vx_syscall(16, 2, (int)vblankHandler, 0, 0); /* AddIntcHandler(vblank start) */
    vx_syscall(20, 2, 0, 0, 0);                  /* EnableIntc */
    game_main_loop();
    return GAME_FRAMES;
}
