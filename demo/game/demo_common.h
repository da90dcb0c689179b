/* What the boot program's sources share: their log lines and the PATH3 send. */
#ifndef DEMO_COMMON_H
#define DEMO_COMMON_H

#include "libpkt.h"
#include "sdk_libc.h"

/* The console's printf is silent; a line formatted with sprintf and written
   with puts reaches the program's log. One line buffer serves every source:
   the demo's threads say their lines one at a time. */
extern char demoSayLine[256];
#define SAY(...)                                                                                   \
    do {                                                                                           \
        sprintf(demoSayLine, __VA_ARGS__);                                                         \
        puts(demoSayLine);                                                                         \
    } while (0)

/* Ends the GIF packet and sends it to the GS over PATH3, waiting for the
   transfer to end. */
void demoSendPath3(sceGifPacket* packet);

#endif
