/* C declarations of the IOP kernel calls whose import stubs irx_imports.S
   carries, for IRX modules built with the kit. */
#ifndef IRX_KIT_H
#define IRX_KIT_H

typedef unsigned int u32;
typedef int s32;
typedef unsigned char u8;

struct irx_thread_param {
    u32 attr, option;
    void (*entry)(void*);
    u32 stack_size, priority;
};

/* sifcmd's server and queue records; the IOP kernel writes sid, function and
   buffer at +32, +40 and +44 of a server record. */
struct irx_rpc_server {
    u32 words[16];
};
struct irx_rpc_queue {
    u32 words[16];
};
typedef void* (*irx_rpc_function)(int function, void* buffer, int size);

struct irx_cd_file {
    u32 sector;
    u32 size;
    char name[16];
    u8 date[8];
};

/* stdio */
int printf(const char* format, ...);
int puts(const char* text);
/* sysclib */
void* memcpy(void* dst, const void* src, u32 n);
void* memset(void* dst, int c, u32 n);
int strcmp(const char* a, const char* b);
int sprintf(char* buffer, const char* format, ...);
u32 strlen(const char* s);
/* sysmem */
void* AllocSysMemory(int type, u32 size, void* address);
int FreeSysMemory(void* address);
/* loadcore */
int RegisterLibraryEntries(void* exports);
int ReleaseLibraryEntries(void* exports);
/* thbase */
int CreateThread(struct irx_thread_param* param);
int StartThread(int thread, void* argument);
int GetThreadId(void);
int SleepThread(void);
int DelayThread(u32 microseconds);
/* sifcmd */
void sceSifInitRpc(int mode);
void sceSifSetRpcQueue(struct irx_rpc_queue* queue, int thread);
void sceSifRegisterRpc(struct irx_rpc_server* server, u32 sid, irx_rpc_function function,
                       void* buffer, void* cancel, void* cancelBuffer, struct irx_rpc_queue* queue);
void sceSifRpcLoop(struct irx_rpc_queue* queue);
/* cdvdman */
int sceCdInit(int mode);
int sceCdRead(u32 sector, u32 count, void* buffer, void* mode);
int sceCdGetError(void);
int sceCdSearchFile(struct irx_cd_file* file, const char* path);
int sceCdReadClock(u8* clock);

#endif
