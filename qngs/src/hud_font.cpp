/*
 * Draws a sheet of letters from a table of stroke paths and colours it to match a source sheet. A
 * path is text that drawPath parses into straight strokes, and strokeSegment turns each stroke
 * into coverage bytes at four pixels per cell unit. The sheet is drawn once, on the first request,
 * and kept as plain coverage, so a build only has to find the source's tint and multiply. Turning
 * the sharp letters on draws the sheet before the flag changes, and a counter moves with each real
 * change so that callers can notice it.
 */
#include "qngs/hud.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <mutex>

#include "platform/log.h"

namespace qnhud {
namespace {

namespace log = veskar2::log;

// The cell a path belongs to and the path itself. M moves the pen, L draws a line, C a cubic curve
// from two control points and an end point, W sets the stroke width, and U draws the path of
// another cell, named by row and column. Numbers are in cell units with y growing downwards. An M
// followed by an L to the same point makes a round dot, as in the full stop at row 0, column 13.
struct GlyphEntry {
    int row, column;
    const char* path;
};

// Cells are 14 x 28 units; capitals and digits stand from y 4 on the
// baseline 22, small letters have their x-height near 8.5 and sit on 23.
constexpr GlyphEntry kGlyphs[] = {
    // Row 0: '!' to '@'.
    {0, 0, "M2 4 L2 17.5 W2.4 M2 22 L2 22"},
    {0, 1, "M3 4 L3 9 M7 4 L7 9"},
    {0, 2, "M4 6 L3 22 M8 6 L7 22 M1.5 11 L10 11 M1 17 L9.5 17"},
    {0, 3,
     "M9 7 C8 5 7 4.5 5.5 4.5 C3 4.5 1.8 6 1.8 8.5 C1.8 11 4 12 5.5 12.7 C7.5 13.5 9.5 "
     "14.5 9.5 17.5 C9.5 20 8 21.5 5.5 21.5 C3.5 21.5 2 20.5 1.5 19 M5.5 2 L5.5 24"},
    {0, 4,
     "M9.5 4 L1.5 22 M3.5 4 C1 4 1 10 3.5 10 C6 10 6 4 3.5 4 M7.5 16 C5 16 5 22 7.5 22 "
     "C10 22 10 16 7.5 16"},
    {0, 5,
     "M10 22 L3.5 10.5 C2 8.5 2.5 4.5 5 4.5 C7.5 4.5 8 8 6 10 L3 13 C0.5 15.5 1 22 5.5 "
     "22 C7.5 22 9 20 10 17"},
    {0, 6, "M5 4 L5 9"},
    {0, 7, "M7.5 3 C3.5 8 3.5 20 7.5 26"},
    {0, 8, "M3.5 3 C7.5 8 7.5 20 3.5 26"},
    {0, 9, "M5.5 4 L5.5 12 M2 6 L9 10 M9 6 L2 10"},
    {0, 10, "M5.5 9 L5.5 19 M0.5 14 L10.5 14"},
    {0, 11, "W2.4 M3 21.5 L3 21.5 W1.8 M3.6 21.5 L2 25.5"},
    {0, 12, "M2 14 L8 14"},
    {0, 13, "W2.4 M3 21.5 L3 21.5"},
    {0, 14, "M9 3 L2 25"},
    {0, 15,
     "M5.5 4 C2.5 4 1.2 7 1.2 13 C1.2 19 2.5 22.4 5.5 22.4 C8.5 22.4 9.8 19 9.8 13 C9.8 "
     "7 8.5 4 5.5 4"},
    {0, 16, "M2.5 8 C4 7 5.5 6 5.8 4 L5.8 22"},
    {0, 17, "M1.5 8 C1.5 5.5 3.3 4 5.5 4 C7.8 4 9.5 5.5 9.5 8 C9.5 11 7 13 1.3 22 L9.8 22"},
    {0, 18,
     "M1.5 7 C2.2 5 3.6 4 5.5 4 C7.8 4 9.2 5.5 9.2 8 C9.2 10.5 7.5 12.5 4.5 12.5 M4.5 "
     "12.5 C8 12.5 9.8 14.5 9.8 17.5 C9.8 20.5 7.8 22.4 5.3 22.4 C3.2 22.4 1.8 21.3 1.2 "
     "19.5"},
    {0, 19, "M8 22 L8 4 L1 16.5 L10.5 16.5"},
    {0, 20,
     "M9 4 L2.5 4 L1.8 12 C3 11 4 10.5 5.5 10.5 C8 10.5 9.8 12.5 9.8 16.2 C9.8 20 8 "
     "22.4 5.3 22.4 C3.2 22.4 1.8 21.3 1.2 19.5"},
    {0, 21,
     "M9 6 C8.2 4.7 7 4 5.7 4 C2.7 4 1.3 7.5 1.3 13.5 C1.3 19.5 3 22.4 5.6 22.4 C8.2 "
     "22.4 9.8 20.3 9.8 17 C9.8 13.7 8 11.8 5.6 11.8 C3.5 11.8 2 13 1.3 15"},
    {0, 22, "M1.3 4 L9.8 4 C6.5 9 4.5 15 4 22"},
    {0, 23, "U 9 8"},
    {0, 24,
     "M9.7 11.4 C9 13.4 7.5 14.6 5.4 14.6 C3 14.6 1.2 12.7 1.2 9.4 C1.2 6.1 2.8 4 5.4 4 "
     "C8 4 9.7 6.9 9.7 12.9 C9.7 18.9 8.3 22.4 5.3 22.4 C4 22.4 2.8 21.7 2 20.4"},
    {0, 25, "W2.4 M4 10.5 L4 10.5 M4 21.5 L4 21.5"},
    {0, 26, "W2.4 M4 10.5 L4 10.5 M4 21.5 L4 21.5 W1.8 M4.6 21.5 L3 25.5"},
    {0, 27, "M10 8 L1.5 14 L10 20"},
    {0, 28, "M1 11 L10 11 M1 17 L10 17"},
    {0, 29, "M1 8 L9.5 14 L1 20"},
    {0, 30,
     "M1.5 8 C1.5 5.5 3.3 4 5.5 4 C7.8 4 9.5 5.5 9.5 8 C9.5 11.5 5.5 12 5.5 16.5 W2.4 "
     "M5.5 21.5 L5.5 21.5"},
    {0, 31,
     "M8 10 C7.5 8.5 6.5 8 5.5 8 C3.8 8 3 10.5 3 13 C3 15 3.8 16 5 16 C6.5 16 7.6 14 8 "
     "10 L7.4 15 C7.3 16.5 9 16.5 9.7 15 C10.8 12.5 10.8 8 8.5 5.5 C6 3 2 4 1 9 C0 14 1 "
     "20 5.5 21.5 C7 22 8.5 21.6 9.5 21"},
    // Row 1: capitals, brackets, yen, circumflex, trade mark, grave.
    {1, 0, "M1.2 22 L5.5 4 L6.5 4 L10.8 22 M3 16.5 L9 16.5"},
    {1, 1,
     "M1.5 22 L1.5 4 L6 4 C8.3 4 9.3 5.3 9.3 8 C9.3 10.5 8 12.5 6 12.5 L1.5 12.5 M6 "
     "12.5 C8.5 12.5 10 14 10 17.3 C10 20.5 8.5 22 6 22 L1.5 22"},
    {1, 2,
     "M9.8 8 C9.3 5.5 7.8 4 5.7 4 C2.7 4 1.2 7 1.2 13.2 C1.2 19.4 2.7 22.4 5.7 22.4 C7.8 "
     "22.4 9.3 21 9.8 18.5"},
    {1, 3, "M1.5 22 L1.5 4 L5 4 C8.3 4 10 7 10 13 C10 19 8.3 22 5 22 L1.5 22"},
    {1, 4, "M9.5 4 L1.5 4 L1.5 22 L9.8 22 M1.5 12.8 L8.5 12.8"},
    {1, 5, "M9.5 4 L1.5 4 L1.5 22 M1.5 12.8 L8.5 12.8"},
    {1, 6,
     "M9.8 8 C9.3 5.5 7.8 4 5.7 4 C2.7 4 1.2 7 1.2 13.2 C1.2 19.4 2.7 22.4 5.7 22.4 C8.2 "
     "22.4 9.8 20.5 9.8 18 L9.8 13.8 L6 13.8"},
    {1, 7, "M1.5 4 L1.5 22 M9.5 4 L9.5 22 M1.5 12.8 L9.5 12.8"},
    {1, 8, "M5.5 4 L5.5 22 M3 4 L8 4 M3 22 L8 22"},
    {1, 9, "M8.5 4 L8.5 17.5 C8.5 20.5 7.2 22.4 5 22.4 C3 22.4 1.8 21 1.5 18.5"},
    {1, 10, "M1.5 4 L1.5 22 M9.8 4 L1.5 14.5 M4.5 10.8 L10 22"},
    {1, 11, "M1.5 4 L1.5 22 L9.5 22"},
    {1, 12, "M1.2 22 L1.2 4 L5.5 16 L9.8 4 L9.8 22"},
    {1, 13, "M1.5 22 L1.5 4 L9.5 22 L9.5 4"},
    {1, 14,
     "M5.5 4 C2.5 4 1.2 7 1.2 13 C1.2 19 2.5 22.8 5.5 22.8 C8.5 22.8 9.8 19 9.8 13 C9.8 "
     "7 8.5 4 5.5 4"},
    {1, 15, "M1.5 22 L1.5 4 L6 4 C8.5 4 9.8 5.7 9.8 8.7 C9.8 11.7 8.5 13.4 6 13.4 L1.5 13.4"},
    {1, 16, "U 1 14 M6 18 L9.5 23.8"},
    {1, 17,
     "M1.5 22 L1.5 4 L6 4 C8.5 4 9.8 5.7 9.8 8.5 C9.8 11.3 8.5 13 6 13 L1.5 13 M5.5 13 "
     "L10 22"},
    {1, 18,
     "M9.3 7 C8.6 5 7.3 4 5.5 4 C3.2 4 1.7 5.5 1.7 8 C1.7 10.5 3.5 11.8 5.5 12.7 C7.8 "
     "13.7 9.7 15 9.7 17.8 C9.7 20.7 8 22.4 5.5 22.4 C3.5 22.4 2 21.3 1.3 19"},
    {1, 19, "M0.8 4 L10.2 4 M5.5 4 L5.5 22"},
    {1, 20, "M1.5 4 L1.5 16.5 C1.5 20.5 3 22.4 5.5 22.4 C8 22.4 9.5 20.5 9.5 16.5 L9.5 4"},
    {1, 21, "M1 4 L5.5 22 L10 4"},
    {1, 22, "M0.5 4 L3 22 L5.5 9 L8 22 L10.5 4"},
    {1, 23, "M1.2 4 L9.8 22 M9.8 4 L1.2 22"},
    {1, 24, "M1 4 L5.5 13.5 L10 4 M5.5 13.5 L5.5 22"},
    {1, 25, "M1.5 4 L9.5 4 L1.5 22 L9.8 22"},
    {1, 26, "M7.5 3 L4 3 L4 26 L7.5 26"},
    {1, 27, "M1 4 L5.5 12.5 L10 4 M5.5 12.5 L5.5 22 M2 14 L9 14 M2 17.5 L9 17.5"},
    {1, 28, "M3.5 3 L7 3 L7 26 L3.5 26"},
    {1, 29, "M2 9 L5.5 4 L9 9"},
    {1, 30, "W1.3 M0.8 4 L4.6 4 M2.7 4 L2.7 9.5 M5.6 9.5 L5.6 4 L7.7 7.8 L9.8 4 L9.8 9.5"},
    {1, 31, "M3.5 2 L7 5.5"},
    // Row 2: small letters, e o u with a macron, registered sign.
    {2, 0,
     "M2.5 10 C3.2 9 4 8.5 5.3 8.5 C7.3 8.5 8.5 9.5 8.5 12 L8.5 23 M8.5 14.5 C6 14.5 2 "
     "15 2 18.8 C2 21.2 3.5 22.6 5.2 22.6 C6.8 22.6 8 21.6 8.5 20"},
    {2, 1,
     "M2 4 L2 23 M2 12 C2.7 9.5 4 8.5 5.5 8.5 C7.8 8.5 9 11 9 15.5 C9 20 7.8 22.6 5.5 "
     "22.6 C4 22.6 2.7 21.5 2 19"},
    {2, 2,
     "M8.5 11 C8 9.3 7 8.5 5.5 8.5 C3.2 8.5 2 11 2 15.5 C2 20 3.2 22.6 5.5 22.6 C7 22.6 "
     "8 21.7 8.5 20"},
    {2, 3,
     "M8.5 4 L8.5 23 M8.5 12 C7.8 9.5 6.5 8.5 5 8.5 C2.7 8.5 1.5 11 1.5 15.5 C1.5 20 2.7 "
     "22.6 5 22.6 C6.5 22.6 7.8 21.5 8.5 19"},
    {2, 4, "U 3 30"},
    {2, 5, "M8 4.5 C7.5 4 7 4 6.3 4 C5 4 4.3 5 4.3 7 L4.3 23 M1.5 9 L7.5 9"},
    {2, 6,
     "M8.5 8.8 L8.5 23.5 C8.5 26.5 7.2 27.8 5 27.8 C3.5 27.8 2.4 27.2 1.8 26 M8.5 12 C7.8 "
     "9.5 6.5 8.5 5 8.5 C2.7 8.5 1.5 11 1.5 15.2 C1.5 19.5 2.7 21.8 5 21.8 C6.5 21.8 7.8 "
     "20.8 8.5 18.5"},
    {2, 7, "M2 4 L2 23 M2 12 C2.8 9.5 4.2 8.5 5.7 8.5 C7.7 8.5 8.8 9.8 8.8 12.5 L8.8 23"},
    {2, 8, "M5 9 L5 23 W2.4 M5 5 L5 5"},
    {2, 9, "M6 9 L6 24.5 C6 27 5 28 3.5 28 C2.8 28 2.2 27.8 1.7 27.5 W2.4 M6 5 L6 5"},
    {2, 10, "M2 4 L2 23 M8.5 9 L2 17 M4.5 14.3 L9 23"},
    {2, 11, "M5 4 L5 23"},
    {2, 12,
     "M1.5 9 L1.5 23 M1.5 11.5 C2 9.5 3 8.5 4.2 8.5 C5.4 8.5 5.8 9.5 5.8 11.5 L5.8 23 M5.8 "
     "11.5 C6.3 9.5 7.3 8.5 8.5 8.5 C9.7 8.5 10.2 9.5 10.2 11.5 L10.2 23"},
    {2, 13, "M2 9 L2 23 M2 12 C2.8 9.5 4.2 8.5 5.7 8.5 C7.7 8.5 8.8 9.8 8.8 12.5 L8.8 23"},
    {2, 14, "U 9 9"},
    {2, 15,
     "M2 9 L2 28 M2 12 C2.7 9.5 4 8.5 5.5 8.5 C7.8 8.5 9 11 9 15.5 C9 20 7.8 22.6 5.5 "
     "22.6 C4 22.6 2.7 21.5 2 19"},
    {2, 16,
     "M8.5 9 L8.5 28 M8.5 12 C7.8 9.5 6.5 8.5 5 8.5 C2.7 8.5 1.5 11 1.5 15.5 C1.5 20 2.7 "
     "22.6 5 22.6 C6.5 22.6 7.8 21.5 8.5 19"},
    {2, 17, "M2.5 9 L2.5 23 M2.5 12.5 C3.3 10 4.8 8.5 7.5 8.7"},
    {2, 18,
     "M8 10.8 C7.5 9.3 6.5 8.5 5 8.5 C3.3 8.5 2.2 9.5 2.2 11.3 C2.2 13.2 3.7 14 5.2 14.7 "
     "C7 15.5 8.5 16.5 8.5 18.7 C8.5 21.2 7 22.6 5 22.6 C3.3 22.6 2.2 21.8 1.7 20.3"},
    {2, 19, "M4.5 5 L4.5 20 C4.5 22 5.3 22.7 6.5 22.7 C7.1 22.7 7.6 22.5 8 22.3 M1.5 9 L7.8 9"},
    {2, 20, "U 3 31"},
    {2, 21, "M1.5 9 L5 23 L8.5 9"},
    {2, 22, "M0.5 9 L2.8 23 L5.5 12 L8.2 23 L10.5 9"},
    {2, 23, "M1.8 9 L8.8 23 M8.8 9 L1.8 23"},
    {2, 24, "M1.5 9 L5.2 22.5 M8.8 9 L4.3 25 C3.8 26.8 3 27.8 1.8 27.8"},
    {2, 25, "M2 9 L8.5 9 L2 23 L9 23"},
    {2, 26, "U 3 30 M2.5 5 L8 5"},
    {2, 27, "U 9 9 M2.5 5 L8 5"},
    {2, 28, "U 3 31 M2.5 5 L8 5"},
    {2, 29,
     "W1.2 M5.5 15 C2.6 15 2.6 23 5.5 23 C8.4 23 8.4 15 5.5 15 M4.4 21.2 L4.4 16.8 L5.9 "
     "16.8 C7.2 16.8 7.2 19 5.9 19 L4.4 19 M5.8 19 L6.8 21.2"},
    // Row 3: accented letters and the degree sign, then the components.
    {3, 0,
     "M2 23 L2 8.5 C2 5.5 3.5 4 5.5 4 C7.5 4 8.7 5.3 8.7 7.5 C8.7 9.7 7.3 11 5.3 11.5 C8 "
     "12 9.5 14 9.5 17 C9.5 20.5 7.8 22.6 5 22.6 C4.4 22.6 3.9 22.5 3.5 22.3"},
    {3, 1, "U 1 0 W2.2 M3.5 1.5 L3.5 1.5 M7.5 1.5 L7.5 1.5"},
    {3, 2, "U 1 14 W2.2 M3.5 1.5 L3.5 1.5 M7.5 1.5 L7.5 1.5"},
    {3, 3, "U 1 20 W2.2 M3.5 1.5 L3.5 1.5 M7.5 1.5 L7.5 1.5"},
    {3, 4, "U 2 0 W2.2 M3.5 4.5 L3.5 4.5 M7.5 4.5 L7.5 4.5"},
    {3, 5, "U 3 31 W2.2 M3 4.5 L3 4.5 M7.5 4.5 L7.5 4.5"},
    {3, 6, "U 9 9 W2.2 M3.3 4.5 L3.3 4.5 M7.3 4.5 L7.3 4.5"},
    {3, 7, "U 2 0 M3.5 2 L7 5.5"},
    {3, 8, "U 3 30 W1.8 M6.5 2 L3 5.5"},
    {3, 9, "U 3 30 W1.8 M3.5 2 L7 5.5"},
    {3, 10, "U 3 30 M2.5 5.5 L5 2 L7.5 5.5"},
    {3, 11, "U 3 30 W2.2 M3.5 4.5 L3.5 4.5 M7 4.5 L7 4.5"},
    {3, 12, "M5 9 L5 23 M2.5 5.5 L5 2 L7.5 5.5"},
    {3, 13, "M5 9 L5 23 W2.2 M2.5 4.5 L2.5 4.5 M7.5 4.5 L7.5 4.5"},
    {3, 14, "U 3 31 M3.5 2 L7 5.5"},
    {3, 15, "U 3 31 M2.5 5.5 L5 2 L7.5 5.5"},
    {3, 16, "U 9 9 M2.5 5.5 L5.3 2 L8.1 5.5"},
    {3, 17, "U 2 2 M5.5 22.6 L5.5 24.5 C7.5 24.5 7.5 27.5 4 27.5"},
    {3, 18, "U 2 0 M2.5 5.5 L5 2 L7.5 5.5"},
    {3, 19,
     "W1.6 M5.5 15.5 C5.5 10.5 4.5 8.5 3 8.5 C1.5 8.5 0.6 10.5 0.6 15.5 C0.6 20.5 1.5 "
     "22.6 3 22.6 C4.5 22.6 5.5 20.5 5.5 15.5 M5.5 15.5 L10.5 15.5 C10.5 11 9.5 8.5 8 8.5 "
     "C6.5 8.5 5.5 10.5 5.5 15.5 C5.5 20.5 6.5 22.6 8 22.6 C9.2 22.6 10 21.8 10.5 20.5"},
    {3, 20, "W1.7 M3.5 1 C0.2 1 0.2 7 3.5 7 C6.8 7 6.8 1 3.5 1"},
    {3, 30, "M2 14.5 L8 14.5 C8 11 7 8.5 5 8.5 C3 8.5 2 11 2 15 C2 22 6.5 22.5 8 19.5"},
    {3, 31, "M2 9 L2 18.5 C2 21.2 3.1 22.6 5 22.6 C6.5 22.6 7.8 21.5 8.5 19 M8.5 9 L8.5 23"},
    {9, 9,
     "M5.3 8.5 C2.9 8.5 1.5 10.8 1.5 15.5 C1.5 20.2 2.9 22.6 5.3 22.6 C7.7 22.6 9.1 20.2 "
     "9.1 15.5 C9.1 10.8 7.7 8.5 5.3 8.5"},
    {9, 8,
     "M5.5 12.8 C3.2 12.8 1.8 11.2 1.8 8.4 C1.8 5.6 3.2 4 5.5 4 C7.8 4 9.2 5.6 9.2 8.4 "
     "C9.2 11.2 7.8 12.8 5.5 12.8 C2.8 12.8 1.2 14.5 1.2 17.6 C1.2 20.7 2.8 22.4 5.5 22.4 "
     "C8.2 22.4 9.8 20.7 9.8 17.6 C9.8 14.5 8.2 12.8 5.5 12.8"},
};
// Rows 0 to 3 hold 32 + 32 + 30 + 23 entries and row 9 holds two. An entry lost or doubled by
// accident stops the build; a deliberate change has to update the number.
static_assert(std::size(kGlyphs) == 119);

std::atomic<bool> gSharp{false};
// Moves only when the sharp flag really changes, so a caller can compare it with the value it last
// saw.
std::atomic<std::int32_t> gFontGeneration{0};
// One coverage byte per output pixel, 0 for empty and 255 for full. It is written only under
// gAtlasOnce and can be read without a lock after that.
std::vector<std::uint8_t> gAtlas;
std::once_flag gAtlasOnce;

// Components nest one level in the table; the limit only keeps a path that
// names itself from recursing without end.
constexpr int kMaxNesting = 8;

// Parses one path and strokes it, with ox, oy added to the points. Pen and width are local, so a
// component starts at width 1.8 and what it sets does not leak back to its caller. An unknown
// letter, a number ahead of the first command or a malformed number ends the path there; strokes
// already drawn stay.
void drawPath(std::uint8_t* canvas, const char* path, float ox, float oy, int depth) {
    char command = 0;
    float penX = 0.0f, penY = 0.0f, width = 1.8f;
    const char* p = path;
    const char* end = path + std::char_traits<char>::length(path);
    // from_chars does not skip leading blanks, so they are stepped over here. It also ignores the
    // locale, so the point in "2.4" is read as a decimal mark on any system.
    const auto number = [&](float& out) {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) {
            ++p;
        }
        const auto [next, error] = std::from_chars(p, end, out);
        if (error != std::errc()) {
            return false;
        }
        p = next;
        return true;
    };
    while (p < end) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        // A letter only sets the current command, which stays in force until the next letter: "L1
        // 2 3 4" would draw two lines.
        if (*p >= 'A' && *p <= 'Z') {
            command = *p++;
            if (command != 'M' && command != 'L' && command != 'C' && command != 'W' &&
                command != 'U') {
                return;
            }
            continue;
        }
        // C takes three points, W one value, and M, L and U a pair. Six is the largest set and
        // therefore the size of v.
        const int count = command == 'C' ? 6 : command == 'W' ? 1 : 2;
        if (command != 'M' && command != 'L' && command != 'C' && command != 'W' &&
            command != 'U') {
            return;
        }
        float v[6];
        for (int k = 0; k < count; ++k) {
            if (!number(v[k])) {
                return;
            }
        }
        switch (command) {
        case 'M':
            penX = v[0];
            penY = v[1];
            break;
        case 'L':
            strokeSegment(canvas, ox + penX, oy + penY, ox + v[0], oy + v[1], width);
            penX = v[0];
            penY = v[1];
            break;
        case 'C': {
            float lastX = penX, lastY = penY;
            // The curve becomes sixteen straight pieces, weighted by the cubic Bernstein terms.
            // The pen has to stay at the curve's start for the whole loop because each step uses
            // it; lastX and lastY carry the running end instead. At k = 8 the weights are 0.125,
            // 0.375, 0.375 and 0.125. At k = 16 only d is left, so the last piece ends on the end
            // point.
            for (int k = 1; k <= 16; ++k) {
                const float t = float(k) / 16.0f, s = 1.0f - t;
                const float a = s * s * s, b = 3 * s * s * t, c = 3 * s * t * t, d = t * t * t;
                const float x = a * penX + b * v[0] + c * v[2] + d * v[4];
                const float y = a * penY + b * v[1] + c * v[3] + d * v[5];
                strokeSegment(canvas, ox + lastX, oy + lastY, ox + x, oy + y, width);
                lastX = x;
                lastY = y;
            }
            penX = v[4];
            penY = v[5];
            break;
        }
        case 'W':
            width = v[0];
            break;
        default: { // 'U'
            // At the limit only this component is left out; the rest of the path is still drawn.
            if (depth >= kMaxNesting) {
                break;
            }
            // The component is drawn at the caller's origin, not in its own cell: "U 3 30" in the
            // entry for row 2, column 4 puts the shape into that letter's cell. A pair that
            // matches no entry draws nothing.
            const int row = int(v[0]), column = int(v[1]);
            for (const GlyphEntry& e : kGlyphs) {
                if (e.row == row && e.column == column) {
                    drawPath(canvas, e.path, ox, oy, depth + 1);
                }
            }
            break;
        }
        }
    }
}

// Draws each glyph on a scratch canvas and copies only its own cell into the atlas, so a stroke
// that reaches past the cell cannot mark a neighbour. A cell is 56 by 112 pixels, which is 14 by
// 28 units times four.
void drawFontAtlas() {
    const auto start = std::chrono::steady_clock::now();
    gAtlas.assign(kOutPixels, 0);
    std::vector<std::uint8_t> scratch(kOutPixels, 0);
    for (const GlyphEntry& e : kGlyphs) {
        // Row 3 from column 30 on and row 9 hold components. They reach the sheet only through a U
        // in another path.
        if (e.row > 3 || (e.row == 3 && e.column >= 30)) {
            continue;
        }
        // The shift of 0.75 units is 3 pixels. For the entry at row 1, column 1 the origin is
        // 14.75, 28, and the loops below copy x 59 to 111 and y 112 to 223.
        drawPath(scratch.data(), e.path, 14.0f * float(e.column) + 0.75f, 28.0f * float(e.row), 0);
        // Starting at pixel 3 of the cell leaves its first three columns at zero, a gap towards
        // the left neighbour. What a stroke puts left of that is cut off.
        for (int y = 112 * e.row; y <= 112 * e.row + 111; ++y) {
            for (int x = 56 * e.column + 3; x <= 56 * e.column + 55; ++x) {
                const std::size_t i = std::size_t(y) * kOutWidth + std::size_t(x);
                gAtlas[i] = scratch[i];
            }
        }
        // Only the area a glyph can touch is wiped, not the whole scratch. The 8 pixel margin has
        // to cover the farthest overshoot: a stroke of width 1.8 at y 28 reaches about 4.1 pixels
        // below the cell. A path going beyond the margin would leave remains that a later cell
        // could copy.
        const int y0 = std::max(0, 112 * e.row - 8),
                  y1 = std::min(kOutHeight - 1, 112 * e.row + 119);
        const int x0 = std::max(0, 56 * e.column - 8),
                  x1 = std::min(kOutWidth - 1, 56 * e.column + 63);
        for (int y = y0; y <= y1; ++y) {
            // x1 is the last column to clear, while the end given to std::fill is exclusive, hence
            // the + 1.
            std::fill(scratch.begin() + std::ptrdiff_t(y) * kOutWidth + x0,
                      scratch.begin() + std::ptrdiff_t(y) * kOutWidth + x1 + 1, std::uint8_t(0));
        }
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    log::print(log::blocks::font, "letters drawn in %.0f ms\n", double(ns) / 1e6);
}

} // namespace

// Lays one round-ended stroke on the canvas, with its points and width in cell units measured from
// the sheet's corner. Each nearby pixel is graded by its distance to the closest point of the
// segment. The canvas has to hold kOutWidth times kOutHeight bytes; parts of the stroke outside it
// are dropped.
void strokeSegment(std::uint8_t* canvas, float x0, float y0, float x1, float y1, float width) {
    x0 *= 4.0f;
    y0 *= 4.0f;
    x1 *= 4.0f;
    y1 *= 4.0f;
    // Half the stroke in pixels plus half a pixel, so the edge fades over one pixel. Width 1.8
    // gives 3.6 + 0.5 = 4.1: coverage is full up to a distance of 3.1, half at 3.6 and zero from
    // 4.1 on.
    const float R = 4.0f * (width / 2.0f) + 0.5f;
    // The box extends 2 * width + 1 pixels beyond the ends, half a pixel more than R, so no
    // covered pixel falls outside it.
    const float columnsFrom = std::floor(std::min(x0, x1) - 2.0f * width - 1.0f);
    const float columnsTo = std::ceil(std::max(x0, x1) + 2.0f * width + 1.0f);
    const float rowsFrom = std::floor(std::min(y0, y1) - 2.0f * width - 1.0f);
    const float rowsTo = std::ceil(std::max(y0, y1) + 2.0f * width + 1.0f);
    // Bounded as floats first, so points far off the canvas convert safely.
    const int cx0 = int(std::clamp(columnsFrom, 0.0f, float(kOutWidth)));
    // The upper bounds are exclusive in the loops, so a value clamped to the full width still
    // keeps the last index inside the row.
    const int cx1 = int(std::clamp(columnsTo, 0.0f, float(kOutWidth)));
    const int cy0 = int(std::clamp(rowsFrom, 0.0f, float(kOutHeight)));
    const int cy1 = int(std::clamp(rowsTo, 0.0f, float(kOutHeight)));
    const float ex = x1 - x0, ey = y1 - y0;
    // This is the squared length, as the projection onto the segment needs it; no root is taken.
    const float length = ex * ex + ey * ey;
    for (int py = cy0; py < cy1; ++py) {
        for (int px = cx0; px < cx1; ++px) {
            // Distances are measured from the pixel's centre, not its corner.
            const float cx = float(px) + 0.5f, cy = float(py) + 0.5f;
            float t = 0.0f;
            // A segment of no length would divide zero by zero. With t left at 0 the distance is
            // taken from the point itself, which gives the round dots.
            if (length > 0.0f) {
                t = std::clamp(((cx - x0) * ex + (cy - y0) * ey) / length, 0.0f, 1.0f);
            }
            const float dx = cx - (x0 + t * ex), dy = cy - (y0 + t * ey);
            const float coverage = std::clamp(R - std::sqrt(dx * dx + dy * dy), 0.0f, 1.0f);
            const auto value = std::uint8_t(255.0f * coverage + 0.5f);
            std::uint8_t& out = canvas[std::size_t(py) * kOutWidth + std::size_t(px)];
            // The larger value wins instead of a sum. Strokes that meet or cross, and the joined
            // pieces of a curve, would otherwise get heavier spots where their soft edges overlap.
            out = std::max(out, value);
        }
    }
}

// Strokes a caller's own path with the same parser, starting at nesting depth 0. A U in it looks
// up components in the table above.
void drawGlyphPath(std::uint8_t* canvas, const char* path, float originX, float originY) {
    drawPath(canvas, path, originX, originY, 0);
}

} // namespace qnhud

using namespace qnhud;

// The first caller draws the atlas, and callers arriving meanwhile wait until it is done. If the
// drawing throws, the once flag stays unset and the next call tries again. The vector is not
// touched after a successful run, so the reference stays usable.
const std::vector<std::uint8_t>& qnFontAtlas() {
    std::call_once(gAtlasOnce, drawFontAtlas);
    return gAtlas;
}

// The atlas is drawn before the flag is set, so a thread that sees the flag on does not have to
// wait for the drawing. Turning it off keeps the atlas for the next time.
void qnFontSetSharp(bool on) {
    if (on) {
        qnFontAtlas();
    }
    // The exchange returns the old value, so setting the same state twice moves the counter once.
    // The flag is stored first: whoever sees the new count also sees the new flag.
    if (gSharp.exchange(on) != on) {
        gFontGeneration.fetch_add(1);
    }
}

bool qnFontSharp() {
    return gSharp.load();
}
std::int32_t qnFontGeneration() {
    return gFontGeneration.load();
}
bool qnIsFontTexture(std::uint64_t hash) {
    return hash == 0xcc6c57c3b4be67b3ull;
}

// Fills output with the letters in the source's tint. stride counts texels, not bytes, and output
// has to hold kOutPixels words.
void qnFontBuild(const std::uint32_t* source, int stride, std::uint32_t* output) {
    std::uint32_t tint = 0;
    for (int y = 0; y < kSheetHeight; ++y) {
        const std::uint32_t* row = source + std::size_t(y) * std::size_t(stride);
        for (int x = 0; x < kSheetWidth; ++x) {
            // The texel with the highest alpha gives the tint for the whole sheet, and the first
            // one wins a tie. In a source with no visible texel tint stays 0, and the output
            // becomes fully transparent.
            if ((row[x] >> 24) > (tint >> 24)) {
                tint = row[x];
            }
        }
    }
    const std::vector<std::uint8_t>& atlas = qnFontAtlas();
    const std::uint32_t alpha = tint >> 24, colour = tint & 0x00FFFFFFu;
    for (std::size_t i = 0; i < kOutPixels; ++i) {
        // Coverage times alpha, rounded to the nearest step: coverage 128 at alpha 200 gives
        // (25600 + 127) / 255 = 100, and coverage 255 gives back alpha itself. Transparent pixels
        // carry the tint colour too, so blending between neighbouring pixels does not bring in
        // another colour.
        output[i] = ((std::uint32_t(atlas[i]) * alpha + 127) / 255) << 24 | colour;
    }
}
