/* The second save, the sound bank's clip and the held press (demo_io.h). */
#include "demo_io.h"

#include "demo_common.h"
#include "demo_layout.h"
#include "eekernel.h"
#include "libmc.h"
#include "libpad.h"
#include "sdk_libc.h"
#include "sifrpc.h"

/* Writes and verifies a card file, has a sound clip played through an RPC request, and tallies
   frames with a button held. The first two stop at their first failure and return 1 through
   failed(), or log a success line and return 0. The press tally lives in two statics that
   demoNotePad fills frame by frame, so demoReportPad belongs after the frame loop. */
static int failed(const char* what) {
    SAY("demo: FAILED %s", what);
    return 1;
}

/* ---- the second save ---- */

static unsigned char save2[DEMO_SAVE2_BYTES] __attribute__((aligned(64)));
static unsigned char save2Back[DEMO_SAVE2_BYTES] __attribute__((aligned(64)));
static unsigned char firstBack[DEMO_SAVE_BYTES] __attribute__((aligned(64)));

/* The bytes read from the start of a card file, or -1. */
static int readCardFile(const char* name, unsigned char* into, unsigned int bytes) {
    sceMcOpen(0, 0, name, SCE_RDONLY);
    const int fd = mcResult();
    if (fd < 0) {
        return -1;
    }
    /* Each card request is followed by its own mcResult(). The read's count is kept before the
       close, whose answer would otherwise take its place. */
    sceMcRead(fd, into, (int)bytes);
    const int read = mcResult();
    sceMcClose(fd);
    mcResult();
    return read;
}

int demoSecondSave(void) {
    for (unsigned int i = 0; i < DEMO_SAVE2_BYTES; ++i) {
        /* The pattern's shifted term changes every 128 bytes: byte 200 is (7400 + 1 + 90) & 0xFF =
           67. */
        save2[i] = (unsigned char)DEMO_SAVE2_BYTE(i);
    }
    sceMcOpen(0, 0, DEMO_SAVE2_FILE, SCE_CREAT | SCE_WRONLY | SCE_TRUNC);
    const int fd = mcResult();
    if (fd < 0) {
        return failed("second save open");
    }
    sceMcWrite(fd, save2, DEMO_SAVE2_BYTES);
    const int written = mcResult();
    sceMcClose(fd);
    mcResult();
    memset(save2Back, 0, sizeof save2Back);
    /* The order matters: the file is read back only after a full write, and compared only after a
       full read. */
    if (written != (int)DEMO_SAVE2_BYTES ||
        readCardFile(DEMO_SAVE2_FILE, save2Back, DEMO_SAVE2_BYTES) != (int)DEMO_SAVE2_BYTES ||
        memcmp(save2, save2Back, DEMO_SAVE2_BYTES) != 0) {
        return failed("second save read back");
    }
    /* The second file must not have touched the first. */
    memset(firstBack, 0, sizeof firstBack);
    if (readCardFile(DEMO_SAVE_FILE, firstBack, DEMO_SAVE_BYTES) != (int)DEMO_SAVE_BYTES) {
        return failed("first save read again");
    }
    for (unsigned int i = 0; i < DEMO_SAVE_BYTES; ++i) {
        if (firstBack[i] != (unsigned char)DEMO_SAVE_BYTE(i)) {
            return failed("first save changed by the second");
        }
    }
    SAY("demo: second save written and read back (%u bytes), the first one unchanged",
        DEMO_SAVE2_BYTES);
    return 0;
}

/* ---- the sound bank's clip ---- */

static unsigned char clip[DEMO_CLIP_ROOM] __attribute__((aligned(64)));
static sceSifClientData libsdHost;
static unsigned int clipSend[8] __attribute__((aligned(64)));
static unsigned int clipReceive[4] __attribute__((aligned(64)));

int demoPlayClip(void) {
    /* One read into one buffer: the close hands the bytes to the sound
       bank under that buffer's address, which the request then names. */
    const int fd = open("cdrom0:\\MODULES\\CLIP.VAG;1", O_RDONLY);
    if (fd < 0) {
        return failed("clip open");
    }
    const int size = read(fd, clip, (int)sizeof clip);
    close(fd);
    /* A read that fills the whole buffer is refused, since the file may go on past it; 32767 bytes
       is the most accepted. */
    if (size < 48 || size >= (int)sizeof clip || memcmp(clip, "VAGp", 4) != 0) {
        return failed("clip read");
    }
    /* A bind can succeed before the server is registered, leaving serve at 0, so it is repeated up
       to 100 times; a negative result ends the tries at once. */
    for (int tries = 0; tries < 100 && libsdHost.serve == 0; ++tries) {
        if (sceSifBindRpc(&libsdHost, DEMO_LIBSD_SERVER, 0) < 0) {
            break;
        }
    }
    if (libsdHost.serve == 0) {
        return failed("libsd bind");
    }
    memset(clipSend, 0, sizeof clipSend);
    clipSend[0] = 0;
    clipSend[1] = DEMO_CLIP_VOICE;
    clipSend[2] = 0x1000; /* the clip's own rate */
    clipSend[3] = (unsigned int)clip;
    /* Writes the data cache back, so that the request's words are in main memory before the
       transfer reads them. */
    FlushCache(0);
    if (sceSifCallRpc(&libsdHost, DEMO_CLIP_PLAY, 0, clipSend, (int)sizeof clipSend, clipReceive,
                      (int)sizeof clipReceive, 0, 0) < 0) {
        return failed("clip request");
    }
    SAY("demo: clip read through the file layer (%d bytes) and sent to libsd, voice %u", size,
        DEMO_CLIP_VOICE);
    return 0;
}

/* ---- the held press ---- */

static int pressFrom = -1;
static int pressFrames;

void demoNotePad(int frame, unsigned int buttons) {
    if ((buttons & SCE_PADLright) == 0) {
        return;
    }
    /* -1 marks no press yet, as frame 0 is a valid start. Right down in frames 10, 11 and 12 gives
       start 10 and count 3. */
    if (pressFrom < 0) {
        pressFrom = frame;
    }
    ++pressFrames;
}

void demoReportPad(void) {
    if (pressFrames == 0) {
        SAY("demo: no press held in the frame loop");
        return;
    }
    SAY("demo: Right held in the frame loop for %d frames from frame %d", pressFrames, pressFrom);
}
