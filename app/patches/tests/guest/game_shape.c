/* A program shaped like the game where its frame pacing meets the patches:
   the game's variables below gp (frame busy at gp - 0x6B60, the frame
   interval at gp - 0x7FAC, the frame rate at gp - 0x7FA4), a vblank handler
   that clears frame busy every interval + 1 vblanks, and the main loop of
   game_shape_routines.S, which it enters after asking the frame-interval
   setter for interval 0. Its results are the vblank count at each of
   GAME_FRAMES frame starts.

   Built with GAME_SHAPE_OVERLAYS, the program also goes through overlays
   (their code is the kit library game_shape_overlays.cpp): from frame 10 it
   holds overlay 2 in the first region and overlay 3 in the second and calls
   a routine of each every frame, at frame 30 overlay 4 takes the second
   region, and frame 45 lasts 45 vblanks. Results after the frames' vblanks:
   the four frame-rate variables at the end, the event timeline's clock
   steps (T1 and T2 in the frame after the long one, T1 in frame 40) and the
   second region's routine's answers in frames 20 and 35. */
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

#ifdef GAME_SHAPE_OVERLAYS
#define OVERLAY_FROM 10
#define OVERLAY_LEAVE 30
#define LONG_FRAME 45
#define LONG_FRAME_VBLANKS 45
#define ORDINARY_FRAME 40
#define RESULT_VARIABLES GAME_FRAMES
#define RESULT_TIMELINE (GAME_FRAMES + 4)
#define RESULT_ANSWERS (GAME_FRAMES + 7)
#define GAME_RESULTS (GAME_FRAMES + 9)
#define T1 (*(volatile float*)0x803094)
#define T2 (*(volatile float*)0x803064)

static int longFrameSema;
static volatile unsigned int longFrameLeft;

/* An overlay's header as the game's loader leaves it: "MWo3", its number,
   its load address, its name from byte 32. */
static void writeHeader(unsigned int address, unsigned int number) {
    volatile unsigned int* header = (volatile unsigned int*)address;
    header[0] = 0x336F574Du;
    header[1] = number;
    header[2] = address;
    header[8] = 0x3030u | (0x30u + number) << 16; /* "00n" */
}

static void overlayFrame(unsigned int frame, unsigned int* r) {
    unsigned int (*const slotRoutine)(void) = (unsigned int (*)(void))0x860080;
    void (*const eventTimeline)(void) = (void (*)(void))0x7F5260;
    if (frame == OVERLAY_FROM) {
        writeHeader(0x7F1800, 2);
        writeHeader(0x860000, 3);
    }
    if (frame == OVERLAY_LEAVE)
        writeHeader(0x860000, 4);
    if (frame < OVERLAY_FROM)
        return;
    const unsigned int answer = slotRoutine();
    const float t1 = T1;
    const float t2 = T2;
    eventTimeline();
    if (frame == LONG_FRAME + 1) {
        r[RESULT_TIMELINE] = vx_float_bits(T1 - t1);
        r[RESULT_TIMELINE + 1] = vx_float_bits(T2 - t2);
    }
    if (frame == ORDINARY_FRAME)
        r[RESULT_TIMELINE + 2] = vx_float_bits(T1 - t1);
    if (frame == 20)
        r[RESULT_ANSWERS] = answer;
    if (frame == 35)
        r[RESULT_ANSWERS + 1] = answer;
    if (frame == LONG_FRAME) {
        longFrameLeft = LONG_FRAME_VBLANKS;
        vx_wait_sema(longFrameSema);
    }
}
#else
#define GAME_RESULTS GAME_FRAMES
#endif

void game_main_loop(void);
void game_set_frame_interval(unsigned int interval);

static int vblankHandler(int cause) {
    (void)cause;
    ++vblanks;
#ifdef GAME_SHAPE_OVERLAYS
    if (longFrameLeft != 0 && --longFrameLeft == 0)
        vx_syscall(-67, longFrameSema, 0, 0, 0); /* iSignalSema */
#endif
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
    frameVblanks[frames] = vblanks;
#ifdef GAME_SHAPE_OVERLAYS
    overlayFrame(frames, frameVblanks);
#endif
    ++frames;
    FRAME_BUSY = 1;
    return 0;
}

int vx_program(unsigned int* r) {
    const unsigned int gp = (unsigned int)gameVariables + GP_SPAN;
    __asm__ volatile("move $28, %0" : : "r"(gp));
    FRAMES_PER_SECOND = 60.0f;
    SECONDS_PER_FRAME = 1.0f / 60.0f;
    frameVblanks = r;
#ifdef GAME_SHAPE_OVERLAYS
    longFrameSema = vx_create_sema();
#endif
    /* The game asks for a frame every vblank. */
    game_set_frame_interval(0);
    vx_syscall(16, 2, (int)vblankHandler, 0, 0); /* AddIntcHandler(vblank start) */
    vx_syscall(20, 2, 0, 0, 0);                  /* EnableIntc */
    game_main_loop();
#ifdef GAME_SHAPE_OVERLAYS
    for (unsigned int k = 0; k < 4; ++k)
        r[RESULT_VARIABLES + k] = GAME_WORD(0x7FA4 - 4 * k);
#endif
    return GAME_RESULTS;
}
