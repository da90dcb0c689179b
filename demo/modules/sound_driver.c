/* The demo disc's LIBSD.IRX: a sound driver of the demo's own. It serves
   the libsd server id over SIF RPC: the EE hands it a VAG file in pieces,
   then asks for it to be played, and the driver moves the ADPCM blocks into
   sound memory with an IOP DMA on channel 4 and keys on one voice of core 1
   at the pitch the EE gave, the same on both sides. The EE read the file from
   the disc; the driver never touches the disc itself. */
#include "irx_spu2.h"

#include "../game/demo_layout.h"

#define VOICE 0
#define SAMPLE_ADDRESS 0x3000 /* in halfwords */

/* The file from byte 16 on, so that its ADPCM blocks (at 48 in the file)
   start on a 64-byte line, as the DMA moves them. */
static u8 file[16 + DEMO_SOUND_ROOM + 64] __attribute__((aligned(64)));
static u32 fileBytes;
static volatile u32 playPitch;

static u32 buffer[(DEMO_SOUND_CHUNK + 16) / 4] __attribute__((aligned(64)));
static struct irx_rpc_server server;
static struct irx_rpc_queue queue;

static void* serve(int function, void* data, int size) {
    u32* words = data;
    if (function == DEMO_SOUND_LOAD && size >= 8) {
        const u32 offset = words[0], n = words[1];
        if (n <= DEMO_SOUND_CHUNK && (u32)size >= 16 + n && offset + n <= DEMO_SOUND_ROOM) {
            memcpy(file + 16 + offset, words + 4, n);
            if (offset + n > fileBytes)
                fileBytes = offset + n;
            words[0] = n;
        } else {
            words[0] = 0;
        }
    } else if (function == DEMO_SOUND_PLAY && size >= 4) {
        const u32 pitch = words[0] & 0x3FFF;
        words[0] = fileBytes > 48 && pitch != 0;
        if (words[0])
            playPitch = pitch;
    } else {
        words[0] = 0;
    }
    return data;
}

static void server_thread(void* argument) {
    (void)argument;
    sceSifInitRpc(0);
    sceSifSetRpcQueue(&queue, GetThreadId());
    sceSifRegisterRpc(&server, DEMO_SOUND_SERVER, serve, buffer, 0, 0, &queue);
    sceSifRpcLoop(&queue);
}

/* Waits for the play request, as a driver's tick would, then starts the
   voice. */
static void play_thread(void* argument) {
    u32 lines, waits;
    (void)argument;
    while (playPitch == 0)
        DelayThread(2000);
    lines = (fileBytes - 48 + 63) / 64;
    memset(file + 16 + fileBytes, 0, 64);
    waits = spu2_write_sound_memory(file + 64, lines, SAMPLE_ADDRESS);
    spu2_voice(VOICE, SAMPLE_ADDRESS, 0x3FFF, 0x3FFF, (u16)playPitch);
    spu2_key_on(1 << VOICE, 1 << VOICE); /* dry left and right */
    printf("LIBSD: voice %d keyed on, %u bytes of ADPCM, pitch 0x%x, after %u waits\n", VOICE,
           fileBytes - 48, playPitch, waits);
}

static int start(void (*entry)(void*), u32 priority) {
    struct irx_thread_param param;
    int thread;
    param.attr = 0x02000000;
    param.option = 0;
    param.entry = entry;
    param.stack_size = 0x800;
    param.priority = priority;
    thread = CreateThread(&param);
    if (thread <= 0)
        return 0;
    StartThread(thread, 0);
    return 1;
}

int _start(int argc, char** argv) {
    (void)argc;
    (void)argv;
    if (!start(server_thread, 40) || !start(play_thread, 41))
        return 1;
    return 0; /* resident */
}
