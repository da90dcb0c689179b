/* The demo's movie, DATA/MOVIE.PSS, played through the SDK's MPEG library
   from the CD stream and shown over the whole screen, its last picture held
   still; then its first picture decoded again by the IPU through its
   registers and held in turn, before the game goes on. */
#ifndef DEMO_MOVIE_H
#define DEMO_MOVIE_H

#include "libgraph.h"

/* Plays the movie on the double buffer `db`, flipping it an even number of
   times, so that it is left as it was found. Logs its lines and gives the
   number of failures it logged. */
int demoPlayMovie(sceGsDBuffDc* db);

#endif
