/* A movie player as the game has one: it reads the stream into a ring (the
   test's host routine over movie_cd_read plays the CD's part), hands what it
   has to sceMpegDemuxPssRing once a frame, takes the audio in its stream
   callbacks and fetches one picture a frame, a frame ending at the next
   vblank (sceGsSyncV), until sceMpegIsEnd. The type-2
   callback can refuse its first packet once; the no-data callback lets a
   fetch that finds no picture return at once. The libmpeg routines are bound
   to the runtime's handlers (the EABI build: the fifth argument is t0); the
   test checks the pictures, their pacing and the audio through the host
   routines over movie_picture and movie_ended, and the counts below against
   this file's host build. */
#include "guest_test.h"

#define WIDTH 640
#define HEIGHT 448
#define FRAMES_LIMIT 2000

#ifdef VX_HOST
int vx_program(unsigned int* r) {
    int n = 0;
    r[n++] = 0;      /* sceMpegInit */
    r[n++] = 1;      /* sceMpegCreate gave the bitstream area at the work record + 280 */
    r[n++] = 1;      /* the no-data callback got the first id */
    r[n++] = 0;      /* sceMpegAddStrCallback, type 2 */
    r[n++] = 0;      /* and type 3 */
    r[n++] = 1;      /* the disc's stream started (when it is used) */
    r[n++] = 0;      /* and gave no error */
    r[n++] = 0;      /* callbacks that saw a wrong handle, data word or block */
    r[n++] = 0;      /* fetches that did not return 0 */
    r[n++] = 1;      /* the loop ended by sceMpegIsEnd, not by its limit */
    r[n++] = WIDTH;  /* the movie record's width */
    r[n++] = HEIGHT; /* and height */
    r[n++] = 1;      /* the no-data callback ran */
    r[n++] = 0;      /* sceMpegDelete */
    return n;
}
#else

typedef struct {
    int width;
    int height;
    int frameCount;
    int reserved;
    long long words[6];
    void* work;
} sceMpeg;

typedef struct {
    int type;
    unsigned char* packet;
    unsigned char* payload;
    unsigned int length;
    long long pts;
    long long dts;
} StreamData;

typedef int (*sceMpegCallback)(sceMpeg* mp, void* data, void* anyData);

/* Bodies that give a recognisably wrong answer; the chain binds these names
   to the runtime's handlers. */
#define GUEST_COPY_RESULT 0x7777
#define VX_BODY __attribute__((noinline, noipa))
VX_BODY int sceMpegInit(void) {
    return GUEST_COPY_RESULT;
}
VX_BODY void* sceMpegCreate(sceMpeg* mp, void* work, int size) {
    return (char*)work + size + (mp != 0) + GUEST_COPY_RESULT;
}
VX_BODY int sceMpegAddCallback(sceMpeg* mp, int type, sceMpegCallback cb, void* data) {
    return (mp != 0) + type + (cb != 0) + (data != 0) + GUEST_COPY_RESULT;
}
VX_BODY int sceMpegAddStrCallback(sceMpeg* mp, int type, int channel, sceMpegCallback cb,
                                  void* data) {
    return (mp != 0) + type + channel + (cb != 0) + (data != 0) + GUEST_COPY_RESULT;
}
VX_BODY int sceMpegDemuxPssRing(sceMpeg* mp, unsigned char* from, int size, unsigned char* ring,
                                int ringSize) {
    return (mp != 0) + (from != ring) + size + ringSize + GUEST_COPY_RESULT;
}
VX_BODY int sceMpegGetPicture(sceMpeg* mp, void* image, int macroblocks) {
    return (mp != 0) + (image != 0) + macroblocks + GUEST_COPY_RESULT;
}
VX_BODY int sceMpegIsEnd(sceMpeg* mp) {
    return (mp != 0) + GUEST_COPY_RESULT;
}
VX_BODY int sceMpegDelete(sceMpeg* mp) {
    return (mp != 0) + GUEST_COPY_RESULT;
}
typedef struct {
    unsigned int lsn;
    unsigned int size;
    char name[16];
    unsigned char date[8];
} sceCdlFILE;
typedef struct {
    unsigned char trycount, spindlctrl, datapattern, pad;
} sceCdRMode;
VX_BODY int sceCdSearchFile(sceCdlFILE* file, const char* name) {
    return (file != 0) + (name != 0) + GUEST_COPY_RESULT;
}
VX_BODY int sceCdStInit(unsigned int bufmax, unsigned int bankmax, void* buffer) {
    return (int)(bufmax + bankmax) + (buffer != 0) + GUEST_COPY_RESULT;
}
VX_BODY int sceCdStStart(unsigned int lbn, sceCdRMode* mode) {
    return (int)lbn + (mode != 0) + GUEST_COPY_RESULT;
}
VX_BODY int sceCdStRead(unsigned int sectors, void* buffer, unsigned int mode, unsigned int* err) {
    return (int)(sectors + mode) + (buffer != 0) + (err != 0) + GUEST_COPY_RESULT;
}
VX_BODY int sceGsSyncV(int mode) {
    return mode + GUEST_COPY_RESULT;
}

/* The test's host routines stand in for these. */
VX_BODY void movie_cd_start(void) {
    __asm__ volatile("" ::: "memory");
}
/* Delivers up to free bytes after what it delivered before; returns its
   total. */
VX_BODY unsigned int movie_cd_read(unsigned int free) {
    return free + GUEST_COPY_RESULT;
}
VX_BODY void movie_demuxed(unsigned int accepted, unsigned int offered) {
    __asm__ volatile("" : : "r"(accepted), "r"(offered) : "memory");
}
VX_BODY void movie_picture(int result) {
    __asm__ volatile("" : : "r"(result) : "memory");
}
VX_BODY void movie_ended(int result) {
    __asm__ volatile("" : : "r"(result) : "memory");
}

/* What the test sets before the run (in .data: the start-up code clears
   .bss). */
#define VX_SETTING __attribute__((section(".data")))
volatile unsigned int movie_ring_size VX_SETTING = 60000;
volatile unsigned int movie_macroblocks VX_SETTING;
volatile unsigned int movie_refuse_first VX_SETTING;
/* Non-zero: the stream comes from the disc through CD streaming, in whole
   sectors (the ring size a multiple of 2048). */
volatile unsigned int movie_from_disc VX_SETTING;
/* Non-zero: no callbacks, and a second, less urgent thread deletes the
   handle while the first fetch waits for a picture; the fetch's result is
   the wake's. */
volatile unsigned int movie_delete_while_waiting VX_SETTING;
int movie_delete_result;
char movie_path[] = "cdrom0:\\MOVIE\\OP.PSS;1";

/* What the test reads after it. */
unsigned int movie_audio_length;
unsigned int movie_refused;
unsigned int movie_audio2_calls;
unsigned int movie_audio3_calls;
unsigned int movie_no_data_calls;
unsigned int movie_bad_arguments;
unsigned char movie_audio[512 * 1024];

static sceMpeg movie __attribute__((aligned(64)));
static unsigned char work[0x2000] __attribute__((aligned(64)));
unsigned char movie_ring[64 * 1024] __attribute__((aligned(64)));
unsigned char movie_image[WIDTH * HEIGHT * 4 + 0x10000] __attribute__((aligned(64)));

#define NO_DATA_WORD ((void*)0x55)
#define AUDIO2_WORD ((void*)0x66)
#define AUDIO3_WORD ((void*)0x77)

static int noData(sceMpeg* mp, void* data, void* anyData) {
    ++movie_no_data_calls;
    if (mp != &movie || anyData != NO_DATA_WORD || *(int*)data != 1)
        ++movie_bad_arguments;
    /* The player feeds the stream itself once a frame. */
    return 0;
}

/* The payload may run over the ring's end; it goes on at its start. */
static int audio2(sceMpeg* mp, void* data, void* anyData) {
    const StreamData* d = data;
    ++movie_audio2_calls;
    if (mp != &movie || anyData != AUDIO2_WORD || d->type != 2)
        ++movie_bad_arguments;
    if (movie_refuse_first && movie_refused == 0) {
        movie_refused = 1;
        return 0;
    }
    const unsigned int size = movie_ring_size;
    unsigned int at = (unsigned int)(d->payload - movie_ring);
    for (unsigned int i = 0; i < d->length && movie_audio_length < sizeof movie_audio; ++i) {
        if (at >= size)
            at -= size;
        movie_audio[movie_audio_length++] = movie_ring[at++];
    }
    return 1;
}

static int audio3(sceMpeg* mp, void* data, void* anyData) {
    const StreamData* d = data;
    ++movie_audio3_calls;
    if (mp != &movie || anyData != AUDIO3_WORD || d->type != 3)
        ++movie_bad_arguments;
    return 1;
}

static unsigned char deleterStack[4096] __attribute__((aligned(16)));

static void deleter(void* arg) {
    (void)arg;
    movie_delete_result = sceMpegDelete(&movie);
    vx_exit_thread();
}

int vx_program(unsigned int* r) {
    int n = 0;
    const unsigned int size = movie_ring_size;
    r[n++] = (unsigned int)sceMpegInit();
    r[n++] = sceMpegCreate(&movie, work, sizeof work) == (void*)(work + 280);
    if (movie_delete_while_waiting) {
        vx_syscall(41, 0, 10, 0, 0); /* ChangeThreadPriority: this thread first */
        vx_start_thread(deleter, deleterStack, sizeof deleterStack, 20, 0);
        movie_cd_start();
        movie_picture(sceMpegGetPicture(&movie, movie_image, 0));
        return n;
    }
    r[n++] = (unsigned int)sceMpegAddCallback(&movie, 1, noData, NO_DATA_WORD);
    r[n++] = (unsigned int)sceMpegAddStrCallback(&movie, 2, 0, audio2, AUDIO2_WORD);
    r[n++] = (unsigned int)sceMpegAddStrCallback(&movie, 3, 0, audio3, AUDIO3_WORD);
    static sceCdlFILE file;
    static sceCdRMode mode = {0, 0, 0, 0};
    unsigned int cdError = 0, discOk = 1;
    if (movie_from_disc) {
        discOk = sceCdSearchFile(&file, movie_path) == 1 &&
                 sceCdStInit(size / 2048, 4, movie_ring) == 1 && sceCdStStart(file.lsn, &mode) == 1;
    } else {
        movie_cd_start();
    }

    unsigned int read = 0, written = 0, badFetches = 0;
    int ended = 0;
    for (int frame = 0; frame < FRAMES_LIMIT && !ended && discOk; ++frame) {
        if (!movie_from_disc) {
            written = movie_cd_read(size - (written - read));
        } else if (written == read) {
            /* Whole sectors up to the ring's end, once everything read has
               been handed over: a read past the stream's end ends the
               movie's input, and bytes read before it but handed over
               after it would be dropped. */
            const unsigned int sectors = (size - written % size) / 2048;
            written +=
                (unsigned int)sceCdStRead(sectors, movie_ring + written % size, 0, &cdError) * 2048;
        }
        const unsigned int available = written - read;
        if (available > 0) {
            const int accepted = sceMpegDemuxPssRing(&movie, movie_ring + read % size,
                                                     (int)available, movie_ring, (int)size);
            movie_demuxed((unsigned int)accepted, available);
            read += (unsigned int)accepted;
        }
        const int fetched = sceMpegGetPicture(&movie, movie_image, (int)movie_macroblocks);
        badFetches += fetched != 0;
        movie_picture(fetched);
        ended = sceMpegIsEnd(&movie);
        movie_ended(ended);
        sceGsSyncV(0);
    }
    r[n++] = discOk;
    r[n++] = cdError;
    r[n++] = movie_bad_arguments;
    r[n++] = badFetches;
    r[n++] = (unsigned int)ended;
    r[n++] = (unsigned int)movie.width;
    r[n++] = (unsigned int)movie.height;
    r[n++] = movie_no_data_calls > 0;
    r[n++] = (unsigned int)sceMpegDelete(&movie);
    return n;
}
#endif
