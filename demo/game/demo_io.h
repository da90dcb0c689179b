/* The demo's boot program, its second save, the sound clip it has the
   host's sound bank play and the press it reads while its frames run. Each
   routine logs its line ("demo: ...") and gives the number of failures it
   logged. */
#ifndef DEMO_IO_H
#define DEMO_IO_H

/* The memory card's answer to the last request (demo.c). */
int mcResult(void);

/* A second save beside the first, read back and compared, and the first
   read again. After the first save. */
int demoSecondSave(void);

/* MODULES/CLIP.VAG read through the fio calls, whose close hands it to the
   host's sound bank, then played there through a libsd request. After the
   IOP modules are loaded. */
int demoPlayClip(void);

/* The pad's buttons of one frame of the frame loop (pressed bits set), and
   the line that says which press was held and for how long. */
void demoNotePad(int frame, unsigned int buttons);
void demoReportPad(void);

#endif
