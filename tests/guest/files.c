/* Guest files through the C library's file routines, which the chain binds
   to the runtime's forwarders into the fio calls: a host0: file written and
   read back as cdrom0: (both devices are the program's folder in the chain),
   rom0:ROMVER, and paths that must not open. The host build runs the same
   calls on the host's files in a folder of its own, with the devices
   mapped the way the runtime maps them. */
#include "guest_test.h"

#ifdef VX_HOST
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static char root[64];

/* The device prefix dropped, backslashes as slashes, a ";1" cut: enough of
   the runtime's rules for the names below. */
static int hostOpen(const char* guest, int flags) {
    if (root[0] == 0) {
        /* In the folder the build runs it in. */
        strcpy(root, "vx_files_reference_XXXXXX");
        if (!mkdtemp(root))
            return -1;
        char romver[96];
        snprintf(romver, sizeof romver, "%s/ROMVER", root);
        FILE* f = fopen(romver, "wb");
        fputs("0200AC20040614", f);
        fclose(f);
    }
    const char* rest = strchr(guest, ':') ? strchr(guest, ':') + 1 : guest;
    char path[160];
    snprintf(path, sizeof path, "%s/%s", root, rest);
    for (char* p = path; *p; ++p)
        if (*p == '\\')
            *p = '/';
    char* version = strrchr(path, ';');
    if (version)
        *version = 0;
    if (strstr(rest, ".."))
        return -1;
    const int mode = (flags & 3) == 1 ? O_RDONLY : (flags & 3) == 2 ? O_WRONLY : O_RDWR;
    return open(path, mode | ((flags & 0x200) ? O_CREAT : 0) | ((flags & 0x400) ? O_TRUNC : 0),
                0644);
}
#define G_OPEN hostOpen
#define G_READ read
#define G_WRITE write
#define G_LSEEK lseek
#define G_CLOSE close
#else
typedef __SIZE_TYPE__ size_t;
/* Bodies that give a recognisably wrong answer; the chain keeps these names
   bound to the runtime's handlers. */
#define VX_BODY __attribute__((noinline, noipa))
VX_BODY int open(const char* path, int flags) {
    (void)path;
    (void)flags;
    return -77;
}
VX_BODY int read(int fd, void* buffer, size_t count) {
    (void)fd;
    (void)buffer;
    (void)count;
    return -77;
}
VX_BODY int write(int fd, const void* buffer, size_t count) {
    (void)fd;
    (void)buffer;
    (void)count;
    return -77;
}
VX_BODY int lseek(int fd, int offset, int whence) {
    (void)fd;
    (void)offset;
    (void)whence;
    return -77;
}
VX_BODY int close(int fd) {
    (void)fd;
    return -77;
}
#define G_OPEN open
#define G_READ read
#define G_WRITE write
#define G_LSEEK lseek
#define G_CLOSE close
#endif

static unsigned int checksum(const char* bytes, int n) {
    unsigned int sum = 0;
    for (int i = 0; i < n; ++i)
        sum = sum * 31u + (unsigned char)bytes[i];
    return sum;
}

static char buffer[256];

int vx_program(unsigned int* results) {
    int n = 0;
    static const char note[] = "hello guest files";

    int fd = G_OPEN("host0:note.txt", 0x0602); /* write, create, truncate */
    results[n++] = fd >= 3;
    results[n++] = (unsigned int)G_WRITE(fd, note, 17);
    results[n++] = (unsigned int)G_CLOSE(fd);

    fd = G_OPEN("cdrom0:\\note.txt;1", 0x0001);
    results[n++] = fd >= 3;
    int got = G_READ(fd, buffer, sizeof buffer);
    results[n++] = (unsigned int)got;
    results[n++] = checksum(buffer, got);
    results[n++] = (unsigned int)G_LSEEK(fd, 6, 0);
    got = G_READ(fd, buffer, 5);
    results[n++] = (unsigned int)got;
    results[n++] = checksum(buffer, got);
    results[n++] = (unsigned int)G_LSEEK(fd, -5, 2);
    results[n++] = (unsigned int)G_CLOSE(fd);

    fd = G_OPEN("rom0:ROMVER", 0x0001);
    results[n++] = fd >= 3;
    got = G_READ(fd, buffer, sizeof buffer);
    results[n++] = (unsigned int)got;
    results[n++] = checksum(buffer, got);
    results[n++] = (unsigned int)G_CLOSE(fd);

    /* A file without the write bit in its open refuses the write. */
    fd = G_OPEN("host0:note.txt", 0x0001);
    results[n++] = (unsigned int)G_WRITE(fd, note, 3);
    results[n++] = (unsigned int)G_CLOSE(fd);

    results[n++] = (unsigned int)G_OPEN("host0:../note.txt", 0x0001);
    results[n++] = (unsigned int)G_OPEN("host0:missing.bin", 0x0001);
#ifdef VX_HOST
    char path[160];
    snprintf(path, sizeof path, "%s/note.txt", root);
    unlink(path);
    snprintf(path, sizeof path, "%s/ROMVER", root);
    unlink(path);
    rmdir(root);
#endif
    return n;
}
