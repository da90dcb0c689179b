/* The mosaic's calls for the boot program (demo_scenes.c). */
#ifndef DEMO_SCENES_GAME_H
#define DEMO_SCENES_GAME_H

/* Uploads the mosaic's textures and palettes, once the GS is set up. */
void demo_scenes_setup(void);

/* Draws the mosaic into the frame buffer at page `fbp`, 0 or 140 (the one the frame
   draws into), over what the frame drew there. */
void demo_scenes_frame(unsigned int fbp);

#endif
