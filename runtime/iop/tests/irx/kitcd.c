/* An IRX that finds the file named by its first argument on the disc,
   reads it whole and prints its sector, size and a checksum. */
#include "irx_kit.h"

int _start(int argc, char** argv) {
    struct irx_cd_file file;
    u32 sectors, sum = 0, i;
    u8* data;
    if (argc < 2)
        return 1;
    sceCdInit(0);
    if (!sceCdSearchFile(&file, argv[1])) {
        printf("kitcd no file %s\n", argv[1]);
        return 1;
    }
    sectors = (file.size + 2047) / 2048;
    data = AllocSysMemory(0, sectors * 2048, 0);
    if (!data || !sceCdRead(file.sector, sectors, data, 0)) {
        printf("kitcd read failed %d\n", sceCdGetError());
        return 1;
    }
    for (i = 0; i < file.size; i++)
        sum = sum * 31 + data[i];
    printf("kitcd %s sector=%u size=%u sum=%08x\n", file.name, file.sector, file.size, sum);
    FreeSysMemory(data);
    return 1;
}
